/*
 * Counts joins per thread, so one thread's joining or leaving never affects another's membership.
 */
#include "com/apartment.h"

namespace com {
namespace {
thread_local int joins = 0;
}

HResult initializeApartment() { return joins++ == 0 ? S_OK : S_FALSE; }

void uninitializeApartment() {
    if (joins > 0) --joins;
}

bool inApartment() { return joins > 0; }

}  // namespace com
