/*
 * Reads /proc to tell which processes run and which sockets this process holds. localServers
 * filters the numeric entries by state and parent through stateOf, and reads the command line only
 * of those left. The two waits repeat such a look through waitFor until nothing is left or the
 * bound has passed; no result is kept between calls.
 */
#include "tests/support/local_servers.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

namespace testsupport {

namespace {

// The whole of a /proc file, or what could be read of it: a process may end while its files
// are read, which must count as an empty file, not an error.
std::string readProcFile(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

struct ProcessState {
    bool running = false;
    pid_t parent = 0;
};

// Whether the process runs (an ended one nobody has reaped yet does not), and its parent.
ProcessState stateOf(const std::string& pid) {
    const std::string stat = readProcFile("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    // The name in parentheses may itself hold spaces or ')', so positions count from the last one:
    // in "42 (a) b) S 7 1", close + 2 is S and close + 4 starts parent 7. An empty text counts as
    // not running.
    if (close == std::string::npos || close + 4 >= stat.size()) return {};
    ProcessState s;
    s.running = stat[close + 2] != 'Z' && stat[close + 2] != 'X';
    s.parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    return s;
}

bool waitFor(std::chrono::milliseconds bound, auto&& done) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Checked before the deadline, so even a zero bound tests once.
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::vector<pid_t> localServers(pid_t parent) {
    if (parent == 0) parent = getpid();
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const ProcessState s = stateOf(name);
        if (!s.running || s.parent != parent) continue;
        const std::string cmdline = readProcFile("/proc/" + name + "/cmdline");
        // NULs separate the arguments, so --channel-fd=3 does not match. Without the length 14 the
        // string would end at its first NUL, be empty and match every process.
        if (cmdline.find(std::string("\0--channel-fd\0", 14)) == std::string::npos) continue;
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

bool waitNoLocalServers(std::chrono::milliseconds bound, pid_t parent) {
    return waitFor(bound, [&] { return localServers(parent).empty(); });
}

bool waitProcessGone(pid_t pid, std::chrono::milliseconds bound) {
    return waitFor(bound, [&] { return !stateOf(std::to_string(pid)).running; });
}

int openSockets() {
    int count = 0;
    // The descriptor that reads this directory is listed too, but links to no socket.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:"))
            ++count;
    }
    return count;
}

}  // namespace testsupport
