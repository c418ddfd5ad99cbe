#pragma once
// The simulator's memory as a second, independent client sees it: plain libmodbus on the
// holding registers, unpacked to the little-endian byte image the link component promises
// (byte o is byte o % 2 of register o / 2, the low byte first).
#include <modbus/modbus.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

class DeviceMemory {
public:
    explicit DeviceMemory(uint16_t port);
    ~DeviceMemory();
    DeviceMemory(const DeviceMemory&) = delete;
    DeviceMemory& operator=(const DeviceMemory&) = delete;

    // Throw std::runtime_error with libmodbus's reason when a request fails.
    Bytes bytes(int offset, int count);
    // Changes exactly these bytes; the other byte of a register they share half of is kept.
    void put(int offset, const Bytes& data);

private:
    std::vector<uint16_t> registers(int first, int count);
    modbus_t* ctx_;
};

// "FF 00 3F", for readable failures.
std::string hex(const Bytes& bytes);
// The offsets where two images of the same area differ, "offset 20: 14 -> FF" a line (at
// most `limit` lines); empty when they are equal.
std::string differences(const Bytes& expected, const Bytes& actual, size_t limit = 12);

// Deterministic bytes: a repeating pattern that differs at every offset near each other, so
// that a stray or shifted byte shows.
Bytes pattern(size_t n, uint8_t seed);

// The in-memory bytes of a value, as they travel over the link.
template <class T>
Bytes bytesOf(const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(p, p + sizeof value);
}

}  // namespace testsupport
