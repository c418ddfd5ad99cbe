#include "device/serve/rtu_front.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "device/core/device.h"
#include "modbus/rtu_frame.h"
#include "posix/process.h"

namespace device {

namespace {

constexpr uint8_t kBroadcastUnit = 0;
using Clock = modbus::RtuListener::Clock;

}  // namespace

RtuFront::RtuFront(Device& device, const modbus::SerialLine& line, int unit)
    : device_(device),
      port_(line, unit),
      unit_(unit),
      gap_(modbus::rtu::frameGap(line.baud, modbus::bitsPerCharacter(line))),
      listener_(static_cast<uint8_t>(unit), gap_) {
    modbus::PortError e = port_.open();
    if (!e.ok())
        throw LineError("serial line " + line.device + ": " + e.detail + " (" +
                        std::strerror(e.error) + ")");
}

void RtuFront::serve(const sigset_t* waitMask, int stopFd) {
    const int fd = modbus_get_socket(port_.context());
    // The stop flag belongs to the thread the stop signals reach; a line on a thread of its own
    // is stopped through stopFd alone.
    while (!(waitMask && posix::stopRequested())) {
        timespec wait{};
        timespec* waitFor = nullptr;
        const auto now = Clock::now();
        if (auto at = listener_.wakeAt(now)) {
            const auto ns = std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(*at - now).count());
            wait = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            waitFor = &wait;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int n = ::ppoll(p, stopFd >= 0 ? 2 : 1, waitFor, waitMask);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw LineError("serial line " + port_.line().device + ": " + std::strerror(errno));
        }
        if (stopFd >= 0 && p[1].revents) return;
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            throw LineError("serial line " + port_.line().device + " went away");
        serveWaiting();
    }
}

void RtuFront::serveWaiting() {
    const int fd = modbus_get_socket(port_.context());
    uint8_t in[2 * modbus::rtu::kMaxFrameBytes];
    // The line is set up for reads that never wait: 0 bytes when it has none.
    const ssize_t n = ::read(fd, in, sizeof in);
    if (n > 0) listener_.take(in, static_cast<size_t>(n), Clock::now());
    uint8_t frame[modbus::rtu::kMaxFrameBytes];
    while (size_t size = listener_.next(Clock::now(), frame)) answer(frame, size);
}

void RtuFront::answer(const uint8_t* frame, std::size_t size) {
    const std::size_t pduLength = size - modbus::rtu::kOverheadBytes;
    modbus::Pdu reply;
    // Answered only once its write is on disk, as over TCP.
    RequestSummary summary;
    reply.size = device_.handlePduAndCommit(frame + 1, pduLength, reply.bytes.data(),
                                            watch_ ? &summary : nullptr);
    if (watch_) {
        summary.unit = frame[0];
        watch_(summary);
    }
    if (frame[0] == kBroadcastUnit) return;  // nobody may answer a broadcast
    uint8_t out[modbus::rtu::kMaxFrameBytes];
    const size_t outSize = modbus::rtu::encode(static_cast<uint8_t>(unit_), reply, out);
    // The silence after the request, from the moment its last byte was read.
    const auto due = listener_.lastByte() + gap_;
    std::this_thread::sleep_until(due - modbus::rtu::kWakeEarly);
    while (Clock::now() < due) {
        // Awake for the last stretch of the silence (rtu_frame.h).
    }
    const int fd = modbus_get_socket(port_.context());
    size_t done = 0;
    while (done < outSize) {
        const ssize_t w = ::write(fd, out + done, outSize - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) return;  // the line does not take it: the master retries
        } else if (!(w < 0 && errno == EINTR)) {
            return;
        }
    }
}

}  // namespace device
