/*
 * Plays a Modbus TCP device that can misbehave on purpose. The constructor starts an accept
 * thread, which gives each connection a thread running serve(); that cuts the byte stream into
 * requests, records and counts them, and hands each to fault::play with a Turn, through which
 * bytes are sent, time is spent or the connection is hung up. answer() and exception() build
 * replies, the former over one set of registers shared by all connections. memoryMutex_ guards the
 * registers and framesMutex_ the recorded frames; the thread loops watch stop_, so the destructor
 * can join them.
 */
#include "tests/support/fault_device.h"

#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/fault_turn.h"
#include "tests/support/socket_io.h"

namespace testsupport {

namespace {
// Longest single wait for a socket to become readable, and so about how late an idle thread
// notices stop_.
constexpr int kPollMs = 20;
}  // namespace

using fault::be16;
using fault::fixLength;
using fault::Frame;

void fault::Turn::send(const uint8_t* data, size_t n) {
    sendAll(fd_, data, n);
    answered_ = true;
}

void fault::Turn::wait(std::chrono::milliseconds ms) const {
    const auto until = std::chrono::steady_clock::now() + ms;
    // Sleeps in 5 ms slices so that a long delay does not hold up the destructor, which joins this
    // thread.
    while (!device_.stopping() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void fault::Turn::hangUp() {
    // Only shuts the socket down; serve() still uses the descriptor and closes it when its loop
    // ends.
    shutdown(fd_, SHUT_RDWR);
    hungUp_ = true;
}

FaultDevice::FaultDevice(FaultMode mode, int faultFrom, std::chrono::milliseconds delay)
    : mode_(mode), faultFrom_(faultFrom), delay_(delay) {
    listenFd_ = listenLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultDevice::~FaultDevice() {
    stop_ = true;
    // The acceptor goes first: after it no thread is added to connections_, so the list can be
    // walked without threadsMutex_.
    acceptor_.join();
    for (auto& t : connections_) t.join();
    close(listenFd_);
}

std::vector<uint8_t> FaultDevice::bytes(int offset, int length) const {
    std::lock_guard lock(memoryMutex_);
    std::vector<uint8_t> out(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) {
        // Even offsets are the low byte and odd ones the high byte: offset 5 is the high byte of
        // register 2. at() throws std::out_of_range past the last register.
        uint16_t reg = registers_.at(static_cast<size_t>((offset + i) / 2));
        out[static_cast<size_t>(i)] =
            static_cast<uint8_t>((offset + i) % 2 ? reg >> 8 : reg & 0xFF);
    }
    return out;
}

void FaultDevice::setBytes(int offset, const std::vector<uint8_t>& data) {
    std::lock_guard lock(memoryMutex_);
    for (size_t i = 0; i < data.size(); ++i) {
        int o = offset + static_cast<int>(i);
        uint16_t& reg = registers_.at(static_cast<size_t>(o / 2));
        // Replaces one half and keeps the other: writing 0xAB at offset 5 turns register 2 from
        // 0x1234 into 0xAB34.
        reg = o % 2 ? static_cast<uint16_t>((reg & 0x00FF) | (data[i] << 8))
                    : static_cast<uint16_t>((reg & 0xFF00) | data[i]);
    }
}

std::vector<std::vector<uint8_t>> FaultDevice::frames() const {
    std::lock_guard lock(framesMutex_);
    return frames_;
}

void FaultDevice::acceptLoop() {
    while (!stop_) {
        if (!readable(listenFd_, kPollMs)) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(threadsMutex_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void FaultDevice::serve(int fd) {
    Frame in;
    bool hungUp = false;
    const auto connectedAt = fault::Turn::Clock::now();
    auto lastAnswerAt = connectedAt;
    int onConnection = 0;
    while (!stop_ && !hungUp) {
        if (!readable(fd, kPollMs)) continue;
        uint8_t chunk[512];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received_ += static_cast<size_t>(n);
        in.insert(in.end(), chunk, chunk + n);
        // One whole request: the MBAP header says how much follows its first six bytes.
        while (in.size() >= 8 && !hungUp) {
            // A length field of 6 makes a request of 12 bytes. An incomplete one stays in the
            // buffer for the next recv, and the loop takes requests that arrived together one by
            // one.
            size_t total = 6 + be16(in, 4);
            if (in.size() < total) break;
            Frame request(in.begin(), in.begin() + static_cast<long>(total));
            in.erase(in.begin(), in.begin() + static_cast<long>(total));
            {
                std::lock_guard lock(framesMutex_);
                frames_.push_back(request);
            }
            // Counted across all connections: with faultFrom_ at 3, requests 1 and 2 are answered
            // correctly and mode_ applies from the third. mode_ is read anew each time, so a
            // change takes effect on an open connection.
            const int number = ++requests_;
            ++byFunction_[request[7]];
            fault::Turn turn(*this, fd, request, delay_, connectedAt, lastAnswerAt, ++onConnection);
            fault::play(number >= faultFrom_ ? mode_.load() : FaultMode::Correct, turn);
            hungUp = turn.hungUp();
            if (turn.answered()) lastAnswerAt = fault::Turn::Clock::now();
        }
    }
    close(fd);
}

std::vector<uint8_t> FaultDevice::exception(const std::vector<uint8_t>& request, uint8_t code) {
    Frame answer(request.begin(), request.begin() + 8);  // MBAP, unit, function
    // The high bit marks an exception, so function 0x03 comes back as 0x83.
    answer[7] = static_cast<uint8_t>(request[7] | 0x80);
    answer.push_back(code);
    fixLength(answer);
    return answer;
}

std::vector<uint8_t> FaultDevice::answer(const std::vector<uint8_t>& req) {
    Frame rsp(req.begin(), req.begin() + 8);
    // Held to the end, so each request is one step to other connections and to bytes() and
    // setBytes(). The checks come before the writes, so a refused request changes no register.
    std::lock_guard lock(memoryMutex_);
    auto inRange = [](int first, int count) {
        return first >= 0 && count >= 1 && first + count <= kRegisters;
    };
    // A byte count, then the registers big-endian.
    auto appendRegisters = [&](int first, int count) {
        rsp.push_back(static_cast<uint8_t>(2 * count));
        for (int i = 0; i < count; ++i) {
            uint16_t reg = registers_[static_cast<size_t>(first + i)];
            rsp.push_back(static_cast<uint8_t>(reg >> 8));
            rsp.push_back(static_cast<uint8_t>(reg & 0xFF));
        }
    };
    // Coil or discrete input n: bit n mod 8 of byte n div 8 of the image.
    auto bitAt = [&](int n) {
        // Coil 27 is in register 1; 27 / 8 = 3 is odd, so it is bit 3 of the high byte.
        const uint16_t reg = registers_[static_cast<size_t>(n / 16)];
        return ((n / 8) % 2 ? reg >> 8 : reg) >> (n % 8) & 1;
    };
    auto setBit = [&](int n, bool on) {
        uint16_t& reg = registers_[static_cast<size_t>(n / 16)];
        const auto mask = static_cast<uint16_t>(1u << ((n / 8) % 2 * 8 + n % 8));
        reg = static_cast<uint16_t>(on ? reg | mask : reg & ~mask);
    };
    const int bits = 16 * kRegisters;
    switch (req[7]) {
    case 0x01:
    case 0x02: {
        if (req.size() < 12) return exception(req, 3);
        int first = be16(req, 8), count = be16(req, 10);
        if (count < 1 || count > 2000) return exception(req, 3);
        if (first + count > bits) return exception(req, 2);
        rsp.push_back(static_cast<uint8_t>((count + 7) / 8));
        for (int i = 0; i < count; ++i) {
            // A fresh zero byte every eight bits leaves the unused high bits of the last one 0:
            // ten coils give two bytes, the second with two bits in use.
            if (i % 8 == 0) rsp.push_back(0);
            rsp.back() = static_cast<uint8_t>(rsp.back() | bitAt(first + i) << (i % 8));
        }
        break;
    }
    case 0x05: {
        if (req.size() < 12) return exception(req, 3);
        int first = be16(req, 8), value = be16(req, 10);
        if (value != 0xFF00 && value != 0) return exception(req, 3);
        if (first >= bits) return exception(req, 2);
        setBit(first, value != 0);
        rsp.insert(rsp.end(), req.begin() + 8, req.begin() + 12);
        break;
    }
    case 0x0F: {
        if (req.size() < 13) return exception(req, 3);
        int first = be16(req, 8), count = be16(req, 10);
        // The byte count must match the coil count and the data must be there: 10 coils need
        // req[12] to be 2 and at least 15 bytes.
        if (count < 1 || count > 1968 || req[12] != (count + 7) / 8 || req.size() < 13u + req[12])
            return exception(req, 3);
        if (first + count > bits) return exception(req, 2);
        for (int i = 0; i < count; ++i)
            setBit(first + i, req[13 + static_cast<size_t>(i / 8)] >> (i % 8) & 1);
        rsp.insert(rsp.end(), req.begin() + 8, req.begin() + 12);
        break;
    }
    case 0x03:
    case 0x04: {
        if (req.size() < 12) return exception(req, 3);
        int first = be16(req, 8), count = be16(req, 10);
        if (count > 125) return exception(req, 3);
        if (!inRange(first, count)) return exception(req, 2);
        appendRegisters(first, count);
        break;
    }
    case 0x06: {
        if (req.size() < 12) return exception(req, 3);
        int first = be16(req, 8);
        if (!inRange(first, 1)) return exception(req, 2);
        registers_[static_cast<size_t>(first)] = be16(req, 10);
        rsp.insert(rsp.end(), req.begin() + 8, req.begin() + 12);
        break;
    }
    case 0x10: {
        if (req.size() < 13) return exception(req, 3);
        int first = be16(req, 8), count = be16(req, 10);
        if (count > 123 || req[12] != 2 * count || req.size() < 13 + 2u * count)
            return exception(req, 3);
        if (!inRange(first, count)) return exception(req, 2);
        for (int i = 0; i < count; ++i)
            registers_[static_cast<size_t>(first + i)] = be16(req, 13 + 2 * static_cast<size_t>(i));
        rsp.insert(rsp.end(), req.begin() + 8, req.begin() + 12);
        break;
    }
    case 0x16: {
        if (req.size() < 14) return exception(req, 3);
        int first = be16(req, 8);
        if (!inRange(first, 1)) return exception(req, 2);
        uint16_t andMask = be16(req, 10), orMask = be16(req, 12);
        uint16_t& reg = registers_[static_cast<size_t>(first)];
        // Bits set in andMask keep their value, the others come from orMask: 0x1234 with masks
        // 0xFF00 and 0x0056 becomes 0x1256.
        reg = static_cast<uint16_t>((reg & andMask) | (orMask & ~andMask));
        rsp.insert(rsp.end(), req.begin() + 8, req.begin() + 14);
        break;
    }
    case 0x11:  // report server id: server id 1, running
        rsp.insert(rsp.end(), {2, 0x01, 0xFF});
        break;
    case 0x17: {  // write, then read, in one transaction
        if (req.size() < 17) return exception(req, 3);
        int readFirst = be16(req, 8), readCount = be16(req, 10);
        int writeFirst = be16(req, 12), writeCount = be16(req, 14);
        if (readCount > 125 || writeCount > 121 || req[16] != 2 * writeCount ||
            req.size() < 17 + 2u * writeCount)
            return exception(req, 3);
        if (!inRange(readFirst, readCount) || !inRange(writeFirst, writeCount))
            return exception(req, 2);
        // Writing first means that a read range overlapping the written one returns the new
        // values.
        for (int i = 0; i < writeCount; ++i)
            registers_[static_cast<size_t>(writeFirst + i)] =
                be16(req, 17 + 2 * static_cast<size_t>(i));
        appendRegisters(readFirst, readCount);
        break;
    }
    default: return exception(req, 1);
    }
    // The header was copied from the request, so its length is corrected once the body is
    // complete.
    fixLength(rsp);
    return rsp;
}

}  // namespace testsupport
