#pragma once
// The device's memory as the little-endian byte image over its holding registers: byte offset
// o is byte (o mod 2) of register (o div 2), byte 0 being the register's low-order byte.
// Everything here is arithmetic on offsets; nothing talks to a device.
#include <cstdint>
#include <vector>

namespace modbus {

struct RegisterRange {
    int first = 0;  // register address
    int count = 0;

    friend bool operator==(const RegisterRange&, const RegisterRange&) = default;
};

// The bytes of the whole image: two for each of the 65536 registers.
inline constexpr int32_t kImageBytes = 131072;

// Whether [offset, offset + length) lies inside the image: neither is negative, and the range
// ends at kImageBytes at the latest.
bool inImage(int32_t offset, int32_t length);

// The registers holding bytes [offset, offset + length); length > 0, range checked.
RegisterRange coveringRegisters(int32_t offset, int32_t length);

// `range` cut into consecutive pieces of at most `maxCount` registers, in ascending order.
std::vector<RegisterRange> splitRange(RegisterRange range, int maxCount);

// The masks of a mask-write (function 22): result = (current AND andMask) OR (orMask AND NOT
// andMask).
struct Masks {
    uint16_t andMask = 0;
    uint16_t orMask = 0;

    friend bool operator==(const Masks&, const Masks&) = default;
};
uint16_t applyMasks(uint16_t current, Masks masks);

// Bytes [offset, offset + length) cut out of registers starting at register `firstReg`.
void registersToBytes(const uint16_t* regs, int firstReg, int32_t offset, int32_t length,
                      uint8_t* out);

}  // namespace modbus
