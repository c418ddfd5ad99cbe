#pragma once
// The protocol's numbers: function codes, exception codes and what one request may carry.
#include <cstddef>
#include <cstdint>
#include <string>

namespace modbus {

namespace function {
inline constexpr uint8_t kReadCoils = 0x01;
inline constexpr uint8_t kReadDiscreteInputs = 0x02;
inline constexpr uint8_t kReadHoldingRegisters = 0x03;
inline constexpr uint8_t kReadInputRegisters = 0x04;
inline constexpr uint8_t kWriteSingleCoil = 0x05;
inline constexpr uint8_t kWriteSingleRegister = 0x06;
inline constexpr uint8_t kWriteMultipleCoils = 0x0F;
inline constexpr uint8_t kWriteMultipleRegisters = 0x10;
inline constexpr uint8_t kReportServerId = 0x11;
inline constexpr uint8_t kMaskWriteRegister = 0x16;
inline constexpr uint8_t kReadWriteRegisters = 0x17;
// Encapsulated interface transport; with the MEI type below, read device identification.
inline constexpr uint8_t kEncapsulatedInterface = 0x2B;
inline constexpr uint8_t kMeiDeviceIdentification = 0x0E;
// Set in an answer's function code: the device answers with an exception.
inline constexpr uint8_t kExceptionFlag = 0x80;
}  // namespace function

// Read device identification (function 43/14): what a request asks for, and the objects.
namespace identification {
inline constexpr uint8_t kBasic = 1;       // a stream of objects 0..2
inline constexpr uint8_t kRegular = 2;     // a stream of objects 0..6
inline constexpr uint8_t kExtended = 3;    // a stream of every object the device has
inline constexpr uint8_t kIndividual = 4;  // the one object asked for
inline constexpr uint8_t kLastBasic = 2;
inline constexpr uint8_t kLastRegular = 6;
inline constexpr uint8_t kMoreFollows = 0xFF;
}  // namespace identification

namespace exception {
inline constexpr uint8_t kIllegalFunction = 1;
inline constexpr uint8_t kIllegalDataAddress = 2;
inline constexpr uint8_t kIllegalDataValue = 3;
inline constexpr uint8_t kServerDeviceFailure = 4;
inline constexpr uint8_t kServerDeviceBusy = 6;
inline constexpr uint8_t kGatewayPathUnavailable = 10;
inline constexpr uint8_t kGatewayTargetFailed = 11;
}  // namespace exception

// Whether a request by `function` changes the device: 5, 6, 15, 16, 22 and 23.
inline constexpr bool isWrite(uint8_t f) {
    return f == function::kWriteSingleCoil || f == function::kWriteSingleRegister ||
           f == function::kWriteMultipleCoils || f == function::kWriteMultipleRegisters ||
           f == function::kMaskWriteRegister || f == function::kReadWriteRegisters;
}

// Function code and data of one request or answer.
inline constexpr size_t kMaxPduBytes = 253;

// Registers and bits one request may carry.
inline constexpr int kMaxReadRegisters = 125;   // functions 3 and 4
inline constexpr int kMaxWriteRegisters = 123;  // function 16
inline constexpr int kMaxWriteReadWrite = 121;  // function 23, written part
inline constexpr int kMaxWriteReadRead = 125;   // function 23, read part
inline constexpr int kMaxReadBits = 2000;       // functions 1 and 2
inline constexpr int kMaxWriteBits = 1968;      // function 15
// The values of a single coil (function 5).
inline constexpr uint16_t kCoilOn = 0xFF00;
inline constexpr uint16_t kCoilOff = 0x0000;

// "read holding registers" for 3, ...; "function 0x2b" for one not listed above.
std::string functionName(uint8_t function);
// "illegal data address" for 2, ...; "no standard meaning" for a code the protocol does not
// define.
std::string exceptionName(int code);

}  // namespace modbus
