// The faults' windows and links are all made on the main thread, inside one apartment for the
// whole run.
#include "tests/support/apartment_environment.h"

namespace {
::testing::Environment* const apartment =
    ::testing::AddGlobalTestEnvironment(new testsupport::ApartmentEnvironment);
}  // namespace
