#pragma once
// The device's memory as the little-endian byte image over its holding registers: byte offset
// o is byte (o mod 2) of register (o div 2), byte 0 being the register's low-order byte.
// Everything here is arithmetic on offsets; nothing talks to a device.
#include <cstdint>
#include <optional>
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

// The masks of a mask-write (function 22) that set one byte of a register to `value`:
// result = (current AND andMask) OR (orMask AND NOT andMask).
struct Masks {
    uint16_t andMask = 0;
    uint16_t orMask = 0;

    friend bool operator==(const Masks&, const Masks&) = default;
};
Masks byteMasks(bool highByte, uint8_t value);
uint16_t applyMasks(uint16_t current, Masks masks);

// Bytes [offset, offset + length) cut out of registers starting at register `firstReg`.
void registersToBytes(const uint16_t* regs, int firstReg, int32_t offset, int32_t length,
                      uint8_t* out);
// Bytes [offset, offset + length) put into registers starting at register `firstReg`; the
// other byte of a register at a ragged edge is left as it is.
void bytesIntoRegisters(const uint8_t* data, int firstReg, int32_t offset, int32_t length,
                        uint16_t* regs);
// `count` registers from 2 * count bytes.
void bytesToRegisters(const uint8_t* bytes, int count, uint16_t* out);

}  // namespace modbus
