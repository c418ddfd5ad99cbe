#include "app/kept_stderr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace app {
namespace {

constexpr off_t kMaxBytes = 64 * 1024;

// $XDG_STATE_HOME/zorix/PROGRAM.log, the directory made; empty when there is no home.
std::string logPath(const char* program) {
    std::string dir;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        dir = state;
    else if (const char* home = std::getenv("HOME"); home && *home)
        dir = std::string(home) + "/.local/state";
    else
        return {};
    dir += "/zorix";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec ? std::string() : dir + "/" + program + ".log";
}

void writeAll(int fd, const char* data, ssize_t n) {
    while (n > 0) {
        const ssize_t done = write(fd, data, static_cast<size_t>(n));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        data += done;
        n -= done;
    }
}

}  // namespace

// What the copying thread uses; it outlives the StderrCopy when the thread is still held up.
struct StderrCopy::Copier {
    int pipe = -1, original = -1, file = -1;
    std::promise<void> done;

    ~Copier() {
        for (int fd : {pipe, original, file})
            if (fd >= 0) close(fd);
    }
    void run() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(pipe, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            writeAll(original, buffer, n);
            writeAll(file, buffer, n);
        }
        done.set_value();
    }
};

StderrCopy::StderrCopy(const char* program) {
    if (isatty(STDERR_FILENO)) return;
    const std::string path = logPath(program);
    if (path.empty()) return;
    struct stat st {};
    const bool full = stat(path.c_str(), &st) == 0 && st.st_size >= kMaxBytes;
    auto copier = std::make_shared<Copier>();
    copier->file =
        open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (full ? O_TRUNC : 0), 0600);
    copier->original = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int ends[2];
    if (copier->file < 0 || copier->original < 0 || pipe2(ends, O_CLOEXEC) != 0) return;
    copier->pipe = ends[0];
    // Standard error is the pipe's other end now, and children the program starts inherit it.
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
    std::thread([copier] { copier->run(); }).detach();
    copier_ = std::move(copier);
}

StderrCopy::~StderrCopy() {
    if (!copier_) return;
    // The pipe ends once no process holds its writing end any more.
    std::future<void> done = copier_->done.get_future();
    dup2(copier_->original, STDERR_FILENO);
    done.wait_for(std::chrono::milliseconds(500));
}

}  // namespace app
