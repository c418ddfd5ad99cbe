/*
 * Gives the tests two ways to reach a server on the loopback address, plus helpers for frames and
 * files. One client lets libmodbus build and check each exchange. The other sends bytes as given,
 * typically built by frame(), and then watches for a reply or a close. Both connect in their
 * constructors and throw on failure, so a constructed client has its connection.
 */
#include "tests/device/modbus_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace devicetest {

ModbusClient::ModbusClient(uint16_t port, int unit) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    if (!ctx_) throw std::runtime_error("modbus_new_tcp failed");
    modbus_set_response_timeout(ctx_, 2, 0);
    modbus_set_slave(ctx_, unit);
    if (modbus_connect(ctx_) != 0) {
        // The text is taken before modbus_free, which may change errno. The destructor does not
        // run when a constructor throws, so the context is freed here.
        std::string why = modbus_strerror(errno);
        modbus_free(ctx_);
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                                 why);
    }
}

ModbusClient::~ModbusClient() {
    modbus_close(ctx_);
    modbus_free(ctx_);
}

std::vector<uint16_t> ModbusClient::read(int first, int count) {
    std::vector<uint16_t> values(static_cast<std::size_t>(count));
    int rc = modbus_read_registers(ctx_, first, count, values.data());
    // A failure is recorded but does not stop the test; the caller still gets count values, zero
    // where nothing was read.
    EXPECT_EQ(rc, count) << "reading " << count << " at " << first << ": "
                         << modbus_strerror(errno);
    return values;
}

RawClient::RawClient(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot connect a raw client");
}

RawClient::~RawClient() { close(fd_); }

void RawClient::send(const std::vector<uint8_t>& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here; otherwise SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_EQ(n, static_cast<ssize_t>(bytes.size()));
}

std::vector<uint8_t> RawClient::receive(std::size_t want, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> got;
    // One deadline covers the whole call, so a server trickling bytes cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        uint8_t buf[512];
        // Bytes beyond want stay in the socket for the next call.
        ssize_t n = recv(fd_, buf, std::min(sizeof buf, want - got.size()), 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

uint16_t RawClient::localPort() const {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
}

bool RawClient::closedByServer(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    uint8_t byte;
    // A waiting data byte is consumed and gives false, so read any expected reply first. A reset
    // counts as closed.
    ssize_t n = recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::vector<uint8_t> frame(uint8_t unit, const std::vector<uint8_t>& pdu, uint16_t transaction) {
    // The length counts the unit byte too: a 5-byte PDU gives 6, in a frame of 12 bytes.
    const std::size_t length = pdu.size() + 1;
    std::vector<uint8_t> bytes;
    bytes.reserve(7 + pdu.size());
    for (unsigned field : {unsigned(transaction), 0u, unsigned(length)}) {
        bytes.push_back(static_cast<uint8_t>(field >> 8));
        bytes.push_back(static_cast<uint8_t>(field & 0xFF));
    }
    bytes.push_back(unit);
    for (uint8_t b : pdu) bytes.push_back(b);
    return bytes;
}

int lastException() {
    // libmodbus reports exception n as MODBUS_ENOBASE + n, so illegal data address gives 2. System
    // errors such as ETIMEDOUT fall below the base and give 0.
    int e = errno - MODBUS_ENOBASE;
    return e > 0 && e < MODBUS_EXCEPTION_MAX ? e : 0;
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace devicetest
