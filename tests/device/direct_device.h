#pragma once
// The simulator's device driven directly, as its workers drive it, for tests that look at
// its memory between requests.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "device/core/device.h"
#include "modbus/codes.h"
#include "modbus/tcp_frame.h"
#include "modbus/words.h"

namespace devicetest {

// Registers [first, first + count) as read requests give them, without waiting for a write
// to be durable.
inline std::vector<uint16_t> registersOf(device::Device& d, std::size_t first, std::size_t count) {
    std::vector<uint16_t> out;
    for (std::size_t at = first; at < first + count;) {
        const auto n = static_cast<uint16_t>(std::min<std::size_t>(125, first + count - at));
        uint8_t request[5] = {modbus::function::kReadHoldingRegisters};
        modbus::putWord(request + 1, static_cast<uint16_t>(at));
        modbus::putWord(request + 3, n);
        uint8_t reply[device::Device::kMaxPduLength];
        d.handlePdu(request, sizeof request, reply);
        for (uint16_t i = 0; i < n; ++i) out.push_back(modbus::getWord(reply + 2 + 2 * i));
        at += n;
    }
    return out;
}
inline std::vector<uint16_t> registersOf(device::Device& d) {
    return registersOf(d, 0, d.registers());
}

// One Modbus TCP frame answered as a worker answers it, the reply appended to `out`: held
// back until its write is durable, exception 4 when the write was refused.
inline void answerFrame(device::Device& d, const uint8_t* frame, std::size_t length,
                        std::vector<uint8_t>& out) {
    constexpr std::size_t kMbap = modbus::tcp::kHeaderBytes;
    device::RequestSummary s;
    const std::size_t at = out.size();
    out.resize(at + device::Device::kMaxReplyFrameLength);
    std::size_t replyLength = d.handle(frame, length, out.data() + at, &s);
    if (replyLength > 0 && s.ticket != 0 && !d.commit(s.ticket) && d.refused(s.ticket)) {
        out[at + kMbap] = frame[kMbap] | modbus::function::kExceptionFlag;
        out[at + kMbap + 1] = modbus::exception::kServerDeviceFailure;
        modbus::putWord(out.data() + at + 4, 3);  // the unit and the two bytes
        replyLength = kMbap + 2;
    }
    out.resize(at + replyLength);
}

}  // namespace devicetest
