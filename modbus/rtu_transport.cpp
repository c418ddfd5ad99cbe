#include "modbus/rtu_transport.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace modbus {
namespace {

// Unit id, PDU, CRC.
constexpr int kFrameOverhead = 3;

}  // namespace

RtuTransport::RtuTransport(const SerialLine& line, uint8_t unit)
    : port_(line, unit), unit_(unit), endpoint_("rtu:" + line.device) {}

Outcome RtuTransport::failed(Outcome outcome) noexcept {
    close();
    return outcome;
}

Outcome RtuTransport::open(Deadline) {
    // Opening a line does not wait for anything on it.
    PortError e = port_.open();
    if (e.ok()) {
        // Zero: no limit between two bytes of its own; the response timeout then runs until
        // the answer's last byte, so a device that trickles bytes cannot stretch a call.
        modbus_set_byte_timeout(port_.context(), 0, 0);
        return {};
    }
    if (e.error == ENOMEM) return {Failure::OutOfMemory};
    return {Failure::Unreachable, e.detail, e.error};
}

Outcome RtuTransport::receive(Pdu& answer) {
    uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
    errno = 0;
    int length = modbus_receive_confirmation(port_.context(), frame);
    if (length < 0) {
        switch (errno) {
        case ETIMEDOUT: return {Failure::TimedOut};
        case EMBBADCRC: return {Failure::Mismatch, "CRC"};
        case EMBBADDATA: return {Failure::Mismatch, "frame length"};
        case ENOMEM: return {Failure::OutOfMemory};
        // The read found the line closed (ECONNRESET), or the adapter gone (EIO, ENODEV).
        default: return {Failure::Lost, nullptr, errno};
        }
    }
    // libmodbus passes over a frame of another unit without a word (0).
    if (length == 0 || frame[0] != unit_) return {Failure::Mismatch, "unit id"};
    if (length <= kFrameOverhead) return {Failure::Mismatch, "frame length"};
    answer.size = static_cast<size_t>(length - kFrameOverhead);
    std::copy(frame + 1, frame + 1 + answer.size, answer.bytes.begin());
    return {};
}

Outcome RtuTransport::exchange(const Pdu& request, Pdu& answer, Deadline deadline) {
    if (!port_.isOpen()) return {Failure::Lost, nullptr, ENOTCONN};
    modbus_t* ctx = port_.context();
    const int fd = modbus_get_socket(ctx);
    // Bytes waiting now came while nothing was asked (a late answer, noise), or the line has
    // gone: nothing is sent on it.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0)
        return failed({Failure::Lost, nullptr, p.revents & POLLIN ? 0 : EIO});

    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {Failure::TimedOut};
    modbus_set_response_timeout(ctx, static_cast<uint32_t>(left / 1000000),
                                static_cast<uint32_t>(left % 1000000));

    uint8_t raw[1 + kMaxPduBytes];
    raw[0] = unit_;
    std::copy(request.bytes.begin(), request.bytes.begin() + request.size, raw + 1);
    if (modbus_send_raw_request(ctx, raw, static_cast<int>(1 + request.size)) < 0)
        return failed({Failure::Lost, nullptr, errno});
    if (Outcome o = receive(answer); !o.ok()) return failed(o);
    return {};
}

}  // namespace modbus
