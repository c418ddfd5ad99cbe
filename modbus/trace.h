#pragma once
// The frame trace: a line for every frame a transport sends or receives, where the frame is
// seen whole (the MBAP header, the RTU CRC, echoes, late answers and stray bytes are told
// apart there). Each line is one write to a file opened for appending, so several programs
// may share one file:
//
//   2027-01-02T09:00:00.123456Z > 127.0.0.1:5020 00 01 00 00 00 06 01 03 00 00 00 02 |
//       transaction 1, unit 1, read holding registers, address 0, count 2
//
// (one line): the time (UTC), '>' sent or '<' received, the endpoint, the bytes, and a reading
// of them. A transport without a trace formats nothing: one test a frame.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "posix/unique_fd.h"

namespace modbus {

class Trace {
public:
    enum class Framing { Tcp, Rtu };
    // What the frame was to the transport that saw it.
    enum class Seen {
        Request,     // sent
        Answer,      // received in the answer's place: the answer, or what came instead
        Echo,        // received: a copy of the request, as a two-wire adapter hears itself
        Late,        // received: the answer to an earlier request
        Stray,       // received: bytes that make no frame, or that nobody asked for
        Incomplete,  // received: the start of a frame whose rest did not come
    };
    // The silence before a frame when the transport kept none of its own.
    static constexpr std::chrono::nanoseconds kNoSilence{-1};

    // The trace to `file`, appended to and created when missing; "-" is standard error.
    // Null, errno set, when the file cannot be opened for writing.
    static std::shared_ptr<const Trace> open(const std::string& file);

    // Writes the line of one frame. `silence`: the silence kept on the line before it.
    void frame(const std::string& endpoint, Framing framing, Seen seen, const uint8_t* bytes,
               size_t size, std::chrono::nanoseconds silence = kNoSilence) const noexcept;

    explicit Trace(posix::UniqueFd fd) : fd_(std::move(fd)) {}

private:
    posix::UniqueFd fd_;  // empty: standard error
};

// The line of one frame without its time and newline: "> ENDPOINT HEX | READING".
std::string traceLine(const std::string& endpoint, Trace::Framing framing, Trace::Seen seen,
                      const uint8_t* bytes, size_t size,
                      std::chrono::nanoseconds silence = Trace::kNoSilence);

}  // namespace modbus
