/*
 * Puts a failed call into words and writes the finished line to standard error. A reply that
 * carries a device exception goes through statusText, and one without an exception goes through
 * outcomeText; replyText then adds what the reply says about a write that may have taken effect in
 * whole or in part. reportFailure takes a reason that is already worded and only puts the call,
 * the place and the endpoint in front of it. The functions share no state.
 */
#include "component/reasons.h"

#include <cstring>

#include "posix/stderr_line.h"

namespace component {

std::string statusText(ZoStatus status) {
    // Tested before the switch, which has no case for a device's exception codes. A status unknown
    // to both still gives its number.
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

std::string outcomeText(const modbus::Outcome& o, int timeoutMs) {
    // The error is an errno value. Zero means there is none, and strerror would still make words
    // of it.
    auto withError = [&](std::string text) {
        if (o.error != 0) text += std::string(" (") + std::strerror(o.error) + ")";
        return text;
    };
    // The detail is a C string that may be null, and a std::string must not be built from a null
    // pointer.
    const std::string detail = o.detail ? std::string(" (") + o.detail + ")" : "";
    switch (o.failure) {
    case modbus::Failure::None: return "no failure";
    case modbus::Failure::TimedOut:
        return "timed out after " + std::to_string(timeoutMs) + " ms" +
               (o.detail ? " " + std::string(o.detail) : "") +
               (o.silent ? ", not a byte came (behind a serial server the route needs rtu-tcp:)"
                         : "");
    case modbus::Failure::Lost: return withError("connection lost");
    case modbus::Failure::Refused: return "connection refused";
    case modbus::Failure::NotResolved: return "name not resolved" + detail;
    case modbus::Failure::Unreachable:
        return withError(o.detail ? std::string("cannot connect: ") + o.detail : "cannot connect");
    case modbus::Failure::Mismatch:
        // A negative count means the mismatch is not one of register counts. With 1 answered and 2
        // asked the text is "1 register where 2 were asked".
        if (o.registersAnswered >= 0)
            return "answer did not match: " + std::to_string(o.registersAnswered) +
                   (o.registersAnswered == 1 ? " register" : " registers") + " where " +
                   std::to_string(o.registersAsked) + " were asked";
        return "answer did not match" + detail;
    case modbus::Failure::Security: return o.detail ? o.detail : "TLS failed";
    case modbus::Failure::OutOfMemory: return "out of memory";
    }
    // Reached only by a value that none of the cases name.
    return "unknown failure";
}

namespace {

// "; the write was applied in part: registers 173 to 178 were written ...", or nothing.
std::string writtenText(const std::vector<modbus::RegisterRange>& written) {
    if (written.empty()) return "";
    std::string text = "; the write was applied in part: registers ";
    for (size_t i = 0; i < written.size(); ++i) {
        if (i > 0) text += " and ";
        const modbus::RegisterRange& r = written[i];
        // The last register is inclusive: first 173 and count 6 give "173 to 178".
        text += std::to_string(r.first) + " to " + std::to_string(r.first + r.count - 1);
    }
    return text + " were written, the rest not; a smaller max-registers= may help";
}

}  // namespace

std::string replyText(const modbus::Reply& reply, int timeoutMs) {
    // An exception is an answer, so the notes below about reopening and unanswered writes are left
    // out. The ranges already written still matter and are added.
    if (reply.exception)
        return statusText(zoDeviceException(reply.code)) + writtenText(reply.written);
    std::string text = outcomeText(reply.outcome, timeoutMs) + writtenText(reply.written);
    if (reply.whileReopening) text = "connection lost, and opening it again: " + text;
    if (reply.maskWriteUnanswered)
        text +=
            "; no answer to the mask write (function 22), so it is not sent again: add "
            "mask-write=off to the route";
    if (reply.maybeApplied) text += "; the write may have been applied";
    return text;
}

void reportFailure(const char* call, const std::string& where, const std::string& endpoint,
                   const std::string& reason) noexcept {
    // Building the text can throw, and an exception leaving a noexcept function would end the
    // program.
    try {
        std::string line = std::string("zorixlink: ") + call + " failed: " + where + ": ";
        if (!endpoint.empty()) line += endpoint + ": ";
        posix::writeStderr(line + reason + "\n");
    } catch (...) {
        // Out of memory for the text: the status is what counts.
    }
}

}  // namespace component
