/*
 * Runs a command with its standard output and error on two pipes, collects both through one poll
 * loop, then reaps the child for its status. One deadline covers reading and exit together. A
 * command that overruns it is killed and reported by an exception, so a result is returned only
 * for one that ended in time.
 */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/child_process.h"
#include "tests/support/device_process.h"

namespace testsupport {

RunResult runCommand(const std::vector<std::string>& argv, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    int out[2], err[2];
    detail::makePipe(out);
    try {
        detail::makePipe(err);
    } catch (...) {
        close(out[0]);
        close(out[1]);
        throw;
    }
    pid_t pid;
    try {
        pid = detail::spawn(argv, out[1], err[1]);
    } catch (...) {
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        throw;
    }
    // The parent's copies of the write ends must go, or the reads below would never see end of
    // file.
    close(out[1]);
    close(err[1]);

    RunResult result{-1, {}, {}};
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    // Both pipes are read until the command closes them, so a chatty command never blocks.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // With a limit of 1000 ms and output that ends after 300, about 700 remain for the exit.
        // The cast drops fractions, so less than 1 ms left counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        int rc = poll(fds, 2, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) break;
        for (int i = 0; i < 2; ++i) {
            // poll skips a negative descriptor and clears its revents, so a finished pipe stays in
            // its slot while the other is read. Testing any revents bit also catches a hang-up,
            // which may come without POLLIN.
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& pfd : fds)
        if (pfd.fd >= 0) close(pfd.fd);

    if (!timedOut) result.status = detail::waitUntil(pid, deadline);
    // A command may close both pipes and still run on, so a negative status is handled like a
    // timeout.
    if (timedOut || result.status < 0) {
        kill(pid, SIGKILL);
        detail::waitUntil(pid, Clock::now() + std::chrono::seconds(5));
        throw std::runtime_error(detail::describe(argv) + " did not finish within " +
                                 std::to_string(timeoutMs) + " ms; stderr: " + result.err);
    }
    return result;
}

}  // namespace testsupport
