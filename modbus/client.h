#pragma once
// A client of one device: each request goes over the transport, and its answer is checked
// against it before anything is taken from it.
//
// A connection found closed is opened first, and one that broke is opened again and the
// request sent once more (every request the link sends may be repeated). A timeout or an
// answer that does not match closes the connection, so that a late answer is never taken for
// the next request's. A device exception keeps it: the stream is in step.
#include <cstdint>
#include <memory>
#include <string>

#include "modbus/pdu.h"
#include "modbus/transport.h"

namespace modbus {

struct Reply {
    Outcome outcome;              // failed: no answer to take, and the connection is closed
    bool exception = false;       // the device answered with an exception
    uint8_t code = 0;             // its code
    bool whileReopening = false;  // the failure came from opening again a connection that broke

    bool answered() const { return outcome.ok() && !exception; }
};

// The words for a failed outcome, for a reason line: "timed out after 500 ms",
// "connection lost (Connection reset by peer)", ...; `timeoutMs` is the call's time limit.
std::string outcomeText(const Outcome& outcome, int timeoutMs);

class Client {
public:
    explicit Client(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

    // Opens the connection, closing any that is open, by `deadline`.
    Outcome open(Deadline deadline);
    void close() noexcept { transport_->close(); }
    // Sends `request` and takes its checked answer into `answer`, by `deadline`.
    Reply transact(const Pdu& request, Pdu& answer, Deadline deadline);

    // Bytes [offset, offset + length) of the device's byte image (byte_image.h), inside the
    // image: read in pieces of at most kMaxReadRegisters registers; `out` is written only once
    // every piece has come.
    Reply readBytes(int32_t offset, int32_t length, uint8_t* out, Deadline deadline);
    // Writes them: whole registers by function 16, a lone byte of a register by mask write
    // (function 22), or, on a connection whose device refused that, by reading the register
    // and writing it back with function 6. A write of several requests is not atomic: when
    // one fails, those before it have been applied.
    Reply writeBytes(int32_t offset, int32_t length, const uint8_t* data, Deadline deadline);

    const std::string& endpoint() const noexcept { return transport_->endpoint(); }
    // How many connections have been opened: a new one may lead to another device.
    uint64_t openings() const noexcept { return openings_; }

private:
    Reply writeByte(int reg, bool highByte, uint8_t value, Deadline deadline);

    std::unique_ptr<Transport> transport_;
    uint64_t openings_ = 0;
    // The connection (openings_) whose device refused the mask write; none at first.
    uint64_t maskWriteRefusedOn_ = UINT64_MAX;
};

}  // namespace modbus
