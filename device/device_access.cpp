#include "device_access.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "component/memory_map.h"
#include "memory_requests.h"

namespace device {
namespace {

constexpr char kWhere[] = "the simulator";

class DeviceChannel final : public PduChannel {
public:
    explicit DeviceChannel(Device& device) : device_(device) {}

    Pdu exchange(const Pdu& request) override {
        // Answered as a serial line answers: only once its write is durable, and as the
        // device's failure (exception 4) when the write was refused and undone.
        uint8_t reply[Device::maxPduLength];
        const std::size_t n = device_.handlePduAndCommit(request.data(), request.size(), reply);
        return Pdu(reply, reply + n);
    }

private:
    Device& device_;
};

// Writes go as requests, cut as the link cuts them. A read of the memory is one copy: cut
// into requests of at most 125 registers it could hold half of a write that landed between
// two of them, which no Modbus reader ever sees.
class DeviceMemory final : public MemoryAccess {
public:
    explicit DeviceMemory(Device& device)
        : device_(device),
          requests_(requestMemory(std::make_unique<DeviceChannel>(device), kWhere)) {}

    std::vector<uint8_t> read(std::size_t offset, std::size_t count) override {
        const std::size_t size = 2 * device_.registers();
        // A range not wholly in the memory is refused by the requests, with their messages.
        if (count == 0 || offset >= size || count > size - offset)
            return requests_->read(offset, count);
        const auto o = static_cast<int32_t>(offset), n = static_cast<int32_t>(count);
        const zolink::RegisterRange covering = zolink::coveringRegisters(o, n);
        const auto regs =
            device_.snapshot(std::size_t(covering.first), std::size_t(covering.count));
        if (!regs)
            throw std::runtime_error(std::string(kWhere) +
                                     ": the memory held a write that was refused and undone");
        std::vector<uint8_t> bytes(count);
        zolink::registersToBytes(regs->data(), covering.first, o, n, bytes.data());
        return bytes;
    }

    void write(std::size_t offset, const std::vector<uint8_t>& bytes) override {
        requests_->write(offset, bytes);
    }

private:
    Device& device_;
    std::unique_ptr<MemoryAccess> requests_;
};

}  // namespace

std::unique_ptr<MemoryAccess> deviceMemory(Device& device, ChangeFeed& changes) {
    device.onUndo([&changes] { changes.changed(); });
    return std::make_unique<DeviceMemory>(device);
}

}  // namespace device
