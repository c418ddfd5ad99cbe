#pragma once
// Names of Modbus function and exception codes, for messages and the request log.
#include <cstdint>
#include <string>

namespace device {

// "read holding registers" for 3, ...; "function 0x2b" for one the simulator does not serve.
std::string functionName(uint8_t function);
// "illegal data address" for 2, ...; "exception 9" for a code without a name.
std::string exceptionName(uint8_t exception);

}  // namespace device
