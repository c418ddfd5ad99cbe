/*
 * Gives the page bounds-checked access to the device's bytes: reads and writes pass the same range
 * check first, and a refusal by the device then becomes an exception.
 */
#include "device/page/device_access.h"

#include <string>

namespace device {

MemoryAccess::MemoryAccess(Device& device, ChangeFeed& changes) : device_(device) {
    device.onUndo([&changes] { changes.changed(); });
}

std::vector<uint8_t> MemoryAccess::read(std::size_t offset, std::size_t count) {
    check(offset, count);
    auto bytes = device_.readBytes(offset, count);
    if (!bytes)
        throw std::runtime_error(
            "the simulator: the memory held a write that was refused "
            "and undone");
    return std::move(*bytes);
}

void MemoryAccess::write(std::size_t offset, const std::vector<uint8_t>& bytes) {
    check(offset, bytes.size());
    if (!device_.writeBytes(offset, bytes.data(), bytes.size()))
        throw std::runtime_error("the simulator: the memory file refused the write");
}

void MemoryAccess::check(std::size_t offset, std::size_t count) const {
    const std::size_t size = 2 * device_.registers();
    // The order matters: once offset is known to be below size, the subtraction cannot wrap, nor
    // can a huge count slip through as offset + count might. With 8 bytes, 4 from offset 6 are
    // refused because only 2 remain.
    if (count == 0 || offset >= size || count > size - offset)
        throw BeyondMemory("bytes " + std::to_string(offset) + " to " +
                           std::to_string(offset + count - 1) +
                           " lie beyond the memory of the simulator");
}

}  // namespace device
