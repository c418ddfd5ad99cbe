#pragma once
// The simulator's own memory as the page reaches it: each read one copy and each write one
// durable write under the memory lock (Device::readBytes, Device::writeBytes), so a slot is
// never seen half written, whatever registers it spans.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "device/core/device.h"
#include "device/page/change_feed.h"

namespace device {

// The range lies (partly) beyond the memory.
class BeyondMemory : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MemoryAccess {
public:
    // `changes` is told of every undo of refused writes: the page may have been told of those
    // writes as they were answered, and must show the memory as it is again. Made before
    // anything serves; `changes` outlives the device's serving.
    MemoryAccess(Device& device, ChangeFeed& changes);

    // Bytes [offset, offset + count). Throws BeyondMemory, or std::runtime_error saying why.
    std::vector<uint8_t> read(std::size_t offset, std::size_t count);
    // Throws as read.
    void write(std::size_t offset, const std::vector<uint8_t>& bytes);

private:
    void check(std::size_t offset, std::size_t count) const;

    Device& device_;
};

}  // namespace device
