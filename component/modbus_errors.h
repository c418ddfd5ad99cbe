#pragma once
// What a failed libmodbus call means for the caller and for the connection.
#include "link/ZoRixStatus.h"

namespace zolink {

enum class Recovery {
    Keep,       // the connection is still in step (the device answered with an exception)
    Close,      // the stream may be out of step: drop the connection, the next call opens it
    Reconnect,  // the connection broke: open it again and repeat the request once
};

struct ErrorOutcome {
    ZoStatus status;
    Recovery recovery;

    friend bool operator==(const ErrorOutcome&, const ErrorOutcome&) = default;
};

// `err` is errno after a libmodbus call failed.
ErrorOutcome classifyModbusError(int err);

}  // namespace zolink
