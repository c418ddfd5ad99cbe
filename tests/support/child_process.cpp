/*
 * Starts child processes, waits for them against a deadline and captures what they write. A caller
 * makes a pipe or temporary file, hands the descriptors to spawn, and later passes the returned
 * pid to waitUntil, which reaps the child and turns its wait status into one number. A failed
 * start, wait or file creation is thrown as std::runtime_error with the errno text.
 */
#include "tests/support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace testsupport::detail {

namespace {
std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}
}  // namespace

// Exit code 3 gives 3; death by SIGTERM (15) gives 143.
int exitStatusOf(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

std::string describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

pid_t spawn(const std::vector<std::string>& argv, int outFd, int errFd) {
    if (argv.empty()) throw std::runtime_error("spawn: empty command line");
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies dup2 makes as 1 and 2 do not carry the close-on-exec flag, so they stay open in
    // the child when the originals close.
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    // The child starts with default signal handling and nothing blocked, whatever the test
    // program (gtest, threads) has set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawn returns its error instead of setting errno, which systemError reads.
        errno = rc;
        throw systemError("cannot start " + describe(argv));
    }
    return pid;
}

int waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int wstatus = 0;
        // Asked before the clock, so a deadline already past still reaps a child that has ended.
        pid_t got = waitpid(pid, &wstatus, WNOHANG);
        if (got == pid) return exitStatusOf(wstatus);
        if (got < 0 && errno != EINTR) throw systemError("waitpid");
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void makePipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw systemError("pipe");
}

int makeTempFile() {
    std::string pattern = temporaryRoot() + "/zorix-stderr-XXXXXX";
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw systemError("cannot create " + pattern);
    // The name goes at once; the file itself lives until its last descriptor closes.
    unlink(pattern.c_str());
    return fd;
}

std::string readWholeFile(int fd) {
    std::string text;
    char buf[4096];
    off_t offset = 0;
    for (;;) {
        // pread leaves the file position alone. A child writing through an inherited descriptor
        // shares that position, so moving it here would misplace its next output.
        ssize_t n = pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

}  // namespace testsupport::detail
