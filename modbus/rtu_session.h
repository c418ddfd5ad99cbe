#pragma once
// The client's side of an RTU conversation with one unit, whatever carries its bytes (a
// serial line, a TCP connection to a serial server): which frame that comes back is the
// answer to the request sent. An RTU frame carries no transaction id, so:
//
// - After a request whose answer did not come (a timeout, a frame that did not match), the
//   conversation is out of step: that answer may still come, late. Until an answer comes that
//   cannot be mistaken for any missing one, every frame that could be one of those is passed
//   over, and a request whose answer could look like a missing one is preceded by a read
//   that cannot (ahead()). An exception of the same function cannot be told apart: it is
//   taken for the missing answer, which costs the call at worst, never a wrong answer.
// - A line or connection just opened may still carry the answer to a request of someone
//   before (another program, or this link before it opened again), of any shape. So the first
//   request goes after a read whose answer it cannot be taken for; until that read is
//   answered every frame that does not answer it is passed over, and since what was taken
//   for its answer may have been the earlier one, its own may still come and is passed over
//   too. Two such earlier answers, the second of the request's shape, would still deceive it.
// - Two-wire adapters hear themselves: a copy of the request passes for its echo. Whether
//   the line echoes is learnt from the first answer that differs from its request; until
//   then, a request whose answer is its own copy (functions 6 and 22) is preceded by a read,
//   so that a line that only echoes never confirms a write.
// - Bytes that make no frame (noise, a zero byte at the line's turn-around) are passed over;
//   a frame counts only with a right CRC.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <string>

#include "modbus/pdu.h"
#include "modbus/rtu_frame.h"
#include "modbus/trace.h"

namespace modbus {

class RtuSession {
public:
    explicit RtuSession(uint8_t unit) : unit_(unit) {}

    // The line or connection was opened: what came before is not known.
    void opened() noexcept { pastUnknown_ = true; }

    // Traces every frame taken, as what it was found to be, under `endpoint`; null: none. Both
    // outlive the session's use of them.
    void setTrace(const Trace* trace, const std::string* endpoint) noexcept {
        trace_ = trace;
        endpoint_ = endpoint;
    }

    // The read to exchange before `request`, or none when `request` may go now.
    std::optional<Pdu> ahead(const Pdu& request) const;

    // Starts waiting for the answer to `request` and writes its frame to `frame` (room for
    // rtu::kMaxFrameBytes): its size. Bytes left from before are dropped.
    size_t start(const Pdu& request, uint8_t* frame);

    enum class Step { More, Answer, Mismatch };
    // Takes bytes that came. Answer: its PDU is in `answer`, checked against the request
    // (checkAnswer gives Answer or Exception). Mismatch: a frame of this unit, or of another
    // in the place of the answer, that does not answer the request (mismatch() says what).
    Step take(const uint8_t* bytes, size_t size, Pdu& answer);
    const char* mismatch() const noexcept { return mismatch_; }
    // For a Mismatch that answers a register read with fewer registers: how many; else -1.
    int registersAnswered() const noexcept { return registersAnswered_; }

    // The answer to the request started last did not come in time: it may come later. What
    // came of a frame is given up.
    void unanswered();
    // What was wrong with the frame that came in the answer's place: "CRC", or null.
    const char* whyNoAnswer() const noexcept { return badCrc_ ? "CRC" : nullptr; }

    // How many bytes the frame in the answer's place still lacks, as far as its first bytes
    // tell; 0 when they tell nothing yet.
    size_t awaited() const noexcept;

    // Requests whose late answers are told apart; the oldest is forgotten beyond this.
    static constexpr size_t kMaxMissing = 16;

private:
    enum class Echo { Unknown, Yes, No };
    Step scan(Pdu& answer);
    void drop(size_t n);
    // A whole frame at the head of the buffer; false when it is not the answer.
    bool frameIsAnswer(size_t size, Pdu& answer, Step& step);
    // Whether no answer to `request` could be taken for an answer still missing.
    bool distinct(const Pdu& request) const;
    void trace(Trace::Seen seen, const uint8_t* bytes, size_t size);
    // Traces the bytes passed over since the last frame as one run.
    void traceStray();
    // With a trace: the byte at the head is passed over; `crcWrong`: the size of the answer's
    // frame that begins there, its CRC wrong, or 0.
    void passOver(size_t crcWrong);

    uint8_t unit_;
    Echo echo_ = Echo::Unknown;
    bool pastUnknown_ = false;  // an answer to a request not known here may still come
    std::vector<Pdu> missing_;  // oldest first
    Pdu request_;
    uint8_t sent_[rtu::kMaxFrameBytes] = {};
    size_t sentSize_ = 0;
    bool echoSeen_ = false;
    bool copyIsAnswer_ = false;  // the request's answer is its own copy
    uint8_t buffer_[2 * rtu::kMaxFrameBytes] = {};
    size_t have_ = 0;
    const char* mismatch_ = nullptr;
    int registersAnswered_ = -1;
    bool badCrc_ = false;
    const Trace* trace_ = nullptr;
    const std::string* endpoint_ = nullptr;
    // With a trace: the bytes passed over, not yet traced; how many at the buffer's head were
    // traced already (a frame whose CRC is wrong).
    uint8_t stray_[sizeof buffer_] = {};
    size_t strays_ = 0;
    size_t traced_ = 0;
};

}  // namespace modbus
