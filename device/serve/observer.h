#pragma once
// What a log of the simulator sees: connections opened and closed, and each request served.
// The workers call it only when one is installed, so without a log it costs one test of a
// pointer per request.
#include <string>

#include "device/core/device.h"

namespace device {

class Connection;

class Observer {
public:
    virtual ~Observer() = default;
    // Called on the connection's worker thread; several workers call at once.
    virtual void opened(const Connection& connection) = 0;
    // why: "closed by the peer", "malformed frame", "replaced at the connection limit", ...
    virtual void closed(const Connection& connection, const char* why) = 0;
    virtual void request(const Connection& connection, const RequestSummary& summary) = 0;
};

}  // namespace device
