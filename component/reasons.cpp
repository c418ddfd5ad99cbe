/*
 * Turns a status into words and puts a failed call's reason on standard error. A caller can build
 * the reason with statusText and hand it to reportFailure, which adds the context.
 */
#include "component/reasons.h"

#include <cerrno>
#include <cstring>

#include "posix/stderr_line.h"

namespace component {

std::string statusText(ZoStatus status) {
    // Device exceptions go first because their number is carried inside the status, so no single
    // case label could match them.
    if (zoIsDeviceException(status)) {
        int code = zoExceptionCode(status);
        return "device exception " + std::to_string(code) + " (" + modbus::exceptionName(code) +
               ")";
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

void reportFailure(const char* call, const std::string& where, const std::string& endpoint,
                   const std::string& reason) noexcept {
    try {
        // The text is complete before anything is written, so a failed allocation leaves no half
        // line behind.
        std::string line = std::string("zorixlink: ") + call + " failed: " + where + ": ";
        if (!endpoint.empty()) line += endpoint + ": ";
        posix::writeStderr(line + reason + "\n");
    } catch (...) {
        // Out of memory for the text: the status is what counts.
    }
}

}  // namespace component
