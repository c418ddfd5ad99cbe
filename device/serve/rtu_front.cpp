#include "device/serve/rtu_front.h"

#include <errno.h>
#include <poll.h>
#include <termios.h>

#include <cstring>
#include <stdexcept>

#include "device/core/device.h"
#include "posix/process.h"

namespace device {

namespace {

constexpr uint8_t kBroadcastUnit = 0;

// The most a request may pause between two of its bytes. The standard allows 1.5 character
// times; USB adapters deliver in bursts some milliseconds apart.
constexpr uint32_t kByteTimeoutUs = 100'000;

// How long after a request for another unit its answer may come. Masters wait about a second
// for an answer at most; a frame this much later is taken for a new request.
constexpr auto kAnswerWindow = std::chrono::milliseconds(200);

}  // namespace

RtuFront::RtuFront(Device& device, const modbus::SerialLine& line, int unit)
    : device_(device), port_(line, unit), unit_(unit) {
    modbus::PortError e = port_.open();
    if (!e.ok())
        throw LineError("serial line " + line.device + ": " + e.detail + " (" +
                        std::strerror(e.error) + ")");
    reader_ = readerOnLine();
    if (!reader_) throw LineError("serial line " + line.device + ": out of memory");
}

RtuFront::Context RtuFront::readerOnLine() const {
    const modbus::SerialLine& line = port_.line();
    Context ctx(
        modbus_new_rtu(line.device.c_str(), line.baud, line.parity, line.dataBits, line.stopBits));
    if (!ctx || modbus_set_slave(ctx.get(), unit_) != 0) return nullptr;
    // The line is open and set up already: this context only frames on it.
    modbus_set_socket(ctx.get(), modbus_get_socket(port_.context()));
    modbus_set_byte_timeout(ctx.get(), 0, kByteTimeoutUs);
    // Only called when bytes are waiting; the first one is there at once.
    modbus_set_indication_timeout(ctx.get(), 0, kByteTimeoutUs);
    return ctx;
}

void RtuFront::serve(const sigset_t* waitMask, int stopFd) {
    const int fd = modbus_get_socket(port_.context());
    // The stop flag belongs to the thread the stop signals reach; a line on a thread of its own
    // is stopped through stopFd alone.
    while (!(waitMask && posix::stopRequested())) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int n = ::ppoll(p, stopFd >= 0 ? 2 : 1, nullptr, waitMask);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw LineError("serial line " + port_.line().device + ": " + std::strerror(errno));
        }
        if (stopFd >= 0 && p[1].revents) return;
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            throw LineError("serial line " + port_.line().device + " went away");
        if (p[0].revents & POLLIN) serveOne();
    }
}

void RtuFront::serveOne() {
    const auto now = std::chrono::steady_clock::now();
    if (answerExpected_ && now - foreignRequestAt_ > kAnswerWindow) {
        // A fresh context has no answer to pass over.
        if (Context fresh = readerOnLine()) reader_ = std::move(fresh);
        answerExpected_ = false;
    }
    modbus_t* ctx = reader_.get();
    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    const bool passOver = answerExpected_;
    int length = modbus_receive(ctx, request);
    if (passOver) {
        answerExpected_ = false;  // libmodbus has read the other unit's answer, or tried
        return;
    }
    if (length < 0) {
        // Cut off, garbled or not a request: whatever follows of it is noise too.
        ::tcflush(modbus_get_socket(ctx), TCIFLUSH);
        return;
    }
    if (length == 0) {  // a request for another unit on the line
        answerExpected_ = true;
        foreignRequestAt_ = now;
        return;
    }
    // Unit, PDU (a function code at least), two bytes of CRC.
    if (length < 4) return;
    const std::size_t pduLength = static_cast<std::size_t>(length) - 3;
    uint8_t reply[1 + Device::kMaxPduLength];
    // Answered only once its write is on disk, as over TCP.
    RequestSummary summary;
    std::size_t replyLength =
        device_.handlePduAndCommit(request + 1, pduLength, reply + 1, watch_ ? &summary : nullptr);
    if (watch_) {
        summary.unit = request[0];
        watch_(summary);
    }
    if (request[0] == kBroadcastUnit) return;  // nobody may answer a broadcast
    reply[0] = static_cast<uint8_t>(unit_);
    modbus_send_raw_request(ctx, reply, static_cast<int>(1 + replyLength));
}

}  // namespace device
