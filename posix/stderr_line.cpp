#include "posix/stderr_line.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace posix {

void writeLine(int fd, std::string_view line) noexcept {
    // A pipe nobody reads any more must not end the process: SIGPIPE is held back for this
    // thread while writing, and one it raised is taken away again.
    sigset_t pipe, old, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    if (pthread_sigmask(SIG_BLOCK, &pipe, &old) != 0) return;
    bool broken = false;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken = n < 0 && errno == EPIPE;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (broken && !alreadyPending) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void writeStderr(std::string_view line) noexcept { writeLine(STDERR_FILENO, line); }

}  // namespace posix
