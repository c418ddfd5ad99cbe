#include "runtime_dir.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

std::vector<pid_t> PrivateRuntimeDir::servers() const {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(cmdline)), {});
        if (text.find(dir_.path() + "/") == std::string::npos) continue;
        // An ended process nobody has reaped yet is gone all the same.
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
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
