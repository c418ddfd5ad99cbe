#include "component/reasons.h"

#include <modbus/modbus.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zolink {

std::string exceptionName(int code) {
    // libmodbus names the codes 1..8, 10 and 11; 9 is unassigned.
    if (code >= 1 && code <= 11 && code != 9) return modbus_strerror(MODBUS_ENOBASE + code);
    return "no standard meaning";
}

std::string outcomeText(const Outcome& o, int timeoutMs) {
    auto withError = [&](std::string text) {
        if (o.error != 0) text += std::string(" (") + std::strerror(o.error) + ")";
        return text;
    };
    switch (o.failure) {
    case Failure::None: return "no failure";
    case Failure::TimedOut: return "timed out after " + std::to_string(timeoutMs) + " ms";
    case Failure::Lost: return withError("connection lost");
    case Failure::Refused: return "connection refused";
    case Failure::NotResolved:
        return std::string("name not resolved") +
               (o.detail ? std::string(" (") + o.detail + ")" : "");
    case Failure::Unreachable:
        return withError(o.detail ? std::string("cannot connect: ") + o.detail : "cannot connect");
    case Failure::Mismatch:
        return std::string("answer did not match") +
               (o.detail ? std::string(" (") + o.detail + ")" : "");
    case Failure::OutOfMemory: return "out of memory";
    }
    return "unknown failure";
}

std::string statusText(ZoStatus status) {
    if (zoIsDeviceException(status)) {
        int code = zoExceptionCode(status);
        return "device exception " + std::to_string(code) + " (" + exceptionName(code) + ")";
    }
    switch (status) {
    case ZO_E_BAD_ARGUMENT: return "bad arguments, nothing sent";
    case ZO_E_UNSUPPORTED_GROUP: return "index group not supported, nothing sent";
    case ZO_E_OUT_OF_MEMORY: return "out of memory";
    case ZO_E_TIMEOUT: return "timed out";
    case ZO_E_PROTOCOL: return "answer did not match";
    case ZO_E_NOT_CONNECTED: return "connection lost";
    default: return "status " + std::to_string(status);
    }
}

void writeLine(const std::string& text) noexcept {
    // A standard error that is a pipe nobody reads any more must not end the host process:
    // SIGPIPE is held back for this thread while writing, and one it raised is taken away.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    if (pthread_sigmask(SIG_BLOCK, &pipe, &old) != 0) return;
    bool broken = false;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken = n < 0 && errno == EPIPE;
            break;  // nowhere to say it; the status still tells the caller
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

void reportFailure(const char* call, const std::string& where, const std::string& endpoint,
                   const std::string& reason) noexcept {
    try {
        std::string line = std::string("zorixlink: ") + call + " failed: " + where + ": ";
        if (!endpoint.empty()) line += endpoint + ": ";
        writeLine(line + reason + "\n");
    } catch (...) {
        // Out of memory for the text: the status is what counts.
    }
}

}  // namespace zolink
