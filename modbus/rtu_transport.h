#pragma once
// Modbus RTU frames (rtu_frame.h) to one unit, over a serial line or over a TCP connection to a
// serial server that passes them on unchanged ("rtu-tcp:"). Which frame is the answer is the
// session's to tell (rtu_session.h): an answer however late is never taken for another
// request's, echoes and stray bytes are passed over.
//
// On the line every frame follows a silence of 3.5 characters (rtu_frame.h); bytes waiting
// before a request were sent to nobody in particular and are dropped. A timeout or a frame that
// does not match keeps the line: it stays this link's until close() or until it goes away
// (unplugged), which closes it. A serial server's connection is kept the same way; its line's
// timing is the server's own, as its settings are. The read that gets the conversation in step
// before a request (rtu_session.h) does not count against the request's time: an exchange may
// take up to twice the time it was given.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modbus/rtu_session.h"
#include "modbus/serial_line.h"
#include "modbus/transport.h"

namespace modbus {

// What carries the frames.
class RtuStream {
public:
    virtual ~RtuStream() = default;
    virtual Outcome open(Deadline deadline) = 0;
    virtual void close() noexcept = 0;
    virtual bool isOpen() const noexcept = 0;
    // Drops what is waiting (appended to `dropped` when given) and waits until nothing has come
    // for the silence before a frame.
    virtual Outcome quiet(Deadline deadline, std::vector<uint8_t>* dropped) = 0;
    // How long the line has been silent; kNoSilence where its timing is not ours (a server's).
    virtual std::chrono::nanoseconds silence() const { return Trace::kNoSilence; }
    virtual Outcome send(const uint8_t* bytes, size_t size, Deadline deadline) = 0;
    // Some bytes (`got` > 0) by `deadline`. `awaited`: how many more are due for the frame on
    // its way (0: not known), so that a line can wait for most of them at once.
    virtual Outcome receive(uint8_t* into, size_t room, size_t& got, size_t awaited,
                            Deadline deadline) = 0;
};

class RtuTransport final : public Transport {
public:
    // On a serial line: "rtu:/dev/ttyUSB0".
    RtuTransport(const SerialLine& line, uint8_t unit);
    // To a serial server: "rtu-tcp:HOST:PORT".
    RtuTransport(const std::string& host, int port, uint8_t unit);

    Outcome open(Deadline deadline) override;
    void close() noexcept override { stream_->close(); }
    bool isOpen() const noexcept override { return stream_->isOpen(); }
    Outcome exchange(const Pdu& request, Pdu& answer, Deadline deadline) override;
    const std::string& endpoint() const noexcept override { return endpoint_; }
    void setTrace(std::shared_ptr<const Trace> trace) override;

private:
    Outcome once(const Pdu& request, Pdu& answer, Deadline deadline);
    Outcome failed(Outcome outcome) noexcept;

    std::unique_ptr<RtuStream> stream_;
    RtuSession session_;
    std::string endpoint_;
};

}  // namespace modbus
