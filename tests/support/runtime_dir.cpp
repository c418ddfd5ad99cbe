#include "tests/support/runtime_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace testsupport {

PrivateRuntimeDir::PrivateRuntimeDir() : dir_("zorix-runtime") {
    chmod(dir_.path().c_str(), 0700);
    if (const char* old = getenv("XDG_RUNTIME_DIR")) old_ = old;
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
}

PrivateRuntimeDir::~PrivateRuntimeDir() {
    for (pid_t pid : servers()) kill(pid, SIGKILL);
    if (old_)
        setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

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

}  // namespace

std::vector<pid_t> PrivateRuntimeDir::servers() const {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = readProcFile("/proc/" + name + "/cmdline");
        if (cmdline.find(dir_.path() + "/") == std::string::npos) continue;
        // An ended process nobody has reaped yet is gone all the same.
        const std::string stat = readProcFile("/proc/" + name + "/stat");
        auto close = stat.rfind(')');
        if (stat.empty() ||
            (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z'))
            continue;
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

bool PrivateRuntimeDir::waitNoServers(std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (servers().empty()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace testsupport
