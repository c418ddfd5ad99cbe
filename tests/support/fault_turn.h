#pragma once
// What a mode of the fault device has at hand for one request: the request, its correct
// answer, the connection to answer on. Only fault_device.cpp and fault_modes.cpp use it.
#include <chrono>
#include <cstdint>
#include <vector>

#include "tests/support/fault_device.h"

namespace testsupport::fault {

using Frame = std::vector<uint8_t>;

inline uint16_t be16(const Frame& f, size_t at) {
    return static_cast<uint16_t>((f[at] << 8) | f[at + 1]);
}
inline void putBe16(Frame& f, size_t at, uint16_t x) {
    f[at] = static_cast<uint8_t>(x >> 8);
    f[at + 1] = static_cast<uint8_t>(x & 0xFF);
}
// The MBAP length field: what follows the first six bytes.
inline void fixLength(Frame& f) { putBe16(f, 4, static_cast<uint16_t>(f.size() - 6)); }
inline bool isException(const Frame& answer) { return answer.size() > 7 && (answer[7] & 0x80); }

class Turn {
public:
    using Clock = std::chrono::steady_clock;

    // `connectedAt` and `lastAnswerAt` are the connection's, `number` the request's place on
    // it, from 1.
    Turn(FaultDevice& device, int fd, const Frame& request, std::chrono::milliseconds delay,
         Clock::time_point connectedAt, Clock::time_point lastAnswerAt, int number)
        : request(request),
          connectedAt(connectedAt),
          lastAnswerAt(lastAnswerAt),
          number(number),
          device_(device),
          fd_(fd),
          delay_(delay) {}

    const Frame& request;
    const Clock::time_point connectedAt;
    const Clock::time_point lastAnswerAt;  // connectedAt before the first answer
    const int number;
    uint8_t function() const { return request[7]; }
    // The right answer; computing it applies the request to the device's memory.
    Frame correct() { return device_.answer(request); }
    // The right answer to another request in its place, applying that one.
    Frame correctFor(const Frame& other) { return device_.answer(other); }
    // An exception answer with this code; the memory is left alone.
    Frame exception(uint8_t code) const { return FaultDevice::exception(request, code); }

    void send(const Frame& bytes) { send(bytes.data(), bytes.size()); }
    void send(const uint8_t* data, size_t n);
    // Waits, but no longer than until the device is being destroyed.
    void wait(std::chrono::milliseconds ms) const;
    std::chrono::milliseconds delay() const { return delay_; }
    bool stopping() const { return device_.stopping(); }
    // Shuts the connection down; the device reads no more requests from it.
    void hangUp();
    bool hungUp() const { return hungUp_; }
    bool answered() const { return answered_; }

private:
    FaultDevice& device_;
    int fd_;
    std::chrono::milliseconds delay_;
    bool hungUp_ = false;
    bool answered_ = false;
};

// Answers one request the mode's way.
void play(FaultMode mode, Turn& turn);

}  // namespace testsupport::fault
