/*
 * Plays a fixed script of two connections on its own thread, from a loopback socket opened in the
 * constructor. The first connection's request is kept and never answered there; its answer is
 * built once a request arrives on the second, and both frames then leave in one buffer, the older
 * first.
 */
#include "tests/serial/late_serial_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "tests/serial/rtu_fault_peer.h"
#include "tests/support/socket_io.h"

namespace serialtest {

namespace {

// One read request (8 bytes), or false when the connection ends or stays quiet.
bool readRequest(int fd, uint8_t* request) {
    // TCP may deliver the request in pieces; the 3 s wait starts anew for each piece.
    for (size_t got = 0; got < 8;) {
        if (!testsupport::readable(fd, 3000)) return false;
        const ssize_t n = ::read(fd, request + got, 8 - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

LateSerialServer::LateSerialServer(int holdMs, std::vector<uint16_t> registers)
    : holdMs_(holdMs),
      registers_(std::move(registers)),
      listenFd_(testsupport::listenLoopback(port_)) {
    // Started last, since run() uses the members set above.
    thread_ = std::thread([this] { run(); });
}

LateSerialServer::~LateSerialServer() {
    // Joined before the close because run() still accepts on listenFd_.
    thread_.join();
    ::close(listenFd_);
}

std::vector<uint8_t> LateSerialServer::answerTo(const uint8_t* request) const {
    const int first = (request[2] << 8) | request[3];
    const int count = (request[4] << 8) | request[5];
    std::vector<uint8_t> f{request[0], 0x03, static_cast<uint8_t>(2 * count)};
    for (int r = first; r < first + count; ++r) {
        // Without a list, first 2 and count 2 give the data bytes 10 02 10 03.
        const int value = registers_.empty()                        ? 0x1000 + r
                          : r < static_cast<int>(registers_.size()) ? registers_[r]
                                                                    : 0;
        f.push_back(static_cast<uint8_t>(value >> 8));
        f.push_back(static_cast<uint8_t>(value));
    }
    // The CRC goes low byte first, unlike the register values.
    const uint16_t crc = crc16(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

void LateSerialServer::run() {
    uint8_t missing[8];
    int first = ::accept(listenFd_, nullptr, nullptr);
    const bool asked = readRequest(first, missing);
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs_));
    ::close(first);
    if (!asked) return;
    int second = ::accept(listenFd_, nullptr, nullptr);
    uint8_t request[8];
    // Only the first pass prepends the answer to missing.
    for (bool late = true; readRequest(second, request); late = false) {
        std::vector<uint8_t> out = late ? answerTo(missing) : std::vector<uint8_t>{};
        const std::vector<uint8_t> answer = answerTo(request);
        out.insert(out.end(), answer.begin(), answer.end());
        testsupport::sendAll(second, out.data(), out.size());
    }
    ::close(second);
}

}  // namespace serialtest
