#pragma once
// Why a call failed, in words, and the one line on standard error that says so. The window
// shows only its fixed messages; a user who starts it from a terminal reads the reason here.
#include <string>

#include "link/ZoRixStatus.h"
#include "modbus/client.h"

namespace component {

// The words for a status that no transport failure explains (a device exception, bad
// arguments, no memory).
std::string statusText(ZoStatus status);
// The words for a failed outcome: "timed out after 500 ms", "connection lost (Connection reset
// by peer)", ...; `timeoutMs` is the call's time limit.
std::string outcomeText(const modbus::Outcome& outcome, int timeoutMs);
// The words for a request that was not answered: its exception, or its outcome and what it
// means for a write.
std::string replyText(const modbus::Reply& reply, int timeoutMs);

// Writes "zorixlink: CALL failed: WHERE: ENDPOINT: REASON" (without ENDPOINT when it is
// empty) to standard error, as one write.
void reportFailure(const char* call, const std::string& where, const std::string& endpoint,
                   const std::string& reason) noexcept;

}  // namespace component
