#pragma once
// Modbus TCP: each PDU behind a seven-byte header (transaction id, protocol id 0, length, unit
// id) on one TCP connection. The component's own rather than libmodbus's client, which waits
// with select() (a descriptor of 1024 or more aborts the process) and checks neither the
// protocol id nor the unit id of an answer. Every wait is a poll on the one socket, and only
// when it has nothing to read.
#include <cstdint>
#include <string>

#include "component/transport.h"
#include "component/unique_fd.h"

namespace zolink {

class TcpTransport final : public Transport {
public:
    TcpTransport(std::string host, int port, uint8_t unit);

    Outcome open(Deadline deadline) override;
    void close() noexcept override { fd_.reset(); }
    bool isOpen() const noexcept override { return static_cast<bool>(fd_); }
    Outcome exchange(const Pdu& request, Pdu& answer, Deadline deadline) override;
    const std::string& endpoint() const noexcept override { return endpoint_; }

private:
    Outcome failed(Outcome outcome) noexcept;
    Outcome send(const uint8_t* bytes, size_t size, Deadline deadline);
    // `expected`: the PDU size of the answer when it is not an exception, 0 when unknown.
    Outcome receive(uint16_t transaction, size_t expected, Pdu& answer, Deadline deadline);

    std::string host_;
    std::string service_;
    std::string endpoint_;
    uint8_t unit_;
    uint16_t transaction_ = 0;
    UniqueFd fd_;
};

}  // namespace zolink
