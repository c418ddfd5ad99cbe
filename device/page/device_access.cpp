#include "device/page/device_access.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace device {
namespace {

// Each read is one copy and each write one write of the memory under its lock, so a slot is
// never seen half written, whatever registers it spans.
class DeviceMemory final : public MemoryAccess {
public:
    explicit DeviceMemory(Device& device) : device_(device) {}

    std::vector<uint8_t> read(std::size_t offset, std::size_t count) override {
        check(offset, count);
        auto bytes = device_.readBytes(offset, count);
        if (!bytes)
            throw std::runtime_error(
                "the simulator: the memory held a write that was refused "
                "and undone");
        return std::move(*bytes);
    }

    void write(std::size_t offset, const std::vector<uint8_t>& bytes) override {
        check(offset, bytes.size());
        if (!device_.writeBytes(offset, bytes.data(), bytes.size()))
            throw std::runtime_error("the simulator: the memory file refused the write");
    }

private:
    void check(std::size_t offset, std::size_t count) const {
        const std::size_t size = 2 * device_.registers();
        if (count == 0 || offset >= size || count > size - offset)
            throw BeyondMemory("bytes " + std::to_string(offset) + " to " +
                               std::to_string(offset + count - 1) +
                               " lie beyond the memory of the simulator");
    }

    Device& device_;
};

}  // namespace

std::unique_ptr<MemoryAccess> deviceMemory(Device& device, ChangeFeed& changes) {
    device.onUndo([&changes] { changes.changed(); });
    return std::make_unique<DeviceMemory>(device);
}

}  // namespace device
