#include "modbus/tcp_transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "modbus/tcp_frame.h"
#include "posix/host_port.h"
#include "posix/wait.h"

namespace modbus {
namespace {

using tcp::kHeaderBytes;
using tcp::kMaxFrameBytes;
using tcp::kMaxLengthField;

// How far past the deadline a receive may be allowed to run before its timeout is set anew;
// the kernel rounds the timeout up to its clock tick besides.
constexpr auto kReceiveSlack = std::chrono::milliseconds(1);

// A look-up in flight. Its request and the strings it points to are the resolver's until it
// has finished, so one given up on is kept until then.
struct Lookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};

    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    Lookup(std::string h, std::string s) : host(std::move(h)), service(std::move(s)) {
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        request.ar_name = host.c_str();
        request.ar_service = service.c_str();
        request.ar_request = &hints;
    }
    ~Lookup() {
        if (request.ar_result) ::freeaddrinfo(request.ar_result);
    }
};

// Keeps a look-up given up on until it has finished, and frees those that have. The list is
// never destroyed: the resolver may still write into a look-up while the program ends.
void abandon(std::unique_ptr<Lookup> lookup) {
    static std::mutex mutex;
    static auto* const abandoned = new std::vector<std::unique_ptr<Lookup>>();
    std::lock_guard lock(mutex);
    std::erase_if(*abandoned,
                  [](const auto& l) { return ::gai_error(&l->request) != EAI_INPROGRESS; });
    abandoned->push_back(std::move(lookup));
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
    auto lookup = std::make_unique<Lookup>(host, service);
    gaicb* list[] = {&lookup->request};
    const gaicb* const waiting[] = {&lookup->request};
    sigevent none{};
    none.sigev_notify = SIGEV_NONE;
    int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &none);
    if (rc == EAI_MEMORY) return {Failure::OutOfMemory};
    if (rc != 0) return {Failure::NotResolved, ::gai_strerror(rc)};
    while ((rc = ::gai_error(&lookup->request)) == EAI_INPROGRESS) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            abandon(std::move(lookup));
            return {Failure::TimedOut};
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(ns / 1000000000),
                            static_cast<long>(ns % 1000000000)};
        ::gai_suspend(waiting, 1, &wait);  // until it has finished, the time is up, or a signal
    }
    if (rc == EAI_MEMORY) return {Failure::OutOfMemory};
    if (rc != 0) return {Failure::NotResolved, ::gai_strerror(rc)};
    out.clear();
    for (const addrinfo* a = lookup->request.ar_result; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        out.push_back(address);
    }
    return {};
}

TcpTransport::TcpTransport(std::string host, int port, uint8_t unit, Resolver resolve)
    : host_(std::move(host)),
      service_(std::to_string(port)),
      resolve_(std::move(resolve)),
      unit_(unit) {
    endpoint_ = posix::joinHostPort(host_, service_);
}

Outcome TcpTransport::failed(Outcome outcome) noexcept {
    close();
    return outcome;
}

Outcome connectTcp(const std::string& host, const std::string& service, Deadline deadline,
                   posix::UniqueFd& out, const Resolver& resolve) {
    std::vector<SocketAddress> addresses;
    if (Outcome o = resolve(host, service, deadline, addresses); !o.ok()) return o;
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
    receiveTimeout_ = Clock::duration::zero();
    return connectTcp(host_, service_, deadline, fd_, resolve_);
}

Outcome TcpTransport::send(const uint8_t* bytes, size_t size, Deadline deadline) {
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

bool TcpTransport::boundReceive(Clock::time_point now, Deadline deadline) {
    if (receiveTimeout_ > Clock::duration::zero() &&
        now + receiveTimeout_ <= deadline + kReceiveSlack)
        return true;
    // At least a microsecond: zero would mean no timeout at all.
    const auto left = std::max<long long>(
        1, std::chrono::ceil<std::chrono::microseconds>(deadline - now).count());
    timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    receiveTimeout_ = std::chrono::microseconds(left);
    return true;
}

Outcome TcpTransport::receiveSome(uint8_t* into, size_t room, Deadline deadline, size_t& got) {
    while (true) {
        const auto now = Clock::now();
        if (now >= deadline) return {Failure::TimedOut};
        if (!boundReceive(now, deadline)) return {Failure::Lost, nullptr, errno};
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

Outcome TcpTransport::receive(uint16_t transaction, const Pdu& request, Pdu& answer,
                              Deadline deadline) {
    const size_t expected = expectedAnswerSize(request);
    // Room for more than one frame, so that bytes sent after the answer show up with it.
    uint8_t in[2 * kMaxFrameBytes];
    size_t have = 0;
    size_t total = 0;  // the frame's length, once its header is in
    bool sizeChecked = false;
    while (total == 0 || have < total) {
        size_t got = 0;
        if (Outcome o = receiveSome(in + have, sizeof in - have, deadline, got); !o.ok()) return o;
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
            if (!fits) return {Failure::Mismatch, "MBAP length"};
            if (header.unit != unit_) return {Failure::Mismatch, "unit id"};
            total = 6 + length;
        }
        // An answer whose size is its own says it in its first two bytes.
        if (expected == 0 && !sizeChecked && have >= kHeaderBytes + 2) {
            const size_t size = answerSizeFromStart(request, in[7], in[8]);
            if (size == 0 || total != kHeaderBytes + size)
                return {Failure::Mismatch, "MBAP length"};
            sizeChecked = true;
        }
    }
    if (have > total) return {Failure::Mismatch, "bytes after the answer"};
    answer.size = total - kHeaderBytes;
    std::copy(in + kHeaderBytes, in + total, answer.bytes.begin());
    return {};
}

Outcome TcpTransport::exchange(const Pdu& request, Pdu& answer, Deadline deadline) {
    if (!fd_) return {Failure::Lost, nullptr, ENOTCONN};
    // Anything readable now was sent while nothing was asked (or is the device closing the
    // connection): the stream cannot be trusted, and nothing is sent on it.
    uint8_t stale;
    ssize_t n = ::recv(fd_.get(), &stale, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n >= 0) return failed({Failure::Lost, nullptr, 0, true});
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return failed({Failure::Lost, nullptr, errno, true});

    const uint16_t transaction = ++transaction_;
    uint8_t frame[kMaxFrameBytes];
    tcp::writeHeader(frame, transaction, unit_, request.size);
    std::copy(request.bytes.begin(), request.bytes.begin() + request.size, frame + kHeaderBytes);
    if (Outcome o = send(frame, kHeaderBytes + request.size, deadline); !o.ok()) return failed(o);
    if (Outcome o = receive(transaction, request, answer, deadline); !o.ok()) return failed(o);
    return {};
}

}  // namespace modbus
