#pragma once
// Modbus TCP: each PDU behind a seven-byte header (transaction id, protocol id 0, length, unit
// id) on one TCP connection. Ours rather than libmodbus's client, which waits with select() (a
// descriptor of 1024 or more aborts the process) and checks neither the protocol id nor the
// unit id of an answer.
//
// An answer is read by its length header, normally in one receive, and waited
// for in the receive itself: its socket timeout is set to the time left only when the one in
// force could run past the call's deadline, so a request costs no extra system call.
// Connecting, and a send buffer that is full, wait with ppoll.
//
// With TLS (Modbus/TCP Security) the same frames go through a TLS session on the same
// connection: the handshake, bounded by the call's deadline like the connect before it,
// completes before any frame is sent. Its reads wait in the receive as above, its writes by
// the socket's send timeout.
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modbus/tls_session.h"
#include "modbus/transport.h"
#include "posix/unique_fd.h"

namespace modbus {

// One address of a name.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Looks up `host` for the TCP port `service` by `deadline`: the addresses in the order to try
// them, NotResolved with the resolver's words, or TimedOut. The hosts file, then DNS as
// resolv.conf names it; a look-up still running at the deadline is ended: nothing of it
// outlives the call.
Outcome resolveName(const std::string& host, const std::string& service, Deadline deadline,
                    std::vector<SocketAddress>& out);

// Opens a TCP connection to the first of `addresses` that takes it by `deadline`, trying each
// in turn with an equal share of the time left: a blocking socket with TCP_NODELAY in `out`.
Outcome connectFirst(const std::vector<SocketAddress>& addresses, Deadline deadline,
                     posix::UniqueFd& out);
// The same to what `host` at `service` (a port number) resolves to, the look-up included.
Outcome connectTcp(const std::string& host, const std::string& service, Deadline deadline,
                   posix::UniqueFd& out);

class TcpTransport final : public Transport {
public:
    TcpTransport(std::string host, int port, uint8_t unit, std::optional<TlsPeer> tls = {});

    Outcome open(Deadline deadline) override;
    void close() noexcept override {
        session_.reset();
        fd_.reset();
    }
    bool isOpen() const noexcept override { return static_cast<bool>(fd_); }
    Outcome exchange(const Pdu& request, Pdu& answer, Deadline deadline) override;
    const std::string& endpoint() const noexcept override { return endpoint_; }

private:
    Outcome failed(Outcome outcome) noexcept;
    // Ends the connection when the device sent anything while nothing was asked.
    Outcome checkQuiet(Deadline deadline);
    Outcome send(const uint8_t* bytes, size_t size, Deadline deadline);
    // The TLS session over the new connection, its handshake done.
    Outcome handshake(Deadline deadline);
    // Receives what the socket has into [into, into + room), waiting for it until `deadline`.
    Outcome receiveSome(uint8_t* into, size_t room, Deadline deadline, size_t& got);
    // The answer to `request`, its frame judged by what that request's answer can be.
    Outcome receive(uint16_t transaction, const Pdu& request, Pdu& answer, Deadline deadline);
    // Receives into `in` until the frame there is whole (its size in `total`) or judged wrong.
    Outcome receiveFrame(uint16_t transaction, const Pdu& request, uint8_t* in, size_t room,
                         size_t& have, size_t& total, Deadline deadline);
    // Traces what receive() got: the frame, or as much of it as came, and any bytes after it.
    void traceReceived(const Outcome& outcome, const uint8_t* in, size_t have, size_t total) const;
    void trace(Trace::Seen seen, const uint8_t* bytes, size_t size) const {
        trace_->frame(endpoint_, Trace::Framing::Tcp, seen, bytes, size);
    }

    std::string host_;
    std::string service_;
    std::string endpoint_;
    uint8_t unit_;
    uint16_t transaction_ = 0;
    posix::UniqueFd fd_;
    // The socket's receive (send) timeout in force; zero: none set yet, or it ran out.
    Clock::duration receiveTimeout_{};
    Clock::duration sendTimeout_{};
    std::optional<TlsPeer> tls_;
    std::unique_ptr<TlsClient> tlsClient_;  // made at the first open
    std::unique_ptr<TlsSession> session_;   // the connection's TLS session, while open
    std::string reason_;                    // the detail of the last Security failure
};

}  // namespace modbus
