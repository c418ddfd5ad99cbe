#include "modbus/tcp_transport.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "modbus/tcp_frame.h"
#include "modbus/words.h"
#include "posix/host_port.h"
#include "posix/wait.h"

namespace modbus {
namespace {

using tcp::kHeaderBytes;
using tcp::kMaxFrameBytes;
using tcp::kMaxLengthField;

// What the look-up's callback leaves for the caller.
struct Answer {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<SocketAddress>* out = nullptr;
};

// Keeps the address when it fits a SocketAddress.
void keep(const sockaddr* a, socklen_t length, std::vector<SocketAddress>& out) {
    if (length > sizeof(sockaddr_storage)) return;
    SocketAddress address;
    std::memcpy(&address.storage, a, length);
    address.length = length;
    out.push_back(address);
}

void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* answer = static_cast<Answer*>(arg);
    answer->done = true;
    answer->status = status;
    if (status == ARES_SUCCESS && result) {
        for (const ares_addrinfo_node* n = result->nodes; n; n = n->ai_next)
            keep(n->ai_addr, n->ai_addrlen, *answer->out);
    }
    if (result) ::ares_freeaddrinfo(result);
}

struct AddrInfoFree {
    void operator()(addrinfo* a) const noexcept { ::freeaddrinfo(a); }
};

// An address written as numbers needs no look-up; the system's parser takes it without asking
// anyone (c-ares would ask the name server about it).
bool numericAddress(const std::string& host, const std::string& service,
                    std::vector<SocketAddress>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
    std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);
    for (const addrinfo* a = found; a; a = a->ai_next) keep(a->ai_addr, a->ai_addrlen, out);
    return !out.empty();
}

struct ChannelFree {
    void operator()(ares_channel channel) const noexcept { ::ares_destroy(channel); }
};

// Waits for the channel's sockets, or its own next timeout, until `deadline`, and lets it
// process what came. False when the deadline has passed.
bool serveChannel(ares_channel channel, Deadline deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto us = std::chrono::ceil<std::chrono::microseconds>(left).count();
    timeval most{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    timeval wait{};
    const timeval* until = ::ares_timeout(channel, &most, &wait);
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ::ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events) fds[count++] = {sockets[i], events, 0};
    }
    const timespec ts{until->tv_sec, until->tv_usec * 1000};
    if (::ppoll(fds, count, &ts, nullptr) <= 0) {
        ::ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // its timeouts
        return true;
    }
    for (nfds_t i = 0; i < count; ++i) {
        const short got = fds[i].revents;
        if (!got) continue;
        ::ares_process_fd(channel,
                          (got & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                          (got & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
    }
    return true;
}

// One connection attempt to one address.
Outcome connectOne(const SocketAddress& a, Deadline deadline, posix::UniqueFd& out) {
    posix::UniqueFd fd(
        ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) return {Failure::Unreachable, nullptr, errno};
    int one = 1;
    // Requests are small and each waits for its answer: never hold one back.
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
        if (errno != EINPROGRESS) {
            return {errno == ECONNREFUSED ? Failure::Refused : Failure::Unreachable, nullptr,
                    errno};
        }
        const posix::Ready ready = posix::waitReady(fd.get(), POLLOUT, deadline);
        if (ready == posix::Ready::TimedOut) return {Failure::TimedOut};
        if (ready == posix::Ready::Failed) return {Failure::Unreachable, nullptr, errno};
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0)
            return {err == ECONNREFUSED ? Failure::Refused : Failure::Unreachable, nullptr, err};
    }
    // From here on the socket blocks: an answer is waited for in the receive itself, bounded by
    // the socket's receive timeout; sends and peeks say MSG_DONTWAIT.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return {Failure::Unreachable, nullptr, errno};
    out = std::move(fd);
    return {};
}

}  // namespace

Outcome resolveName(const std::string& host, const std::string& service, Deadline deadline,
                    std::vector<SocketAddress>& out) {
    static const int library = ::ares_library_init(ARES_LIB_INIT_ALL);
    if (library != ARES_SUCCESS) return {Failure::NotResolved, ::ares_strerror(library)};
    out.clear();
    if (numericAddress(host, service, out)) return {};
    // Declared before the channel, whose end calls back into it.
    Answer answer{false, ARES_SUCCESS, &out};
    ares_channel raw = nullptr;
    if (const int rc = ::ares_init(&raw); rc != ARES_SUCCESS)
        return {rc == ARES_ENOMEM ? Failure::OutOfMemory : Failure::NotResolved,
                ::ares_strerror(rc)};
    // Ending the channel ends a look-up still running: nothing of it outlives the call.
    std::unique_ptr<ares_channeldata, ChannelFree> channel(raw);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    ::ares_getaddrinfo(raw, host.c_str(), service.c_str(), &hints, onAnswer, &answer);
    while (!answer.done)
        if (!serveChannel(raw, deadline)) return {Failure::TimedOut};
    if (answer.status == ARES_ENOMEM) return {Failure::OutOfMemory};
    if (answer.status != ARES_SUCCESS)
        return {Failure::NotResolved, ::ares_strerror(answer.status)};
    return {};
}

namespace {

// An answer whose length field is not the answer's; for a read, how many registers it holds.
Outcome lengthMismatch(const Pdu& request, size_t length) {
    Outcome o{Failure::Mismatch, "MBAP length"};
    // The length covers the unit, the function, the byte count and the registers.
    if (isRegisterRead(request) && length > 3 && (length - 3) % 2 == 0) {
        o.registersAnswered = static_cast<int>((length - 3) / 2);
        o.registersAsked = getWord(&request.bytes[3]);
    }
    return o;
}

// What the first `have` bytes of an answer whose size is its own (functions 17 and 43/14)
// say of a PDU that the header gives `pduBytes`: not yet anything, that size, or another.
enum class OwnSize { Untold, Agrees, Disagrees };
OwnSize ownSize(const Pdu& request, const uint8_t* pdu, size_t have, size_t pduBytes) {
    const size_t size = answerSizeFromStart(request, pdu, std::min(have, pduBytes));
    if (size == kMoreBytes) return OwnSize::Untold;
    return size == pduBytes ? OwnSize::Agrees : OwnSize::Disagrees;
}

}  // namespace

TcpTransport::TcpTransport(std::string host, int port, uint8_t unit, std::optional<TlsPeer> tls)
    : host_(std::move(host)), service_(std::to_string(port)), unit_(unit), tls_(std::move(tls)) {
    endpoint_ = (tls_ ? "tls:" : "") + posix::joinHostPort(host_, service_);
}

Outcome TcpTransport::failed(Outcome outcome) noexcept {
    if (fd_ && !outcome.unsent) {
        // A reset drops what the send queue still holds: a request given up on never reaches
        // the device later, after a newer one on another connection.
        const linger reset{1, 0};
        (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    // A detail of the session's own outlives it here.
    if (session_ && outcome.detail && outcome.detail != reason_.c_str()) {
        try {
            reason_ = outcome.detail;
            outcome.detail = reason_.c_str();
        } catch (const std::exception&) {
            outcome.detail = nullptr;
        }
    }
    close();
    return outcome;
}

Outcome connectTcp(const std::string& host, const std::string& service, Deadline deadline,
                   posix::UniqueFd& out) {
    std::vector<SocketAddress> addresses;
    if (Outcome o = resolveName(host, service, deadline, addresses); !o.ok()) return o;
    return connectFirst(addresses, deadline, out);
}

Outcome connectFirst(const std::vector<SocketAddress>& addresses, Deadline deadline,
                     posix::UniqueFd& out) {
    Outcome last{Failure::Unreachable, "no address"};
    for (size_t i = 0; i < addresses.size(); ++i) {
        const auto now = Clock::now();
        if (now >= deadline) return {Failure::TimedOut};
        // Each address left gets as much of the time left as the others, so that one that
        // swallows packets leaves time for the next; the last gets all of it.
        const auto share = (deadline - now) / static_cast<long>(addresses.size() - i);
        last = connectOne(addresses[i], now + share, out);
        if (last.ok()) break;
    }
    return last;
}

Outcome TcpTransport::open(Deadline deadline) {
    close();
    receiveTimeout_ = sendTimeout_ = Clock::duration::zero();
    if (tls_ && !tlsClient_) {
        tlsClient_ = loadTlsClient(*tls_, reason_);
        if (!tlsClient_) return {Failure::Security, reason_.c_str(), 0, true};
    }
    if (Outcome o = connectTcp(host_, service_, deadline, fd_); !o.ok() || !tls_) return o;
    if (Outcome o = handshake(deadline); !o.ok()) {
        o.unsent = true;  // no frame goes out before the handshake is done
        return failed(o);
    }
    return {};
}

Outcome TcpTransport::handshake(Deadline deadline) {
    session_ = tlsClient_->session(fd_.get(), tls_->serverName.empty() ? host_ : tls_->serverName,
                                   reason_);
    if (!session_) return {Failure::OutOfMemory};
    return session_->handshake(deadline);
}

Outcome TcpTransport::send(const uint8_t* bytes, size_t size, Deadline deadline) {
    if (session_) return session_->send(bytes, size, deadline);
    const size_t total = size;
    while (size > 0) {
        ssize_t n = ::send(fd_.get(), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return {Failure::Lost, nullptr, errno, size == total};
        const posix::Ready ready = posix::waitReady(fd_.get(), POLLOUT, deadline);
        if (ready == posix::Ready::TimedOut) return {Failure::TimedOut};
        if (ready == posix::Ready::Failed) return {Failure::Lost, nullptr, errno};
    }
    return {};
}

Outcome TcpTransport::receiveSome(uint8_t* into, size_t room, Deadline deadline, size_t& got) {
    if (session_) return session_->receive(into, room, deadline, got);
    while (true) {
        const auto now = Clock::now();
        if (now >= deadline) return {Failure::TimedOut};
        if (!posix::boundSocketTimeout(fd_.get(), SO_RCVTIMEO, receiveTimeout_, now, deadline))
            return {Failure::Lost, nullptr, errno};
        const ssize_t n = ::recv(fd_.get(), into, room, 0);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return {};
        }
        if (n == 0) return {Failure::Lost};
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The receive timeout ran out: bound the next receive by what is left, if anything.
            receiveTimeout_ = Clock::duration::zero();
            continue;
        }
        if (errno != EINTR) return {Failure::Lost, nullptr, errno};
    }
}

Outcome TcpTransport::receiveFrame(uint16_t transaction, const Pdu& request, uint8_t* in,
                                   size_t room, size_t& have, size_t& total, Deadline deadline) {
    const size_t expected = expectedAnswerSize(request);
    bool sizeChecked = false;
    while (total == 0 || have < total) {
        size_t got = 0;
        if (Outcome o = receiveSome(in + have, room - have, deadline, got); !o.ok()) {
            o.silent = have == 0 && o.failure == Failure::TimedOut;
            return o;
        }
        have += got;
        if (total == 0 && have >= kHeaderBytes) {
            // Judged as soon as the header is in, so a wrong frame is not waited for.
            const tcp::Header header = tcp::readHeader(in);
            if (header.transaction != transaction) return {Failure::Mismatch, "transaction id"};
            if (header.protocol != 0) return {Failure::Mismatch, "protocol id"};
            const size_t length = header.length;
            // A length the answer cannot have is not waited for.
            const bool fits = expected != 0
                                  ? length == 1 + expected || length == 1 + kExceptionPduBytes
                                  : length >= 2 && length <= kMaxLengthField;
            if (!fits) return lengthMismatch(request, length);
            if (header.unit != unit_) return {Failure::Mismatch, "unit id"};
            total = 6 + length;
        }
        // An answer whose size is its own says it in its first bytes, within the frame.
        if (expected == 0 && !sizeChecked && total != 0 && have > kHeaderBytes) {
            const OwnSize size =
                ownSize(request, in + kHeaderBytes, have - kHeaderBytes, total - kHeaderBytes);
            if (size == OwnSize::Disagrees) return {Failure::Mismatch, "MBAP length"};
            sizeChecked = size == OwnSize::Agrees;
        }
    }
    if (expected == 0 && !sizeChecked) return {Failure::Mismatch, "MBAP length"};
    if (have > total) return {Failure::Mismatch, "bytes after the answer"};
    return {};
}

void TcpTransport::traceReceived(const Outcome& outcome, const uint8_t* in, size_t have,
                                 size_t total) const {
    if (have == 0) return;
    if (total == 0 || have < total) {
        // A frame judged by its header is what came in the answer's place.
        trace(outcome.failure == Failure::Mismatch ? Trace::Seen::Answer : Trace::Seen::Incomplete,
              in, have);
        return;
    }
    trace(Trace::Seen::Answer, in, total);
    if (have > total) trace(Trace::Seen::Stray, in + total, have - total);
}

Outcome TcpTransport::receive(uint16_t transaction, const Pdu& request, Pdu& answer,
                              Deadline deadline) {
    // Room for more than one frame, so that bytes sent after the answer show up with it.
    uint8_t in[2 * kMaxFrameBytes];
    size_t have = 0;
    size_t total = 0;  // the frame's length, once its header is in
    const Outcome o = receiveFrame(transaction, request, in, sizeof in, have, total, deadline);
    if (trace_) traceReceived(o, in, have, total);
    if (!o.ok()) return o;
    answer.size = total - kHeaderBytes;
    std::copy(in + kHeaderBytes, in + total, answer.bytes.begin());
    return {};
}

Outcome TcpTransport::checkQuiet(Deadline deadline) {
    // Anything readable now was sent while nothing was asked (or is the device closing the
    // connection): the stream cannot be trusted, and nothing is sent on it.
    while (true) {
        if (session_ && session_->pending()) return {Failure::Lost, nullptr, 0, true};
        uint8_t stale[kMaxFrameBytes];
        ssize_t n = ::recv(fd_.get(), stale, 1, MSG_DONTWAIT | MSG_PEEK);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
            return {Failure::Lost, nullptr, errno, true};
        }
        if (!session_) {
            if (n > 0 && trace_) {
                n = ::recv(fd_.get(), stale, sizeof stale, MSG_DONTWAIT);
                if (n > 0) trace(Trace::Seen::Stray, stale, static_cast<size_t>(n));
            }
            return {Failure::Lost, nullptr, 0, true};
        }
        if (n == 0) return {Failure::Lost, nullptr, 0, true};
        // A record of TLS itself (a session ticket) is taken; data is stale.
        size_t got = 0;
        if (Outcome o = session_->takeUnasked(stale, sizeof stale, deadline, got); !o.ok())
            return o;
        if (got > 0) {
            if (trace_) trace(Trace::Seen::Stray, stale, got);
            return {Failure::Lost, nullptr, 0, true};
        }
    }
}

Outcome TcpTransport::exchange(const Pdu& request, Pdu& answer, Deadline deadline) {
    if (!fd_) return {Failure::Lost, nullptr, ENOTCONN};
    if (Outcome o = checkQuiet(deadline); !o.ok()) return failed(o);

    const uint16_t transaction = ++transaction_;
    uint8_t frame[kMaxFrameBytes];
    tcp::writeHeader(frame, transaction, unit_, request.size);
    std::copy(request.bytes.begin(), request.bytes.begin() + request.size, frame + kHeaderBytes);
    if (Outcome o = send(frame, kHeaderBytes + request.size, deadline); !o.ok()) return failed(o);
    if (trace_) trace(Trace::Seen::Request, frame, kHeaderBytes + request.size);
    if (Outcome o = receive(transaction, request, answer, deadline); !o.ok()) return failed(o);
    return {};
}

}  // namespace modbus
