#pragma once
// Modbus RTU: each PDU behind the unit id and ahead of a CRC on a serial line, framed and timed
// by libmodbus's RTU backend (which finds an answer's end from its function code and byte
// count, and checks its CRC). The answer's unit id is checked here. The line is held for this
// link alone while it is open (serial_port.h).
#include <cstdint>
#include <string>

#include "modbus/serial_port.h"
#include "modbus/transport.h"

namespace modbus {

class RtuTransport final : public Transport {
public:
    RtuTransport(const SerialLine& line, uint8_t unit);

    Outcome open(Deadline deadline) override;
    void close() noexcept override { port_.close(); }
    bool isOpen() const noexcept override { return port_.isOpen(); }
    Outcome exchange(const Pdu& request, Pdu& answer, Deadline deadline) override;
    // "rtu:/dev/ttyUSB0"
    const std::string& endpoint() const noexcept override { return endpoint_; }

private:
    Outcome failed(Outcome outcome) noexcept;
    Outcome receive(Pdu& answer);

    SerialPort port_;
    uint8_t unit_;
    std::string endpoint_;
};

}  // namespace modbus
