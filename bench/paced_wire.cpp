#include "bench/paced_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// How long the wire stays awake after the last byte it took.
constexpr auto kAwake = std::chrono::milliseconds(20);

int openEnd(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("PacedWire: " + path + ": " + std::strerror(errno));
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Bytes on their way in one direction, each with the moment its last bit has arrived.
struct Lane {
    struct Byte {
        uint8_t value;
        Clock::time_point due;
    };
    std::deque<Byte> bytes;
    Clock::time_point busyUntil{};  // when the wire is free again
};

void makeRaw(int fd) {
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

PacedWire::PacedWire(int baud, int bitsPerCharacter)
    : characterTime_(std::chrono::nanoseconds(1'000'000'000LL * bitsPerCharacter / baud)) {
    for (int i = 0; i < 2; ++i) {
        fds_[i] = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fds_[i] < 0 || ::grantpt(fds_[i]) != 0 || ::unlockpt(fds_[i]) != 0)
            throw std::runtime_error(std::string("PacedWire: no pseudo-terminal: ") +
                                     std::strerror(errno));
        names_[i] = ::ptsname(fds_[i]);
        held_[i] = ::open(names_[i].c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (held_[i] < 0)
            throw std::runtime_error("PacedWire: " + names_[i] + ": " + std::strerror(errno));
        makeRaw(held_[i]);
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

PacedWire::PacedWire(const std::string& left, const std::string& right, int baud,
                     int bitsPerCharacter)
    : characterTime_(std::chrono::nanoseconds(1'000'000'000LL * bitsPerCharacter / baud)) {
    fds_[0] = openEnd(left);
    fds_[1] = openEnd(right);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

PacedWire::~PacedWire() {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
    for (int fd : {fds_[0], fds_[1], stopFd_, held_[0], held_[1]})
        if (fd >= 0) ::close(fd);
}

void PacedWire::run() {
    // Wake-ups within a microsecond of each byte's time rather than the default 50 us later,
    // so the wire adds next to nothing to what it carries.
    ::prctl(PR_SET_TIMERSLACK, 1000UL);
    Lane lanes[2];  // lanes[i]: bytes from fds_[i] to fds_[1 - i]
    Clock::time_point lastActive{};
    while (true) {
        Clock::time_point next = Clock::time_point::max();
        for (const Lane& lane : lanes)
            if (!lane.bytes.empty()) next = std::min(next, lane.bytes.front().due);
        timespec wait{};
        timespec* waitFor = nullptr;
        // While the line is busy the wire stays awake: a byte is taken the moment it can be
        // read and passed on the moment it is due, not when a sleeping thread gets woken.
        if (Clock::now() - lastActive < kAwake) {
            waitFor = &wait;
        } else if (next != Clock::time_point::max()) {
            auto ns = std::max<long long>(
                0,
                std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now()).count());
            wait = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            waitFor = &wait;
        }
        pollfd p[3] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::ppoll(p, 3, waitFor, nullptr) < 0 && errno != EINTR) return;
        if (p[2].revents) return;
        const auto now = Clock::now();
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            lastActive = now;
            uint8_t in[512];
            ssize_t n = ::read(fds_[i], in, sizeof in);
            for (ssize_t k = 0; k < n; ++k) {
                Lane& lane = lanes[i];
                if (lane.busyUntil <= now) {  // the wire was idle: a frame begins
                    const auto lastEnd = std::max(lanes[0].busyUntil, lanes[1].busyUntil);
                    if (frames_++ > 0 && lastEnd <= now) {
                        const int64_t silence =
                            std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastEnd)
                                .count();
                        if (silence < leastSilence_) leastSilence_ = silence;
                    }
                }
                lane.busyUntil = std::max(lane.busyUntil, now) + characterTime_;
                lane.bytes.push_back({in[k], lane.busyUntil});
            }
        }
        for (int i = 0; i < 2; ++i) {
            Lane& lane = lanes[i];
            uint8_t out[512];
            size_t n = 0;
            while (n < sizeof out && !lane.bytes.empty() && lane.bytes.front().due <= now) {
                out[n++] = lane.bytes.front().value;
                lane.bytes.pop_front();
            }
            if (n > 0) {
                (void)!::write(fds_[1 - i], out, n);
                carried_ += n;
            }
        }
    }
}

}  // namespace bench
