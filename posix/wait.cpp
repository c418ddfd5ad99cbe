#include "posix/wait.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace posix {

Ready waitReady(int fd, short events, Deadline deadline) {
    while (true) {
        const auto left = deadline - Clock::now();
        // A deadline already reached gives TimedOut without polling, even if fd is ready.
        if (left <= Clock::duration::zero()) return Ready::TimedOut;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd p{fd, events, 0};
        const int n = ::ppoll(&p, 1, &ts, nullptr);
        if (n > 0) {
            // ppoll counts an invalid descriptor as a result, not a failure, so errno is set by
            // hand.
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return Ready::Failed;
            }
            return Ready::Yes;  // ready, or an error or hang-up the next call reports
        }
        if (n < 0 && errno != EINTR) return Ready::Failed;
    }
}

bool boundSocketTimeout(int fd, int option, Clock::duration& inForce, Clock::time_point now,
                        Deadline deadline) {
    // How far past the deadline a call may run before its timeout is set anew; the kernel
    // rounds the timeout up to its clock tick besides.
    constexpr auto kSlack = std::chrono::milliseconds(1);
    if (inForce > Clock::duration::zero() && now + inForce <= deadline + kSlack) return true;
    // At least a microsecond: zero would mean no timeout at all.
    const auto left = std::max<long long>(
        1, std::chrono::ceil<std::chrono::microseconds>(deadline - now).count());
    timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return false;
    inForce = std::chrono::microseconds(left);
    return true;
}

}  // namespace posix
