// A running simulator's memory over Modbus TCP, through the protocol library's client.
#include <chrono>
#include <string>

#include "device/core/memory_access.h"
#include "modbus/byte_image.h"
#include "modbus/client.h"
#include "modbus/tcp_transport.h"
#include "posix/host_port.h"

namespace device {
namespace {

// Each request may take this long; a range of several requests gets as many times that.
constexpr std::chrono::milliseconds kRequestBound{2000};

// Every transfer takes the same steps: check() refuses a bad range before anything is sent,
// beginCall() sets a deadline sized to the range, and outcome() turns whatever was not answered
// into an exception. Callers therefore see either a completed transfer or a throw.
class RemoteMemory final : public MemoryAccess {
public:
    RemoteMemory(const std::string& host, uint16_t port, int unit)
        : where_(posix::joinHostPort(host, port)),
          client_(std::make_unique<modbus::TcpTransport>(host, port, static_cast<uint8_t>(unit))) {
        // Opening the connection gets the time of a single request, 2 seconds. A failure throws,
        // so no object exists without having connected once.
        client_.beginCall(deadline(1));
        const modbus::Outcome o = client_.open();
        if (!o.ok())
            throw std::runtime_error("cannot connect to " + where_ + ": " +
                                     modbus::outcomeText(o, int(kRequestBound.count())));
    }

    std::vector<uint8_t> read(std::size_t offset, std::size_t count) override {
        // Comes before the buffer is allocated and before the casts to int32_t, which rely on its
        // limits.
        check(offset, count);
        std::vector<uint8_t> bytes(count);
        client_.beginCall(deadline(count));
        outcome(client_.readBytes(int32_t(offset), int32_t(count), bytes.data()), offset, count);
        return bytes;
    }

    void write(std::size_t offset, const std::vector<uint8_t>& bytes) override {
        // An empty write is refused too, since check() takes no count of 0.
        check(offset, bytes.size());
        client_.beginCall(deadline(bytes.size()));
        outcome(client_.writeBytes(int32_t(offset), int32_t(bytes.size()), bytes.data()), offset,
                bytes.size());
    }

private:
    // The deadline of a range of `count` bytes: one request for every 250 bytes or part.
    static modbus::Deadline deadline(std::size_t count) {
        // For 600 bytes this is 1 + 600 / 250 = 3 requests, so 6 seconds from now for the whole
        // range.
        return modbus::Clock::now() + kRequestBound * static_cast<long>(1 + count / 250);
    }

    // The last byte is named inclusively: offset 4 with count 2 reads "bytes 4 to 5". Used for
    // error text only.
    static std::string range(std::size_t offset, std::size_t count) {
        return "bytes " + std::to_string(offset) + " to " + std::to_string(offset + count - 1);
    }

    static void check(std::size_t offset, std::size_t count) {
        // The INT32_MAX tests must stay ahead of inImage: they ensure that the casts keep the
        // values.
        if (count == 0 || offset > INT32_MAX || count > INT32_MAX ||
            !modbus::inImage(int32_t(offset), int32_t(count)))
            throw BeyondMemory(range(offset, count) + " lie beyond any Modbus device's memory");
    }

    void outcome(const modbus::Reply& r, std::size_t offset, std::size_t count) const {
        if (r.answered()) return;
        // The device's own refusal of an address becomes the same exception type as a range
        // refused by check(), so a caller handles both in one place.
        if (r.exception && r.code == modbus::exception::kIllegalDataAddress)
            throw BeyondMemory(range(offset, count) + " lie beyond the memory of " + where_);
        // Other exception codes mean that the device replied but refused; below this, no usable
        // reply came and the transport's outcome is reported.
        if (r.exception)
            throw std::runtime_error(where_ + ": exception " + std::to_string(r.code) + " (" +
                                     modbus::exceptionName(r.code) + ")");
        throw std::runtime_error(where_ + ": " +
                                 modbus::outcomeText(r.outcome, int(kRequestBound.count())));
    }

    std::string where_;
    modbus::Client client_;
};

}  // namespace

std::unique_ptr<MemoryAccess> connectModbus(const std::string& host, uint16_t port, int unit) {
    return std::make_unique<RemoteMemory>(host, port, unit);
}

}  // namespace device
