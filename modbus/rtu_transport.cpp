#include "modbus/rtu_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "modbus/rtu_frame.h"
#include "modbus/serial_port.h"
#include "modbus/tcp_transport.h"
#include "modbus/words.h"
#include "posix/host_port.h"
#include "posix/unique_fd.h"
#include "posix/wait.h"

namespace modbus {
namespace {

// Writes all of `bytes` to a non-blocking line, or a socket, by `deadline`.
Outcome writeAll(int fd, bool socket, const uint8_t* bytes, size_t size, Deadline deadline) {
    while (size > 0) {
        const ssize_t w = socket ? ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT)
                                 : ::write(fd, bytes, size);
        if (w > 0) {
            bytes += w;
            size -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return {Failure::Lost, nullptr, w == 0 ? EIO : errno};
        const posix::Ready ready = posix::waitReady(fd, POLLOUT, deadline);
        if (ready == posix::Ready::TimedOut) return {Failure::TimedOut};
        if (ready == posix::Ready::Failed) return {Failure::Lost, nullptr, errno};
    }
    return {};
}

// Reads what a line has without waiting: the count (0: nothing), or -1 with errno. A line set
// up for reads that never wait reads 0 bytes when it has none; its hang-up shows in poll.
ssize_t readLine(int fd, uint8_t* into, size_t room) {
    while (true) {
        const ssize_t n = ::read(fd, into, room);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

Outcome lostWith(int error) { return {Failure::Lost, nullptr, error == 0 ? ECONNRESET : error}; }

// Waits until the line has bytes, or `deadline`; a hang-up or error of the line is Lost.
Outcome waitLine(int fd, Deadline deadline) {
    while (true) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return {Failure::TimedOut};
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                          static_cast<long>(ns % 1'000'000'000)};
        pollfd p{fd, POLLIN, 0};
        const int n = ::ppoll(&p, 1, &ts, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lostWith(errno);
        if (n == 0) continue;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return lostWith(EIO);
        return {};
    }
}

// A serial line opened and set up through libmodbus (serial_port.h), its bytes read and
// written here.
class LineStream final : public RtuStream {
public:
    LineStream(const SerialLine& line, uint8_t unit)
        : port_(line, unit),
          character_(rtu::characterTime(line.baud, bitsPerCharacter(line))),
          gap_(rtu::frameGap(line.baud, bitsPerCharacter(line))) {}

    Outcome open(Deadline) override {
        // Opening a line does not wait for anything on it.
        PortError e = port_.open();
        lastByte_ = Clock::now();  // a frame of someone else's may be on its way
        if (e.ok()) return {};
        if (e.error == ENOMEM) return {Failure::OutOfMemory};
        return {Failure::Unreachable, e.detail, e.error};
    }
    void close() noexcept override { port_.close(); }
    bool isOpen() const noexcept override { return port_.isOpen(); }

    Outcome quiet(Deadline deadline, std::vector<uint8_t>* dropped) override {
        const int fd = this->fd();
        while (true) {
            uint8_t stale[256];
            const ssize_t n = readLine(fd, stale, sizeof stale);
            if (n < 0) return lostWith(errno);
            if (n > 0) {
                lastByte_ = Clock::now();
                if (dropped) dropped->insert(dropped->end(), stale, stale + n);
                continue;
            }
            const Clock::time_point due = lastByte_ + gap_;
            if (Clock::now() >= due) return {};
            if (due > deadline) return {Failure::TimedOut};
            // Sleeps until shortly before the end, then reads until it (rtu::kWakeEarly).
            const Outcome o = waitLine(fd, due - rtu::kWakeEarly);
            if (!o.ok() && o.failure != Failure::TimedOut) return o;
        }
    }

    std::chrono::nanoseconds silence() const override { return Clock::now() - lastByte_; }

    Outcome send(const uint8_t* bytes, size_t size, Deadline deadline) override {
        Outcome o = writeAll(fd(), false, bytes, size, deadline);
        // The line is busy until the frame's last character is out.
        lastByte_ = Clock::now() + character_ * static_cast<int>(size);
        return o;
    }

    Outcome receive(uint8_t* into, size_t room, size_t& got, size_t awaited,
                    Deadline deadline) override {
        if (awaited > 1) {
            // The rest of the frame cannot be here before its characters have passed: one
            // wake-up for them rather than one a character. Bytes an adapter held back may
            // be here sooner; the wait then costs at most that adapter's delay.
            const auto ready = lastByte_ + character_ * static_cast<int>(awaited) - rtu::kWakeEarly;
            std::this_thread::sleep_until(std::min(ready, deadline));
        }
        while (true) {
            const ssize_t n = readLine(fd(), into, room);
            if (n < 0) return lostWith(errno);
            if (n > 0) {
                got = static_cast<size_t>(n);
                lastByte_ = Clock::now();
                return {};
            }
            if (Outcome o = waitLine(fd(), deadline); !o.ok()) return o;
        }
    }

private:
    int fd() const { return modbus_get_socket(port_.context()); }

    SerialPort port_;
    std::chrono::nanoseconds character_;
    std::chrono::nanoseconds gap_;
    Clock::time_point lastByte_{};  // when the line was last busy
};

// A TCP connection to a serial server.
class ServerStream final : public RtuStream {
public:
    ServerStream(std::string host, int port)
        : host_(std::move(host)), service_(std::to_string(port)) {}

    Outcome open(Deadline deadline) override {
        close();
        posix::UniqueFd fd;
        Outcome o = connectTcp(host_, service_, deadline, fd);
        if (o.ok()) fd_ = std::move(fd);
        return o;
    }
    void close() noexcept override { fd_.reset(); }
    bool isOpen() const noexcept override { return static_cast<bool>(fd_); }

    Outcome quiet(Deadline, std::vector<uint8_t>* dropped) override {
        uint8_t stale[256];
        while (true) {
            const ssize_t n = ::recv(fd_.get(), stale, sizeof stale, MSG_DONTWAIT);
            if (n > 0) {
                if (dropped) dropped->insert(dropped->end(), stale, stale + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
            return lostWith(n == 0 ? 0 : errno);
        }
    }

    Outcome send(const uint8_t* bytes, size_t size, Deadline deadline) override {
        return writeAll(fd_.get(), true, bytes, size, deadline);
    }

    Outcome receive(uint8_t* into, size_t room, size_t& got, size_t, Deadline deadline) override {
        while (true) {
            const ssize_t n = ::recv(fd_.get(), into, room, MSG_DONTWAIT);
            if (n > 0) {
                got = static_cast<size_t>(n);
                return {};
            }
            if (n == 0) return lostWith(0);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return lostWith(errno);
            const posix::Ready ready = posix::waitReady(fd_.get(), POLLIN, deadline);
            if (ready == posix::Ready::TimedOut) return {Failure::TimedOut};
            if (ready == posix::Ready::Failed) return lostWith(errno);
        }
    }

private:
    std::string host_;
    std::string service_;
    posix::UniqueFd fd_;
};

}  // namespace

RtuTransport::RtuTransport(const SerialLine& line, uint8_t unit)
    : stream_(std::make_unique<LineStream>(line, unit)),
      session_(unit),
      endpoint_("rtu:" + line.device) {}

RtuTransport::RtuTransport(const std::string& host, int port, uint8_t unit)
    : stream_(std::make_unique<ServerStream>(host, port)),
      session_(unit),
      endpoint_("rtu-tcp:" + posix::joinHostPort(host, std::to_string(port))) {}

Outcome RtuTransport::open(Deadline deadline) {
    Outcome o = stream_->open(deadline);
    session_.opened();
    return o;
}

Outcome RtuTransport::failed(Outcome outcome) noexcept {
    // Only a line or connection that went away is closed: a late answer is the session's.
    if (outcome.failure == Failure::Lost) close();
    return outcome;
}

void RtuTransport::setTrace(std::shared_ptr<const Trace> trace) {
    trace_ = std::move(trace);
    session_.setTrace(trace_.get(), &endpoint_);
}

Outcome RtuTransport::once(const Pdu& request, Pdu& answer, Deadline deadline) {
    std::vector<uint8_t> dropped;
    Outcome quiet = stream_->quiet(deadline, trace_ ? &dropped : nullptr);
    if (!dropped.empty())
        trace_->frame(endpoint_, Trace::Framing::Rtu, Trace::Seen::Stray, dropped.data(),
                      dropped.size());
    if (!quiet.ok()) {
        quiet.unsent = true;
        return failed(quiet);
    }
    uint8_t frame[rtu::kMaxFrameBytes];
    const size_t size = session_.start(request, frame);
    const std::chrono::nanoseconds silence = trace_ ? stream_->silence() : Trace::kNoSilence;
    if (Outcome o = stream_->send(frame, size, deadline); !o.ok()) {
        session_.unanswered();
        return failed(o);
    }
    if (trace_)
        trace_->frame(endpoint_, Trace::Framing::Rtu, Trace::Seen::Request, frame, size, silence);
    while (true) {
        uint8_t in[2 * rtu::kMaxFrameBytes];
        size_t got = 0;
        Outcome o = stream_->receive(in, sizeof in, got, session_.awaited(), deadline);
        if (!o.ok()) {
            session_.unanswered();
            if (o.failure == Failure::TimedOut && session_.whyNoAnswer())
                return {Failure::Mismatch, session_.whyNoAnswer()};
            return failed(o);
        }
        switch (session_.take(in, got, answer)) {
        case RtuSession::Step::Answer: return {};
        case RtuSession::Step::Mismatch: {
            session_.unanswered();
            Outcome mismatch{Failure::Mismatch, session_.mismatch()};
            if (session_.registersAnswered() >= 0) {
                mismatch.registersAnswered = session_.registersAnswered();
                mismatch.registersAsked = getWord(&request.bytes[3]);
            }
            return mismatch;
        }
        case RtuSession::Step::More: break;
        }
    }
}

Outcome RtuTransport::exchange(const Pdu& request, Pdu& answer, Deadline deadline) {
    if (!stream_->isOpen()) return {Failure::Lost, nullptr, ENOTCONN, true};
    // Getting in step takes nothing of the request's own time: where it did, a device whose
    // answer fits the timeout once but not twice would never be in step again. It may add at
    // most the time the request had, so the exchange ends within twice that.
    const Deadline latest = deadline + (deadline - Clock::now());
    // At most two reads: the one after opening may leave one whose answer is still due.
    for (int i = 0; i < 2; ++i) {
        const std::optional<Pdu> first = session_.ahead(request);
        if (!first) break;
        const Clock::time_point started = Clock::now();
        Pdu ignored;
        if (Outcome o = once(*first, ignored, deadline); !o.ok()) {
            o.unsent = true;  // the request itself never left
            return o;
        }
        deadline = std::min(deadline + (Clock::now() - started), latest);
    }
    return once(request, answer, deadline);
}

}  // namespace modbus
