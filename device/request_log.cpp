/*
 * Builds the text of a log entry and writes it out. requestText turns the numbers of one request
 * into a phrase, and logLine puts the program's name and the local time before a text and hands
 * the finished line to stderr. The two share no state, so either works without the other.
 */
#include "device/request_log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "modbus/codes.h"
#include "posix/stderr_line.h"

namespace device {

namespace {

// What a function addresses: "register", "coil", "input", or nullptr for nothing.
const char* addressed(unsigned function) {
    namespace f = modbus::function;
    // Codes not listed give nullptr, which makes requestText leave out the address and the count.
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

// For function 3, first 0, count 2 and exception 0 the text ends in " (3), register 0, count 2:
// ok".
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

void logLine(std::string_view text) {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    // The division cuts to whole milliseconds: 7999 microseconds print as .007.
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03ld ", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<long>(now.tv_usec / 1000));
    std::string line = "zorix-device: ";
    line += stamp;
    line += text;
    line += '\n';
    // Passed on as one string, newline included, so that a line is never split over several calls.
    posix::writeStderr(line);
}

}  // namespace device
