/*
 * Loads a Modbus TCP server through libmodbus contexts for the request-reply runs and through raw
 * sockets with hand-built frames for the other clients, and reads a process's memory and
 * descriptor use from /proc. A request-reply run connects all its clients first, then releases
 * their threads together and gathers their counts once the threads are joined. The other classes
 * hold their sockets until the object goes, and close those already opened when a connection
 * fails. Idle and non-reading sockets are moved to high descriptor numbers, so where the soft
 * limit is 1024 or lower, raiseDescriptorLimit() has to run before they are created.
 */
#include "bench/load_clients.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
// Also the stride between clients: client i starts i * 8 registers into its range, so no two
// clients of a run touch the same register. It goes into the request frame as a single byte, so it
// has to stay below 256.
constexpr int kRegisters = 8;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// A blocking connection with Nagle off, as Modbus clients have it.
int connectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        throw systemError("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A read of kRegisters holding registers at `first`, unit 1.
void appendReadRequest(std::vector<uint8_t>& out, uint16_t transaction, uint16_t first) {
    // Transaction, protocol 0, length 6 (the bytes that follow the length field), unit 1, function
    // 3, first register, count, with the high byte first: register 2008 goes out as 0x07, 0xD8.
    const uint8_t frame[] = {
        uint8_t(transaction >> 8), uint8_t(transaction), 0, 0,         0, 6, 1, 3,
        uint8_t(first >> 8),       uint8_t(first),       0, kRegisters};
    out.insert(out.end(), frame, frame + sizeof frame);
}

// Moves a descriptor to 1024 or above: libmodbus's client waits with select(), which takes
// no higher one, so the low numbers are kept for the clients being measured.
int movedHigh(int fd) {
    // A failed socket's negative value passes through, so callers need one check for both the
    // socket and the move.
    if (fd < 0 || fd >= 1024) return fd;
    // Takes the lowest free number from 1024 up. It fails when the soft descriptor limit does not
    // reach beyond 1024; the original is closed either way, so the caller never holds two.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 1024);
    close(fd);
    return high;
}

void closeAll(std::vector<int>& fds) {
    for (int fd : fds) close(fd);
    // Emptied so that a second call cannot close numbers that have since been given to other
    // descriptors.
    fds.clear();
}

}  // namespace

double RequestReplyResult::total() const {
    long sum = 0;
    for (long r : requests) sum += r;
    return sum / seconds;
}

double RequestReplyResult::slowest() const {
    // The rate of the client with the fewest requests: counts of 900 and 1000 over 2 seconds give
    // 450 a second.
    return requests.empty() ? 0 : *std::min_element(requests.begin(), requests.end()) / seconds;
}

double RequestReplyResult::percentileUs(double p) const {
    if (latencyUs.empty()) return 0;
    std::vector<double> sorted = latencyUs;
    // The index is rounded down and nothing is interpolated: for p = 99 and 1000 samples, 0.99 *
    // 999 = 989.01 picks element 989 in sorted order. p has to lie between 0 and 100, or the index
    // leaves the vector.
    auto at = static_cast<std::size_t>(p / 100 * double(sorted.size() - 1));
    // Puts only the wanted element in its sorted place, which is cheaper than a full sort. It
    // reorders the vector, hence the copy.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(at), sorted.end());
    return sorted[at];
}

namespace {

// Connects the clients one after another, then runs one thread per client between the go and stop
// flags. Connecting stays outside the measured time, and a failure there is thrown before any
// thread exists.
RequestReplyResult runRequestReply(uint16_t port, int clients, std::chrono::milliseconds duration,
                                   Request request, bool latencies) {
    std::vector<modbus_t*> contexts;
    auto freeAll = [&] {
        for (modbus_t* c : contexts) {
            modbus_close(c);
            modbus_free(c);
        }
    };
    for (int i = 0; i < clients; ++i) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        if (!ctx || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
            // The text is taken before the contexts are freed, because the calls that free them
            // may change errno.
            std::string reason = modbus_strerror(errno);
            // This context is not in the list yet, so freeAll() would miss it.
            if (ctx) modbus_free(ctx);
            freeAll();
            throw std::runtime_error("client " + std::to_string(i + 1) + " of " +
                                     std::to_string(clients) + " cannot connect: " + reason);
        }
        // Five seconds. A client still waiting for a reply when the stop flag is set holds up the
        // join, and so the end of the run, until the reply or this timeout comes.
        modbus_set_response_timeout(ctx, 5, 0);
        contexts.push_back(ctx);
    }
    RequestReplyResult result;
    result.requests.assign(static_cast<std::size_t>(clients), 0);
    // Each thread appends to a vector of its own, so the timed loop needs no lock; the vectors are
    // merged after the join.
    std::vector<std::vector<double>> perClient(static_cast<std::size_t>(clients));
    std::atomic<long> errors{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        // The index is captured by value because the loop variable changes while the threads
        // start.
        threads.emplace_back([&, i] {
            const auto index = static_cast<std::size_t>(i);
            modbus_t* ctx = contexts[index];
            std::vector<double>& mine = perClient[index];
            // Room for 262144 samples up front, so that growing the vector does not disturb the
            // timing before that many.
            if (latencies) mine.reserve(1 << 18);
            uint16_t regs[kRegisters] = {};
            long done = 0;
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            while (!stop.load(std::memory_order_relaxed)) {
                auto start = Clock::now();
                int n;
                if (request == Request::Read) {
                    // Client 2 reads registers 16 to 23.
                    n = modbus_read_registers(ctx, i * kRegisters, kRegisters, regs);
                } else {
                    // Values that change every time: a write of what is there already
                    // costs the file nothing.
                    for (uint16_t& r : regs) r = static_cast<uint16_t>(done + 1);
                    n = modbus_write_registers(ctx, i * kRegisters, kRegisters, regs);
                }
                // A failed call counts as an error only; it adds neither a request nor a latency
                // sample.
                if (n != kRegisters) {
                    ++errors;
                    continue;
                }
                ++done;
                if (latencies)
                    mine.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            // Written once, after the loop, to this client's own element; the main thread reads it
            // only after the join.
            result.requests[index] = done;
        });
    }
    auto start = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(duration);
    stop.store(true);
    for (auto& t : threads) t.join();
    // Taken after the join, so the requests that were finishing when the stop flag was set are
    // covered by the time they are divided by.
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.errors = errors;
    for (auto& l : perClient) result.latencyUs.insert(result.latencyUs.end(), l.begin(), l.end());
    freeAll();
    return result;
}

}  // namespace

// The clients are started from a thread of their own, which ends with them. Started from the
// thread that had started an earlier crowd, a crowd of 128 ran differently: against the
// simulator its 99th percentile came out 1.5 to 3 times as long as a first crowd's, run
// after run, while the thread-per-connection peer's did not move; from a fresh thread (or a
// fresh process) every crowd measured as the first one did. New threads take some of their
// scheduling state from the thread that creates them.
RequestReplyResult requestReply(uint16_t port, int clients, std::chrono::milliseconds duration,
                                Request request, bool latencies) {
    RequestReplyResult result;
    std::exception_ptr failure;
    std::thread starter([&] {
        try {
            result = runRequestReply(port, clients, duration, request, latencies);
        } catch (...) {
            // An exception that left the thread's function would end the program, so it is carried
            // over and thrown again in the caller's thread after the join.
            failure = std::current_exception();
        }
    });
    starter.join();
    if (failure) std::rethrow_exception(failure);
    return result;
}

struct PipeliningClients::State {
    std::atomic<bool> stop{false};
    std::atomic<long> replies{0};
    std::vector<int> fds;
    std::vector<std::thread> threads;
};

PipeliningClients::PipeliningClients(uint16_t port, int clients, int inFlight)
    : state_(std::make_unique<State>()) {
    try {
        // All sockets are opened before the first thread starts, so the vector does not change
        // while the threads read it.
        for (int i = 0; i < clients; ++i) state_->fds.push_back(connectTo(port));
    } catch (...) {
        closeAll(state_->fds);
        throw;
    }
    for (int i = 0; i < clients; ++i) {
        state_->threads.emplace_back([this, i, inFlight] {
            State& s = *state_;
            int fd = s.fds[static_cast<std::size_t>(i)];
            // recv() gives up after 100 ms, so a client whose server has gone quiet still sees the
            // stop flag and the destructor can join it.
            timeval wait{0, 100'000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            const auto first = static_cast<uint16_t>(2000 + i * kRegisters);
            uint16_t transaction = 0;
            std::vector<uint8_t> out;
            auto sendRequests = [&](int count) {
                out.clear();
                for (int k = 0; k < count; ++k) appendReadRequest(out, ++transaction, first);
                // A short send counts as failure, since the rest of a cut frame would be lost; the
                // client's thread then ends.
                return send(fd, out.data(), out.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(out.size());
            };
            if (!sendRequests(inFlight)) return;
            std::vector<uint8_t> in;
            uint8_t buf[65536];
            while (!s.stop.load(std::memory_order_relaxed)) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n <= 0) return;
                in.insert(in.end(), buf, buf + n);
                std::size_t used = 0;
                int complete = 0;
                // Counts whole replies by their length field, as one recv() may bring several or
                // part of one. A reply with 8 registers has length 19 (unit, function, byte count,
                // 16 data bytes), so 25 bytes in all.
                while (in.size() - used >= 6) {
                    std::size_t length = 6 + (std::size_t(in[used + 4]) << 8 | in[used + 5]);
                    if (in.size() - used < length) break;
                    used += length;
                    ++complete;
                }
                // Keeps the start of an incomplete reply for the next recv().
                in.erase(in.begin(), in.begin() + static_cast<long>(used));
                s.replies += complete;
                // One new request for each reply that came, which keeps the number in flight at
                // inFlight.
                if (complete && !sendRequests(complete)) return;
            }
        });
    }
}

PipeliningClients::~PipeliningClients() {
    state_->stop = true;
    // The threads use the sockets until they end, so the join comes before the close.
    for (auto& t : state_->threads) t.join();
    closeAll(state_->fds);
}

long PipeliningClients::replies() const { return state_->replies; }

IdleConnections::IdleConnections(uint16_t port, int count) {
    constexpr int kBatch = 500;
    const sockaddr_in a = loopback(port);
    try {
        // Opens in batches of up to 500, each with its own ten-second deadline: 1200 connections
        // take batches of 500, 500 and 200.
        while (static_cast<int>(fds_.size()) < count) {
            std::vector<pollfd> pending;
            for (int k = 0; k < kBatch && static_cast<int>(fds_.size()) < count; ++k) {
                int fd = movedHigh(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
                if (fd < 0) throw systemError("idle connection " + std::to_string(fds_.size() + 1));
                fds_.push_back(fd);
                if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) continue;
                if (errno != EINPROGRESS) throw systemError("cannot connect an idle connection");
                pending.push_back({fd, POLLOUT, 0});
            }
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            std::size_t open = 0;
            while (open < pending.size()) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) throw std::runtime_error("idle connections do not open");
                if (poll(pending.data(), pending.size(), static_cast<int>(left.count())) < 0 &&
                    errno != EINTR)
                    throw systemError("poll");
                // Counted afresh after each poll(), since the loop below passes over the open ones
                // again.
                open = 0;
                for (pollfd& p : pending) {
                    if (p.revents & (POLLERR | POLLHUP))
                        throw std::runtime_error("an idle connection was refused");
                    // An open socket stays writable and would make each poll() return at once.
                    // With no events asked for, poll() still reports errors and hang-ups on it.
                    if (p.revents & POLLOUT) p.events = 0;
                    if (p.events == 0) ++open;
                }
            }
        }
    } catch (...) {
        closeAll(fds_);
        throw;
    }
}

IdleConnections::~IdleConnections() { closeAll(fds_); }

NonReadingClients::NonReadingClients(uint16_t port, int count, std::chrono::milliseconds duration) {
    try {
        for (int i = 0; i < count; ++i) {
            int fd = movedHigh(connectTo(port));
            if (fd < 0) throw systemError("non-reading client");
            fds_.push_back(fd);
            // Non-blocking, so that send() fails once the socket buffer is full instead of waiting
            // for a server held up by unread replies.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    } catch (...) {
        closeAll(fds_);
        throw;
    }
    std::vector<uint8_t> burst;
    for (uint16_t t = 0; t < 100; ++t) appendReadRequest(burst, t, 3000);
    const auto end = Clock::now() + duration;
    // The sending happens in the constructor, which therefore takes at least `duration`;
    // afterwards the sockets just stay open.
    while (Clock::now() < end) {
        for (int fd : fds_)
            while (send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) > 0) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

NonReadingClients::~NonReadingClients() { closeAll(fds_); }

long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = -1;
            status >> kb;
            return kb;
        }
        // Skips the rest of the line, so that the next word read is again a key.
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

long openDescriptors(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    long count = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    // For the calling process itself, the count includes the descriptor opendir() holds here.
    return count;
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace bench
