#pragma once
// A client of one device: each request goes over the transport, and its answer is checked
// against it before anything is taken from it.
//
// A connection found closed is opened first. One that broke is opened again and a read sent
// once more; a write is sent again only when nothing of it left, because a write that may
// have reached the device must not be applied twice. A timeout or an answer that does not
// match closes the connection, so that a late answer is never taken for the next request's.
// A device exception keeps it: the stream is in step. "Busy" (exception 6) is asked again
// after a short wait until the call's time is up.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modbus/byte_image.h"
#include "modbus/pdu.h"
#include "modbus/transport.h"

namespace modbus {

// Which functions a write goes by: by default 16 for registers and 5 for a lone coil (15
// where the device refuses 5); Multiple: 16 and 15 only; Single: 6 and 5 only.
enum class Writes { Default, Multiple, Single };

// What a device accepts beyond the protocol's minimum, as its route says.
struct Dialect {
    int maxRegisters = kMaxReadRegisters;       // registers a request, reads and writes
    std::chrono::milliseconds pause{0};         // least time from an answer to the next request
    std::chrono::milliseconds connectPause{0};  // from opening to the first request
    Writes writes = Writes::Default;
    bool maskWrite = true;       // function 22 may be sent
    bool reconnectEach = false;  // a fresh connection for every request

    friend bool operator==(const Dialect&, const Dialect&) = default;
};

struct Reply {
    Outcome outcome;              // failed: no answer to take, and the connection is closed
    bool exception = false;       // the device answered with an exception
    uint8_t code = 0;             // its code
    bool whileReopening = false;  // the failure came from opening again a connection that broke
    bool write = false;           // the request was one that changes the device
    bool maybeApplied = false;    // a write failed after it was sent: the device may have it
    bool maskWriteUnanswered = false;  // function 22 left and met silence
    // A write of several requests that failed after its first: the pieces it did write.
    std::vector<RegisterRange> written = {};

    bool answered() const { return outcome.ok() && !exception; }
};

class Client {
public:
    explicit Client(std::unique_ptr<Transport> transport, Dialect dialect = {})
        : transport_(std::move(transport)), dialect_(dialect) {}

    // Starts a call: every request until the next beginCall must be done by `deadline`. The
    // pauses the dialect asks for move it later by as long, up to pauseAllowance() a call.
    void beginCall(Deadline deadline);
    // The time a call's pauses may add to its limit: those of a call of 16 requests.
    std::chrono::milliseconds pauseAllowance() const;

    // Opens the connection, closing any that is open.
    Outcome open();
    void close() noexcept { transport_->close(); }
    // Sends `request` and takes its checked answer into `answer`.
    Reply transact(const Pdu& request, Pdu& answer);

    // Registers [first, first + count) by function 3 or 4, in as few requests as the dialect
    // allows. With `upToZero`, reading stops after the piece with a register that holds a
    // zero byte, the end of a text, and *upToZero counts the registers read.
    Reply readRegisters(uint8_t function, int first, int count, uint16_t* out,
                        int* upToZero = nullptr);
    // Writes registers [first, first + count) by function 16, or 6 under Writes::Single. A write
    // of several requests is not atomic; the piece that holds the last register goes first,
    // so that a text is never left without its end.
    Reply writeRegisters(int first, int count, const uint16_t* values);
    // Changes the bits of one register: result = (current AND andMask) OR (orMask AND NOT
    // andMask), by mask write (function 22), or by reading the register and writing it back
    // where the device does not take function 22 or the dialect forbids it.
    Reply writeMasked(int reg, Masks masks);
    // Coils or discrete inputs [first, first + count) in one request (function 1 or 2), each
    // as 0 or 1 in `out`.
    Reply readBits(uint8_t function, int first, int count, uint16_t* out);
    // One coil, by function 5; by 15 under Writes::Multiple, or where the device answered 5
    // with exception 1 on this connection.
    Reply writeCoil(int address, bool on);

    const std::string& endpoint() const noexcept { return transport_->endpoint(); }
    const Dialect& dialect() const noexcept { return dialect_; }
    void setMaxRegisters(int registers) noexcept { dialect_.maxRegisters = registers; }

private:
    // Waits `pause`, moving the call's deadline later by as much as the allowance has left.
    void pauseFor(std::chrono::milliseconds pause);
    Reply exchangeOnce(const Pdu& request, Pdu& answer);

    std::unique_ptr<Transport> transport_;
    Dialect dialect_;
    Deadline deadline_{};
    std::chrono::milliseconds extended_{0};  // what this call's pauses added to deadline_
    std::optional<Clock::time_point> lastAnswer_;
    uint64_t openings_ = 0;  // a new connection may lead to another device
    // The connection (openings_) whose device refused the mask write; none at first.
    uint64_t maskWriteRefusedOn_ = UINT64_MAX;
    // The connection whose device refused function 5; none at first.
    uint64_t singleCoilRefusedOn_ = UINT64_MAX;
    // Function 22 once left and met silence: it is never sent again.
    bool maskWriteUnanswered_ = false;
};

}  // namespace modbus
