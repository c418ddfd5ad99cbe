/*
 * Turns a failure code into a thrown com::Error, with text such as "open: access denied
 * (0x80070005)".
 */
#include "com/base/error.h"

#include <cstdio>

namespace com {

void check(HResult hr, const char* operation) {
    if (succeeded(hr)) return;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    throw Error(hr, std::string(operation) + ": " + describe(hr) + " (" + code + ")");
}

}  // namespace com
