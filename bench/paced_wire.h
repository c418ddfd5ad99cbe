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
    ~PacedWire();
    PacedWire(const PacedWire&) = delete;
    PacedWire& operator=(const PacedWire&) = delete;

    // Bytes carried so far, both directions together.
    uint64_t bytesCarried() const { return carried_.load(); }
    std::chrono::nanoseconds characterTime() const { return characterTime_; }

private:
    void run();

    int fds_[2] = {-1, -1};
    int stopFd_ = -1;
    std::chrono::nanoseconds characterTime_;
    std::atomic<uint64_t> carried_{0};
    std::thread thread_;
};

}  // namespace bench
