/*
 * Turns the code bytes of Modbus messages into readable text by two separate lookups; a code
 * outside its table is shown by its number, so every byte gets a text.
 */
#include "modbus_names.h"

#include <cstdio>

namespace device {

// The high bit that marks an exception reply is not stripped: 0x83 gives "function 0x83", not the
// name of 3.
std::string functionName(uint8_t function) {
    switch (function) {
    case 3: return "read holding registers";
    case 6: return "write single register";
    case 16: return "write multiple registers";
    case 17: return "report server id";
    case 22: return "mask write register";
    case 23: return "read/write multiple registers";
    }
    char buf[24];
    std::snprintf(buf, sizeof buf, "function 0x%02x", function);
    return buf;
}

std::string exceptionName(uint8_t exception) {
    switch (exception) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    }
    return "exception " + std::to_string(exception);
}

}  // namespace device
