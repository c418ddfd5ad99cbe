#include "device/core/request_log.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "modbus/codes.h"
#include "posix/stderr_line.h"

namespace device {

namespace {

// What a function addresses: "register", "coil", "input", or nullptr for nothing.
const char* addressed(unsigned function) {
    namespace f = modbus::function;
    switch (function) {
    case f::kReadHoldingRegisters:
    case f::kReadInputRegisters:
    case f::kWriteSingleRegister:
    case f::kWriteMultipleRegisters:
    case f::kMaskWriteRegister:
    case f::kReadWriteRegisters: return "register";
    case f::kReadCoils:
    case f::kWriteSingleCoil:
    case f::kWriteMultipleCoils: return "coil";
    case f::kReadDiscreteInputs: return "input";
    default: return nullptr;
    }
}

bool named(unsigned function) {
    return addressed(function) || function == modbus::function::kReportServerId ||
           function == modbus::function::kEncapsulatedInterface;
}

}  // namespace

std::string requestText(std::string_view peer, unsigned unit, unsigned function, unsigned first,
                        unsigned count, unsigned exception) {
    std::string text(peer);
    text += " unit " + std::to_string(unit) + ": " +
            modbus::functionName(static_cast<uint8_t>(function));
    if (named(function)) text += " (" + std::to_string(function) + ")";
    // A request for another unit is refused before its addresses are looked at.
    if (const char* what = addressed(function);
        what && exception != modbus::exception::kGatewayTargetFailed)
        text += std::string(", ") + what + " " + std::to_string(first) + ", count " +
                std::to_string(count);
    if (exception == 0)
        text += ": ok";
    else
        text += ": exception " + std::to_string(exception) + " (" +
                modbus::exceptionName(static_cast<uint8_t>(exception)) + ")";
    return text;
}

namespace {

// "zorix-device: HH:MM:SS.mmm <text>\n"
std::string stamped(std::string_view text) {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03ld ", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<long>(now.tv_usec / 1000));
    std::string line = "zorix-device: ";
    line += stamp;
    line += text;
    line += '\n';
    return line;
}

// The lines on their way to standard error. Serving threads only append under the lock, or
// count a line as dropped when the backlog is full; a thread of its own writes them out. So a
// standard error that takes nothing (a pipe nobody reads) never holds up serving, and the
// first line that fits again is preceded by how many were dropped.
class Backlog {
public:
    static constexpr std::size_t kMaxBytes = 64 * 1024;

    Backlog() {
        // The stop signals are for the thread that serves; this one takes none.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        std::thread(&Backlog::run, this).detach();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    void add(std::string_view text) {
        const std::string line = stamped(text);
        std::lock_guard hold(lock_);
        std::string notice;
        if (dropped_ > 0)
            notice = stamped(std::to_string(dropped_) +
                             " log lines dropped: standard error did not take them");
        if (pending_.size() + notice.size() + line.size() > kMaxBytes) {
            ++dropped_;
            return;
        }
        pending_ += notice;
        pending_ += line;
        dropped_ = 0;
        ready_.notify_one();
    }

    // Waits until every line taken is written, or the timeout passes.
    void flush(std::chrono::milliseconds timeout) {
        std::unique_lock hold(lock_);
        emptied_.wait_for(hold, timeout, [&] { return pending_.empty() && !writing_; });
    }

private:
    void run() {
        std::string out;
        for (;;) {
            {
                std::unique_lock hold(lock_);
                writing_ = false;
                emptied_.notify_all();
                ready_.wait(hold, [&] { return !pending_.empty(); });
                out.swap(pending_);
                pending_.clear();
                writing_ = true;
            }
            writeLines(out);
        }
    }

    // In pieces of whole lines no longer than a pipe writes at once, so that another
    // writer's message never lands inside a line.
    static void writeLines(std::string_view text) {
        while (!text.empty()) {
            std::size_t end = text.size();
            if (end > PIPE_BUF) {
                const std::size_t last = text.rfind('\n', PIPE_BUF - 1);
                end = last == std::string_view::npos ? PIPE_BUF : last + 1;
            }
            posix::writeStderr(text.substr(0, end));
            text.remove_prefix(end);
        }
    }

    std::mutex lock_;
    std::condition_variable ready_, emptied_;
    std::string pending_;
    std::size_t dropped_ = 0;
    bool writing_ = false;
};

// Never destroyed: its thread may be blocked in a write that never returns.
Backlog& backlog() {
    static Backlog* const instance = new Backlog;
    return *instance;
}

}  // namespace

void logLine(std::string_view text) { backlog().add(text); }

void flushLog(std::chrono::milliseconds timeout) { backlog().flush(timeout); }

}  // namespace device
