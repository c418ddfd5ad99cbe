#pragma once
// The device's side of an RTU line: cuts the requests for one unit out of everything it hears.
// A frame begins after a silence of 3.5 characters and counts only with a right CRC. Its size
// comes from its first bytes (rtu_frame.h) where the function tells it; silence ends it only
// where nothing else does, or when it has stopped for far longer than an adapter's bursts.
// Bytes that make no frame are dropped up to the next silence, never read for a frame within.
// After a request for another unit, the next frame may be that unit's answer: it is cut whole,
// as that answer, so that nothing inside it is taken for a request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "modbus/pdu.h"
#include "modbus/rtu_frame.h"

namespace modbus {

class RtuListener {
public:
    using Clock = std::chrono::steady_clock;

    // A frame that stops for this long is over, whatever its size says: USB adapters deliver
    // a frame in bursts up to about 20 ms apart.
    static constexpr auto kBurstLimit = std::chrono::milliseconds(50);

    // `unit`: the device's own; requests for it and broadcasts (unit 0) are handed out.
    RtuListener(uint8_t unit, std::chrono::nanoseconds gap) : unit_(unit), gap_(gap) {}

    // Takes bytes that arrived at `at` (not earlier than those before).
    void take(const uint8_t* bytes, size_t size, Clock::time_point at);

    // The next request for this unit or a broadcast, whole and checked: its frame in `frame`
    // (room for rtu::kMaxFrameBytes), its size returned; 0 when there is none yet. `now`
    // tells how long the line has been quiet.
    size_t next(Clock::time_point now, uint8_t* frame);

    // When next() may have more to say though no byte comes; none when nothing waits.
    std::optional<Clock::time_point> wakeAt(Clock::time_point now) const;
    // When the last byte came.
    Clock::time_point lastByte() const noexcept { return lastByte_; }

private:
    // The size of the frame at the head, 0 while it may still grow; sets `answer` when it is
    // the other unit's answer.
    size_t headFrame(Clock::time_point now, bool& answer, bool& broken) const;
    size_t nextStart() const;
    void drop(size_t n);

    uint8_t unit_;
    std::chrono::nanoseconds gap_;
    uint8_t buffer_[2 * rtu::kMaxFrameBytes] = {};
    bool start_[2 * rtu::kMaxFrameBytes] = {};  // a silence came before this byte
    size_t have_ = 0;
    Clock::time_point lastByte_{};
    std::optional<Pdu> foreign_;  // the request for another unit just heard
    uint8_t foreignUnit_ = 0;
};

}  // namespace modbus
