#pragma once
// Big-endian 16-bit words, as the protocol carries every number.
#include <cstdint>

namespace modbus {

inline uint16_t getWord(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline void putWord(uint8_t* p, unsigned value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

}  // namespace modbus
