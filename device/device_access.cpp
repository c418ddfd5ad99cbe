#include "device_access.h"

#include "memory_requests.h"

namespace device {
namespace {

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

}  // namespace

std::unique_ptr<MemoryAccess> deviceMemory(Device& device) {
    return requestMemory(std::make_unique<DeviceChannel>(device), "the simulator");
}

}  // namespace device
