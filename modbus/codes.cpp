/*
 * Turns function codes and exception codes into English text through two independent switch
 * lookups. Neither function keeps state or fails on an unknown code, as a value without a case
 * still gets a usable string.
 */
#include "modbus/codes.h"

#include <cstdio>

namespace modbus {

std::string functionName(uint8_t code) {
    switch (code) {
    case function::kReadCoils: return "read coils";
    case function::kReadDiscreteInputs: return "read discrete inputs";
    case function::kReadHoldingRegisters: return "read holding registers";
    case function::kReadInputRegisters: return "read input registers";
    case function::kWriteSingleCoil: return "write single coil";
    case function::kWriteSingleRegister: return "write single register";
    case function::kWriteMultipleCoils: return "write multiple coils";
    case function::kWriteMultipleRegisters: return "write multiple registers";
    case function::kReportServerId: return "report server id";
    case function::kMaskWriteRegister: return "mask write register";
    case function::kReadWriteRegisters: return "read/write multiple registers";
    case function::kEncapsulatedInterface: return "read device identification";
    }
    // Reached only by codes without a case. 0x63, for example, gives "function 0x63", 13
    // characters and the terminator, which fits the 24 bytes.
    char buf[24];
    std::snprintf(buf, sizeof buf, "function 0x%02x", code);
    return buf;
}

// Takes an int, so values beyond a byte are accepted as well. 0 and 9 have no case and end at the
// last return.
std::string exceptionName(int code) {
    switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 7: return "negative acknowledge";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    }
    return "no standard meaning";
}

}  // namespace modbus
