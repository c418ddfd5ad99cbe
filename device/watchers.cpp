/*
 * Turns events from the serving threads into log lines and change notices. Connection openings and
 * closings are logged at every level but Off. Requests from network connections and serial lines
 * meet in one private step, which notifies the feed first and then logs, at the Requests level
 * only.
 */
#include "device/watchers.h"

#include "device/core/request_log.h"
#include "device/serve/connection.h"
#include "modbus/codes.h"

namespace device {

namespace {

bool writes(uint8_t function) {
    namespace f = modbus::function;
    // A combined read and write changes registers too, so it counts even though its reply carries
    // data.
    return function == f::kWriteSingleCoil || function == f::kWriteMultipleCoils ||
           function == f::kWriteSingleRegister || function == f::kWriteMultipleRegisters ||
           function == f::kMaskWriteRegister || function == f::kReadWriteRegisters;
}

}  // namespace

void Watchers::opened(const Connection& connection) {
    if (log_ != LogLevel::Off) logLine(connection.peer() + " connected");
}

void Watchers::closed(const Connection& connection, const char* why) {
    if (log_ != LogLevel::Off) logLine(connection.peer() + " closed (" + why + ")");
}

void Watchers::request(const Connection& connection, const RequestSummary& summary) {
    answered(connection.peer(), summary);
}

void Watchers::lineRequest(const std::string& line, const RequestSummary& summary) {
    answered(line, summary);
}

void Watchers::answered(const std::string& peer, const RequestSummary& summary) {
    // Independent of the log level: with logging Off the feed still hears of writes. A nonzero
    // exception means the write was refused.
    if (feed_ && summary.exception == 0 && writes(summary.function)) feed_->changed();
    if (log_ == LogLevel::Requests)
        logLine(requestText(peer, summary.unit, summary.function, summary.first, summary.count,
                            summary.exception));
}

}  // namespace device
