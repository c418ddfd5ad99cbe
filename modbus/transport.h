#pragma once
// What carries Modbus PDUs to one device: the connection, the frame around each PDU, and the
// frame's own checks (for Modbus TCP the transaction id, protocol id, unit id and length).
// Everything above it, the requests, the check of each answer's PDU, the byte image and the
// mask write's fallback, is the client's (client.h) and the same for every transport.
#include <chrono>
#include <memory>
#include <string>

#include "modbus/pdu.h"
#include "modbus/trace.h"
#include "posix/wait.h"

namespace modbus {

using Clock = posix::Clock;
using Deadline = posix::Deadline;

enum class Failure {
    None,
    TimedOut,     // the deadline passed before the connection opened or the answer was whole
    Lost,         // the connection broke or the device closed it: open it again, repeat once
    Refused,      // opening: the endpoint refused the connection
    NotResolved,  // opening: the host name did not resolve
    Unreachable,  // opening: any other reason (`error`)
    Mismatch,     // a frame that is not the answer to this request (`detail` says why)
    Security,     // TLS: the credentials, the handshake or the peer's certificate (`detail`)
    OutOfMemory,
};

struct Outcome {
    Failure failure = Failure::None;
    // Static text: what did not match, or the resolver's reason; for Security, text the
    // transport keeps until its next call.
    const char* detail = nullptr;
    int error = 0;               // errno, where the system gave one
    bool unsent = false;         // no byte of the request left, so it may be sent again
    bool silent = false;         // Modbus TCP: not a byte of the answer came
    int registersAnswered = -1;  // a read answered with this many registers, not those asked
    int registersAsked = 0;

    bool ok() const { return failure == Failure::None; }
};

class Transport {
public:
    virtual ~Transport() = default;

    // Opens the connection, closing any that is open, by `deadline`.
    virtual Outcome open(Deadline deadline) = 0;
    virtual void close() noexcept = 0;
    virtual bool isOpen() const noexcept = 0;

    // Sends `request` and receives the PDU of its answer, by `deadline`. Bytes the device sent
    // while no request was outstanding are never taken for the answer: found before sending,
    // they end the connection (Lost, unsent). On every failure the connection is closed (Modbus
    // TCP: reset, once a request left), so that nothing late is taken for a later answer. RTU
    // transports keep the line instead and tell late answers apart themselves (rtu_transport.h).
    virtual Outcome exchange(const Pdu& request, Pdu& answer, Deadline deadline) = 0;

    // The endpoint as the route names it ("plc-hall-2:502", "[::1]:5020"), for diagnostics.
    virtual const std::string& endpoint() const noexcept = 0;

    // Writes every frame sent or received from now on to `trace`; null: none, the default.
    virtual void setTrace(std::shared_ptr<const Trace> trace) { trace_ = std::move(trace); }

protected:
    std::shared_ptr<const Trace> trace_;
};

}  // namespace modbus
