/*
 * Runs a small Modbus TCP server that works out the correct answer to each request and then, from
 * a chosen request number on, spoils, delays or withholds it. An accept thread starts one thread
 * per connection; that thread gathers bytes into whole frames and passes each through answer(),
 * which applies it to the registers, and respond(), which adds the fault. A spoiled or missing
 * answer therefore does not mean that a write was not carried out. The connections share the
 * registers, under a mutex, and the request count. The waiting loops watch a stop flag that the
 * destructor sets.
 */
#include "hostile_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "socket_io.h"

namespace faultstest {

namespace {

constexpr int kPollMs = 20;

using testsupport::readable;
using testsupport::sendAll;

uint16_t be16(const std::vector<uint8_t>& v, size_t at) {
    return static_cast<uint16_t>((v[at] << 8) | v[at + 1]);
}

void putBe16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x & 0xFF);
}

// The MBAP length field: what follows the first six bytes.
void fixLength(std::vector<uint8_t>& frame) {
    // The six bytes are the transaction, the protocol and the length itself. Call this once the
    // frame has its final size: an exception answer of 9 bytes gets 3.
    putBe16(frame, 4, static_cast<uint16_t>(frame.size() - 6));
}

// A function whose answer has the same shape, so the frame itself stays well-formed.
uint8_t sameShapeFunction(uint8_t function) {
    switch (function) {
    case 0x03: return 0x04;  // read input registers
    case 0x10: return 0x0F;  // write multiple coils
    case 0x06: return 0x05;  // write single coil
    default: return 0x03;
    }
}

}  // namespace

const char* faultName(Fault fault) {
    switch (fault) {
    case Fault::None: return "CorrectAnswer";
    case Fault::WrongTransaction: return "WrongTransaction";
    case Fault::WrongFunction: return "WrongFunction";
    case Fault::ShortFrame: return "ShortFrame";
    case Fault::ByteCountBeyondFrame: return "ByteCountBeyondFrame";
    case Fault::CountBeyondRequest: return "CountBeyondRequest";
    case Fault::ExceptionForOtherFunction: return "ExceptionForOtherFunction";
    case Fault::Garbage: return "Garbage";
    case Fault::CloseMidFrame: return "CloseMidFrame";
    case Fault::Silent: return "Silent";
    case Fault::Slow: return "Slow";
    }
    return "?";
}

HostileDevice::HostileDevice(Fault fault, int faultFrom, std::chrono::milliseconds delay)
    : fault_(fault), faultFrom_(faultFrom), delay_(delay) {
    listenFd_ = testsupport::listenLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

HostileDevice::~HostileDevice() {
    // The acceptor is joined first: it alone adds to connections_, so the loop after it can go
    // through the list without the lock. listenFd_ is closed last because the acceptor polls it.
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    close(listenFd_);
}

std::vector<uint8_t> HostileDevice::bytes(int offset, int length) const {
    std::lock_guard lock(memoryMutex_);
    std::vector<uint8_t> out(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) {
        // Two byte offsets share a register, the even one in its low half: offset 5 is the high
        // half of register 2.
        uint16_t reg = registers_.at(static_cast<size_t>((offset + i) / 2));
        out[static_cast<size_t>(i)] = static_cast<uint8_t>((offset + i) % 2 ? reg >> 8 : reg & 0xFF);
    }
    return out;
}

void HostileDevice::setBytes(int offset, const std::vector<uint8_t>& data) {
    std::lock_guard lock(memoryMutex_);
    for (size_t i = 0; i < data.size(); ++i) {
        int o = offset + static_cast<int>(i);
        uint16_t& reg = registers_.at(static_cast<size_t>(o / 2));
        // The other half of the register is kept: 0x1234 with 0xAB put at its odd byte becomes
        // 0xAB34.
        reg = o % 2 ? static_cast<uint16_t>((reg & 0x00FF) | (data[i] << 8))
                    : static_cast<uint16_t>((reg & 0xFF00) | data[i]);
    }
}

void HostileDevice::acceptLoop() {
    while (!stop_) {
        if (!readable(listenFd_, kPollMs)) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(threadsMutex_);
        // From here on fd belongs to serve(), which closes it.
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void HostileDevice::serve(int fd) {
    std::vector<uint8_t> in;
    bool closeNow = false;
    while (!stop_ && !closeNow) {
        if (!readable(fd, kPollMs)) continue;
        uint8_t chunk[512];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        in.insert(in.end(), chunk, chunk + n);
        // TCP may split or join frames, so this takes out the whole frames that have arrived and
        // leaves the rest for the next recv. Eight bytes reach up to the function code. A length
        // field of 6 gives a frame of 12 bytes.
        while (in.size() >= 8 && !closeNow) {
            size_t total = 6 + be16(in, 4);
            if (in.size() < total) break;
            std::vector<uint8_t> request(in.begin(), in.begin() + static_cast<long>(total));
            in.erase(in.begin(), in.begin() + static_cast<long>(total));
            respond(fd, request, answer(request), closeNow);
        }
    }
    close(fd);
}

// The correct answer, applying the request to the memory.
std::vector<uint8_t> HostileDevice::answer(const std::vector<uint8_t>& req) {
    std::vector<uint8_t> rsp(req.begin(), req.begin() + 8);  // MBAP, unit, function
    const uint8_t function = req[7];
    // Appends to rsp as it stands, so each check that can refuse comes before the case adds data
    // of its own.
    auto exception = [&](uint8_t code) {
        rsp[7] = static_cast<uint8_t>(function | 0x80);
        rsp.push_back(code);
        fixLength(rsp);
        return rsp;
    };
    std::lock_guard lock(memoryMutex_);
    auto inRange = [](int first, int count) { return first >= 0 && count >= 1 && first + count <= kRegisters; };
    switch (function) {
    case 0x03: {
        if (req.size() < 12) return exception(3);
        int first = be16(req, 8), count = be16(req, 10);
        if (count > 125) return exception(3);
        if (!inRange(first, count)) return exception(2);
        rsp.push_back(static_cast<uint8_t>(2 * count));
        for (int i = 0; i < count; ++i) {
            uint16_t reg = registers_[static_cast<size_t>(first + i)];
            rsp.push_back(static_cast<uint8_t>(reg >> 8));
            rsp.push_back(static_cast<uint8_t>(reg & 0xFF));
        }
        break;
    }
    case 0x06: {
        if (req.size() < 12) return exception(3);
        int first = be16(req, 8);
        if (!inRange(first, 1)) return exception(2);
        registers_[static_cast<size_t>(first)] = be16(req, 10);
        rsp.insert(rsp.end(), req.begin() + 8, req.begin() + 12);
        break;
    }
    case 0x10: {
        if (req.size() < 13) return exception(3);
        int first = be16(req, 8), count = be16(req, 10);
        // The limit is tested first, then the byte count, then the data actually there: two
        // registers need req[12] = 4 and 17 bytes.
        if (count > 123 || req[12] != 2 * count || req.size() < 13 + 2u * count) return exception(3);
        if (!inRange(first, count)) return exception(2);
        for (int i = 0; i < count; ++i)
            registers_[static_cast<size_t>(first + i)] = be16(req, 13 + 2 * static_cast<size_t>(i));
        rsp.insert(rsp.end(), req.begin() + 8, req.begin() + 12);
        break;
    }
    case 0x16: {
        if (req.size() < 14) return exception(3);
        int first = be16(req, 8);
        if (!inRange(first, 1)) return exception(2);
        uint16_t andMask = be16(req, 10), orMask = be16(req, 12);
        uint16_t& reg = registers_[static_cast<size_t>(first)];
        // Bits set in andMask stay, the others come from orMask: 0x1234 with the masks 0xFF00 and
        // 0x00AB becomes 0x12AB, so one byte of a register can be changed alone.
        reg = static_cast<uint16_t>((reg & andMask) | (orMask & ~andMask));
        rsp.insert(rsp.end(), req.begin() + 8, req.begin() + 14);
        break;
    }
    default:
        return exception(1);
    }
    fixLength(rsp);
    return rsp;
}

void HostileDevice::respond(int fd, const std::vector<uint8_t>& req, std::vector<uint8_t> rsp,
                            bool& closeNow) {
    const int number = ++requests_;
    const Fault fault = number >= faultFrom_ ? fault_.load() : Fault::None;
    const uint8_t function = req[7];
    switch (fault) {
    case Fault::None:
        break;
    case Fault::WrongTransaction:
        rsp[1] ^= 0x5A;
        break;
    case Fault::WrongFunction:
        rsp[7] = (rsp[7] & 0x80) ? rsp[7] : sameShapeFunction(function);
        break;
    case Fault::ShortFrame:
        rsp.resize(8);
        fixLength(rsp);
        break;
    case Fault::ByteCountBeyondFrame:
        // The byte count grows but neither the data nor the length field does: an answer for one
        // register claims four bytes and carries two.
        if (function == 0x03 && rsp.size() > 8 && !(rsp[7] & 0x80)) rsp[8] = static_cast<uint8_t>(rsp[8] + 2);
        break;
    case Fault::CountBeyondRequest:
        if (function == 0x03 && !(rsp[7] & 0x80)) {
            // Here the byte count, the data and the length field agree, so the frame is
            // well-formed and only a comparison with the request shows the two bytes too many.
            rsp[8] = static_cast<uint8_t>(rsp[8] + 2);
            rsp.push_back(0xC3);
            rsp.push_back(0x3C);
            fixLength(rsp);
        } else if (function == 0x10 && !(rsp[7] & 0x80)) {
            putBe16(rsp, 10, static_cast<uint16_t>(be16(rsp, 10) + 1));
        }
        break;
    case Fault::ExceptionForOtherFunction:
        rsp.resize(8);
        rsp[7] = static_cast<uint8_t>(0x80 | sameShapeFunction(function));
        rsp.push_back(0x04);  // server device failure
        fixLength(rsp);
        break;
    case Fault::Garbage: {
        static const char text[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        rsp.assign(text, text + sizeof text - 1);
        break;
    }
    case Fault::CloseMidFrame:
        // Five bytes end inside the length field, so the client cannot yet know the frame's size.
        // serve() closes the descriptor once closeNow is set.
        sendAll(fd, rsp.data(), 5);
        shutdown(fd, SHUT_RDWR);
        closeNow = true;
        return;
    case Fault::Silent:
        return;
    case Fault::Slow: {
        const auto until = std::chrono::steady_clock::now() + delay_;
        // The short sleeps let stop_ end the wait; otherwise the destructor would be held in
        // join() for the whole delay.
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        break;
    }
    }
    sendAll(fd, rsp.data(), rsp.size());
}

}  // namespace faultstest
