/*
 * Collects line traffic in a buffer and cuts it into frames, handing out requests for the own unit
 * and broadcasts. take() appends bytes and marks those that follow a silence; next() then judges
 * the head of the buffer until it finds a request or must wait. The marks decide where a frame of
 * unknown size ends and where reading resumes after garbage. A request for another unit is
 * remembered for one frame, so that its answer can be recognised.
 */
#include "modbus/rtu_listener.h"

#include <algorithm>
#include <cstring>

namespace modbus {
namespace {

constexpr uint8_t kBroadcastUnit = 0;

bool isSize(size_t s) { return s >= rtu::kMinFrameBytes && s <= rtu::kMaxFrameBytes; }

}  // namespace

void RtuListener::take(const uint8_t* bytes, size_t size, Clock::time_point at) {
    if (size == 0) return;
    // A frame that stopped for this long was cut short.
    if (have_ > 0 && at - lastByte_ >= kBurstLimit) have_ = 0;
    // Only the first byte of a chunk can follow a silence; the rest came in the same delivery.
    bool first = have_ == 0 || at - lastByte_ >= gap_;
    for (size_t i = 0; i < size; ++i) {
        // Makes room in a full buffer by giving up everything before the next marked byte, or all
        // of it when none is marked.
        if (have_ == sizeof buffer_) drop(std::max<size_t>(nextStart(), 1));
        buffer_[have_] = bytes[i];
        start_[have_] = first;
        first = false;
        ++have_;
    }
    lastByte_ = at;
}

size_t RtuListener::nextStart() const {
    for (size_t i = 1; i < have_; ++i)
        if (start_[i]) return i;
    return have_;
}

void RtuListener::drop(size_t n) {
    n = std::min(n, have_);
    std::memmove(buffer_, buffer_ + n, have_ - n);
    std::memmove(start_, start_ + n, have_ - n);
    have_ -= n;
    if (have_ > 0) start_[0] = true;  // what follows a frame begins one
}

// Tries the head as the other unit's answer first, then as a request, and accepts the first size
// whose CRC is right. `broken` is set only when neither reading can still be completed by more
// bytes or by silence.
size_t RtuListener::headFrame(Clock::time_point now, bool& answer, bool& broken) const {
    const bool quiet = now - lastByte_ >= gap_;
    const size_t mark = nextStart();
    // Where silence ends the frame: at the next silence heard, or after the last byte.
    const size_t bySilence = mark < have_ ? mark : (quiet ? have_ : 0);
    bool pending = false;
    const size_t asAnswer = foreign_ && buffer_[0] == foreignUnit_
                                ? rtu::answerSize(*foreign_, buffer_, have_)
                                : rtu::kNotAFrame;
    const size_t asRequest = rtu::requestSize(buffer_, have_);
    for (size_t s : {asAnswer, asRequest}) {
        if (s == rtu::kBySilence) {
            if (bySilence == 0) {
                pending = true;
                continue;
            }
            s = bySilence;
        }
        if (s == rtu::kNeedMore) {
            pending = true;
        } else if (isSize(s)) {
            if (s > have_) {
                pending = true;
            } else if (rtu::crcOk(buffer_, s)) {
                answer = s == asAnswer;
                return s;
            }
        }
    }
    broken = !pending;
    return 0;
}

size_t RtuListener::next(Clock::time_point now, uint8_t* frame) {
    while (have_ > 0) {
        bool answer = false;
        bool broken = false;
        const size_t size = headFrame(now, answer, broken);
        if (size == 0) {
            if (!broken) {
                if (now - lastByte_ < kBurstLimit) return 0;
                have_ = 0;  // cut short
                return 0;
            }
            // Resuming at a marked byte keeps data inside a damaged frame from being taken for a
            // request.
            drop(nextStart());  // no frame begins here: up to the next silence
            continue;
        }
        const uint8_t unit = buffer_[0];
        std::copy(buffer_, buffer_ + size, frame);
        // The frame was copied out first, because this moves the remaining bytes over it.
        drop(size);
        const bool wasForeignAnswer = answer;
        foreign_.reset();
        // Answers are consumed but not handed out. A set exception flag marks an answer even when
        // no request was remembered for it.
        if (wasForeignAnswer || (frame[1] & function::kExceptionFlag)) continue;
        if (unit == unit_ || unit == kBroadcastUnit) return size;
        foreign_ = rtu::pduOf(frame, size);
        foreignUnit_ = unit;
    }
    return 0;
}

// Gives the two moments at which silence alone changes what next() decides: the gap, which can end
// a frame of unknown size, then kBurstLimit, which discards an unfinished one. Past both, it asks
// for an immediate call.
std::optional<RtuListener::Clock::time_point> RtuListener::wakeAt(Clock::time_point now) const {
    if (have_ == 0) return std::nullopt;
    if (now < lastByte_ + gap_) return lastByte_ + gap_;
    if (now < lastByte_ + kBurstLimit) return lastByte_ + kBurstLimit;
    return now;
}

}  // namespace modbus
