#pragma once
// A serial cable at a given rate between two pseudo-terminals: every byte that comes in at one
// end goes out at the other once the time it takes on a wire at that rate has passed after the
// byte before it, in both directions. A pseudo-terminal alone passes bytes at memory speed
// whatever rate is set on it; through this, a Modbus RTU exchange takes its wire time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace bench {

class PacedWire {
public:
    // `left` and `right` are pseudo-terminal ends (opened here); a character takes
    // `bitsPerCharacter` / `baud` seconds. Throws std::runtime_error when an end cannot open.
    PacedWire(const std::string& left, const std::string& right, int baud, int bitsPerCharacter);
    // Between two pseudo-terminals of its own, whose other ends the wire holds itself, so no
    // relay stands between a byte and the wire: the programs open left() and right().
    PacedWire(int baud, int bitsPerCharacter);
    ~PacedWire();
    PacedWire(const PacedWire&) = delete;
    PacedWire& operator=(const PacedWire&) = delete;

    // Bytes carried so far, both directions together.
    uint64_t bytesCarried() const { return carried_.load(); }
    // Frames carried so far: runs of bytes with no idle wire between them, both directions.
    uint64_t framesCarried() const { return frames_.load(); }
    // The shortest silence on the wire so far from the end of one frame to the start of the
    // next, either direction; none before the second frame.
    std::chrono::nanoseconds leastSilence() const {
        return std::chrono::nanoseconds(leastSilence_.load());
    }
    std::chrono::nanoseconds characterTime() const { return characterTime_; }
    // The two lines of a wire of its own ("/dev/pts/7"); empty for the other kind.
    const std::string& left() const { return names_[0]; }
    const std::string& right() const { return names_[1]; }

private:
    void run();

    int fds_[2] = {-1, -1};
    int held_[2] = {-1, -1};  // the lines of a wire of its own, kept open so they never hang up
    std::string names_[2];
    int stopFd_ = -1;
    std::chrono::nanoseconds characterTime_;
    std::atomic<uint64_t> carried_{0};
    std::atomic<uint64_t> frames_{0};
    std::atomic<int64_t> leastSilence_{INT64_MAX};
    std::thread thread_;
};

}  // namespace bench
