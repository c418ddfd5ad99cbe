/*
 * Moves whole frames over a stream socket against one absolute deadline. sendFrame puts the length
 * into the four bytes a Writer keeps for it and gives everything to sendAll; recvFrame takes the
 * length first and then the body, both through recvAll. The two loops try the transfer at once and
 * sleep in waitFor when the socket would block. After a failed transfer the stream may stand in
 * the middle of a frame, so the next bytes need not be a length.
 */
#include "com/local/wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "posix/wait.h"

namespace com::wire {
namespace {

// Waits until fd is ready for `events` or the deadline passes.
Io waitFor(int fd, short events, Clock::time_point deadline) {
    switch (posix::waitReady(fd, events, deadline)) {
    case posix::Ready::Yes: return Io::Ok;  // the transfer itself says what is ready
    case posix::Ready::TimedOut: return Io::TimedOut;
    default: return Io::Failed;
    }
}

Io sendAll(int fd, const uint8_t* p, size_t n, Clock::time_point deadline) {
    while (n > 0) {
        // MSG_DONTWAIT keeps this call from blocking whatever mode fd is in, so the deadline
        // holds; MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE.
        ssize_t sent = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            p += sent;
            n -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Io io = waitFor(fd, POLLOUT, deadline); io != Io::Ok) return io;
            continue;
        }
        return (errno == EPIPE || errno == ECONNRESET) ? Io::Closed : Io::Failed;
    }
    return Io::Ok;
}

Io recvAll(int fd, uint8_t* p, size_t n, Clock::time_point deadline) {
    while (n > 0) {
        ssize_t got = recv(fd, p, n, MSG_DONTWAIT);
        if (got > 0) {
            p += got;
            n -= static_cast<size_t>(got);
            continue;
        }
        // n is above zero here, so zero bytes mean the peer's end is closed, even halfway through
        // a frame.
        if (got == 0) return Io::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (Io io = waitFor(fd, POLLIN, deadline); io != Io::Ok) return io;
            continue;
        }
        return errno == ECONNRESET ? Io::Closed : Io::Failed;
    }
    return Io::Ok;
}

}  // namespace

Io sendFrame(int fd, Writer& frame, Clock::time_point deadline) {
    std::vector<uint8_t>& bytes = frame.frame();
    // The length does not count itself: 13 bytes in the Writer give a body of 9.
    const size_t body = bytes.size() - sizeof(uint32_t);
    if (body > kMaxFrameBytes) return Io::Failed;
    const uint32_t n = static_cast<uint32_t>(body);
    std::memcpy(bytes.data(), &n, sizeof n);
    return sendAll(fd, bytes.data(), bytes.size(), deadline);
}

Io recvFrame(int fd, std::vector<uint8_t>& body, Clock::time_point deadline) {
    uint32_t n = 0;
    if (Io io = recvAll(fd, reinterpret_cast<uint8_t*>(&n), sizeof n, deadline); io != Io::Ok)
        return io;
    // Checked before the resize, since a four-byte length could ask for almost 4 GiB.
    if (n > kMaxFrameBytes) return Io::Failed;
    body.resize(n);
    return recvAll(fd, body.data(), n, deadline);
}

}  // namespace com::wire
