#pragma once
// Clients of the simulator for the tests: libmodbus for well-formed requests, a raw socket
// for the frames libmodbus would never send.
#include <modbus/modbus.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace devicetest {

// A connected libmodbus client; every call is bounded by a 2 s response timeout.
class ModbusClient {
public:
    explicit ModbusClient(uint16_t port, int unit = 1);
    ~ModbusClient();
    ModbusClient(const ModbusClient&) = delete;
    ModbusClient& operator=(const ModbusClient&) = delete;
    operator modbus_t*() const { return ctx_; }

    // Registers [first, first + count), failing the test on any error.
    std::vector<uint16_t> read(int first, int count);

private:
    modbus_t* ctx_;
};

// A plain TCP connection to 127.0.0.1:port.
class RawClient {
public:
    explicit RawClient(uint16_t port);
    ~RawClient();
    void send(const std::vector<uint8_t>& bytes);
    // Bytes received within the timeout, up to `want`; fewer when the server closed or went
    // quiet.
    std::vector<uint8_t> receive(std::size_t want,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(2));
    // True when the server closes the connection within the timeout.
    bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    // This end's port, as the server sees it.
    uint16_t localPort() const;

private:
    int fd_;
};

// A Modbus TCP frame: MBAP header (transaction 1, protocol 0, length from the PDU), unit, PDU.
std::vector<uint8_t> frame(uint8_t unit, const std::vector<uint8_t>& pdu, uint16_t transaction = 1);

// The Modbus exception a libmodbus call failed with (errno after it), 0 for other errors.
int lastException();

// A fresh directory, removed with everything in it at the end of the test.
using testsupport::TempDir;

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace devicetest
