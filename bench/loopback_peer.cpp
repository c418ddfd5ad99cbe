/*
 * Serves Modbus TCP frames on loopback, either echoing them or answering them from a register
 * array, and provides the client side of the echo. The acceptor thread takes connections and
 * starts a thread for each, which reads a frame, replies and waits for the next until the
 * connection ends or a frame has an impossible length. The destructor stops the acceptor before it
 * ends the connections.
 */
#include "bench/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/socket_io.h"

namespace bench {
namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool readExactly(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t got = recv(fd, p, n, 0);
        // Zero means the other side has closed, which ends the frame loop just as an error does.
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the other side has closed would raise
        // SIGPIPE and end the program.
        ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

LoopbackPeer::LoopbackPeer(Mode mode) : mode_(mode) {
    listenFd_ = testsupport::listenLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackPeer::~LoopbackPeer() {
    stop_ = true;
    // Once the acceptor is gone, no connection or thread can be added behind the steps below.
    acceptor_.join();
    {
        std::lock_guard lock(threadsMutex_);
        for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    close(listenFd_);
}

void LoopbackPeer::acceptLoop() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // Waits at most 20 ms at a time, so the stop flag is noticed soon even when nobody
        // connects.
        if (poll(&p, 1, 20) != 1) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        noDelay(fd);
        std::lock_guard lock(threadsMutex_);
        connections_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackPeer::serve(int fd) {
    uint8_t request[260];
    uint8_t reply[260];
    while (readExactly(fd, request, 6)) {
        const size_t length = be16(request + 4);
        // At least unit and function, which answer() copies; at most 254, which with the 6 header
        // bytes fills the 260-byte buffers.
        if (length < 2 || length > 254 || !readExactly(fd, request + 6, length)) break;
        const size_t size = 6 + length;
        const bool ok = mode_ == Mode::Echo ? sendAll(fd, request, size)
                                            : sendAll(fd, reply, answer(request, size, reply));
        if (!ok) break;
    }
    close(fd);
}

size_t LoopbackPeer::answer(const uint8_t* req, size_t size, uint8_t* out) {
    std::copy(req, req + 8, out);  // header and function code
    const uint8_t function = req[7];
    const unsigned first = be16(req + 8);
    const unsigned count = be16(req + 10);
    size_t n = 8;
    // The sum is unsigned int, so it cannot wrap at 16 bits: 24 registers from 1000 fit into 1024,
    // 25 do not.
    auto fits = [&](unsigned regs) { return first + regs <= registers_.size(); };
    // The largest read, 125 registers, makes a reply of 9 + 250 = 259 bytes, which fits the
    // buffer.
    if (function == 0x03 && size >= 12 && count >= 1 && count <= 125 && fits(count)) {
        out[n++] = static_cast<uint8_t>(2 * count);
        for (unsigned i = 0; i < count; ++i, n += 2) put16(out + n, registers_[first + i]);
    } else if (function == 0x10 && size >= 13 && count >= 1 && count <= 123 && fits(count) &&
               size == 13 + 2 * size_t{count}) {
        for (unsigned i = 0; i < count; ++i) registers_[first + i] = be16(req + 13 + 2 * i);
        std::copy(req + 8, req + 12, out + n);
        n += 4;
    } else if (function == 0x06 && size == 12 && fits(1)) {
        // In this request the field read as `count` holds the value to store.
        registers_[first] = count;
        std::copy(req + 8, req + 12, out + n);
        n += 4;
    } else if (function == 0x16 && size == 14 && fits(1)) {
        const uint16_t andMask = be16(req + 10), orMask = be16(req + 12);
        // Bits set in the AND mask keep their value, the others come from the OR mask: 0x1234 with
        // masks 0xFF00 and 0x0056 becomes 0x1256.
        registers_[first] =
            static_cast<uint16_t>((registers_[first] & andMask) | (orMask & ~andMask));
        std::copy(req + 8, req + 14, out + n);
        n += 6;
    } else {
        // An exception reply: the function code with its top bit set, then code 2, whichever check
        // failed.
        out[7] = static_cast<uint8_t>(function | 0x80);
        out[n++] = 2;
    }
    // The copied header still has the request's length. A read of 2 registers gives n = 13, so the
    // field becomes 7.
    put16(out + 4, static_cast<unsigned>(n - 6));
    return n;
}

int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot connect to the loopback peer");
    noDelay(fd);
    return fd;
}

// The frame must be complete by its own length field, or the peer waits for more, and at most 260
// bytes long. The bytes that come back are not compared.
bool echoRoundTrip(int fd, const uint8_t* frame, size_t size) {
    uint8_t back[260];
    return sendAll(fd, frame, size) && readExactly(fd, back, size);
}

}  // namespace bench
