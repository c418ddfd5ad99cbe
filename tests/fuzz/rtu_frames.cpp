// The RTU framing on raw bytes, both sides of a line. The same stream, cut into pieces that
// arrive at chosen times, goes
//   - to a client's session, waiting for the answer to a chosen request, possibly out of step
//     after an earlier request that got no answer: an answer it takes passes the request's
//     checks and is a whole frame of the stream with a right CRC, never the missing one's;
//   - to a device's listener: every request it hands out is for its unit or a broadcast, a
//     whole frame of the stream with a right CRC.
//
// Input: the request byte, the state byte (bit 0: an earlier read went unanswered, bit 1: the
// line is known to echo, bit 2: ... not to), then pieces: a length byte, a pause byte (in
// quarter milliseconds), the bytes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "modbus/rtu_frame.h"
#include "modbus/rtu_listener.h"
#include "modbus/rtu_session.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kUnit = 1;

modbus::Pdu requestFor(uint8_t choice) {
    const uint16_t values[3] = {0x1234, 0x5678, 0x9ABC};
    switch (choice % 6) {
    case 0: return modbus::readRegistersRequest(choice, 1 + choice % 4);
    case 1: return modbus::writeRegisterRequest(3, 0x00FF);
    case 2: return modbus::maskWriteRequest(4, 0xFF00, 0x0012);
    case 3: return modbus::writeRegistersRequest(5, 3, values);
    case 4: return modbus::reportServerIdRequest();
    default: return modbus::readWriteRequest(0, 2, 8, 1, values);
    }
}

bool inStream(const Bytes& stream, const uint8_t* frame, size_t size) {
    return std::search(stream.begin(), stream.end(), frame, frame + size) != stream.end();
}

// Takes a frame of `request`'s answer through the session once, so it knows the line.
void learnEcho(modbus::RtuSession& s, bool echoes) {
    const modbus::Pdu read = modbus::readRegistersRequest(0, 1);
    uint8_t frame[modbus::rtu::kMaxFrameBytes];
    Bytes line;
    const size_t sent = s.start(read, frame);
    if (echoes) line.assign(frame, frame + sent);
    modbus::Pdu answer;
    answer.size = 4;
    answer.bytes = {3, 2, 0, 0};
    uint8_t reply[modbus::rtu::kMaxFrameBytes];
    const size_t n = modbus::rtu::encode(kUnit, answer, reply);
    line.insert(line.end(), reply, reply + n);
    modbus::Pdu got;
    FUZZ_CHECK(s.take(line.data(), line.size(), got) == modbus::RtuSession::Step::Answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const modbus::Pdu request = requestFor(data[0]);
    const uint8_t state = data[1];
    modbus::RtuSession session(kUnit);
    if (state & 2) learnEcho(session, true);
    if (state & 4) learnEcho(session, false);
    const modbus::Pdu missing = modbus::readRegistersRequest(data[0], 2);
    uint8_t frame[modbus::rtu::kMaxFrameBytes];
    if (state & 1) {
        session.start(missing, frame);
        session.unanswered();
    }
    // The read that goes ahead, as the transport sends it, is answered by nothing here.
    const modbus::Pdu asked = session.ahead(request).value_or(request);
    session.start(asked, frame);

    using Clock = modbus::RtuListener::Clock;
    modbus::RtuListener listener(kUnit, std::chrono::microseconds(1750));
    Clock::time_point at{};
    Bytes stream;
    bool done = false;
    for (size_t i = 2; i + 2 <= size;) {
        const size_t length = std::min<size_t>(data[i], size - i - 2);
        at += std::chrono::microseconds(250) * data[i + 1];
        const uint8_t* piece = data + i + 2;
        i += 2 + length;
        stream.insert(stream.end(), piece, piece + length);

        if (!done) {
            modbus::Pdu answer;
            const auto step = session.take(piece, length, answer);
            if (step == modbus::RtuSession::Step::Answer) {
                done = true;
                FUZZ_CHECK(modbus::checkAnswer(asked, answer).verdict !=
                           modbus::AnswerCheck::Mismatch);
                const size_t n = modbus::rtu::encode(kUnit, answer, frame);
                FUZZ_CHECK(inStream(stream, frame, n));
            } else if (step == modbus::RtuSession::Step::Mismatch) {
                done = true;
                FUZZ_CHECK(session.mismatch() != nullptr);
            }
        }

        listener.take(piece, length, at);
        uint8_t cut[modbus::rtu::kMaxFrameBytes];
        for (Clock::time_point now :
             {at, at + std::chrono::milliseconds(2), at + std::chrono::milliseconds(60)}) {
            while (size_t n = listener.next(now, cut)) {
                FUZZ_CHECK(n >= modbus::rtu::kMinFrameBytes && n <= modbus::rtu::kMaxFrameBytes);
                FUZZ_CHECK(modbus::rtu::crcOk(cut, n));
                FUZZ_CHECK(cut[0] == kUnit || cut[0] == 0);
                FUZZ_CHECK(inStream(stream, cut, n));
            }
        }
    }
    return 0;
}
