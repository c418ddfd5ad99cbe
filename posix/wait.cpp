/*
 * Waits on one descriptor with ppoll, working out the remaining time anew each round, so
 * interruptions do not stretch the deadline.
 */
#include "posix/wait.h"

#include <poll.h>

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

}  // namespace posix
