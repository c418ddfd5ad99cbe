#pragma once
// One worker thread's event loop: an epoll set over its own connections, served in turns.
//
// A turn: take what epoll reports (waiting only when no connection has work left), then
//   1. every connection with work reads once and has one request answered;
//   2. the device makes the writes of step 1 durable (Device::commit), and their replies go out;
//   3. connections with more requests already buffered (pipelining clients) get up to
//      `kBacklogQuantum - 1` more answered, made durable and sent the same way.
// A client that waits on a single request therefore never waits behind another client's
// pipelined backlog, and no connection gets more than a small fixed share of a turn.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "posix/unique_fd.h"

namespace device {

class Connection;
class Device;
class Observer;
struct TlsService;

// What the workers of one server share: the count of open connections (for the cap) and the log.
struct WorkerShared {
    std::atomic<std::size_t> open{0};
    Observer* observer = nullptr;
};

class Worker {
public:
    static constexpr int kBacklogQuantum = 8;

    // Sets up the epoll set and the wake-up descriptor; throws std::runtime_error naming the
    // call and the reason (nothing is left open then). The thread starts with start().
    Worker(Device& device, WorkerShared& shared);
    ~Worker();  // stops and joins the thread, closes every connection
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void start();
    void stop();  // thread-safe; the current turn is finished first
    void join();

    // Thread-safe: hands a new client socket to this worker (which closes it from then on).
    // replaceIdlest: close this worker's connection idle longest first, and log it. With
    // `tls` (which outlives the worker) the connection is served over TLS.
    void adopt(int fd, const sockaddr_storage& peer, socklen_t peerLength, bool replaceIdlest,
               const TlsService* tls = nullptr);

    // Connections of this worker, those handed to it and not yet taken included, and the last
    // activity (steady clock, ns) of the one idle longest (a large value when there is none); both
    // read from other threads.
    std::size_t connections() const { return count_.load(std::memory_order_relaxed); }
    long long idlestSince() const { return idlest_.load(std::memory_order_relaxed); }

    // One turn, waiting at most timeoutMs (-1: until something happens) when nothing is
    // pending. The loop of start() is this, repeated; tests drive it directly.
    void turn(int timeoutMs);

private:
    struct Adoption {
        posix::UniqueFd fd;
        sockaddr_storage peer;
        socklen_t peerLength;
        bool replaceIdlest;
        const TlsService* tls;
    };

    // The steps of a turn (see the top of this file).
    // False when the wait itself failed: the turn ends there.
    bool takeEvents(int timeoutMs);
    void serveOneEach();
    void scheduleNextTurn();
    void takeAdoptions();
    void add(Adoption& a);
    void schedule(Connection* c);
    void touch(Connection* c);
    void drop(Connection* c, const char* why);
    void replaceIdlest(const Adoption& incoming);
    // Has the device make the connections' batches durable, refuses what it could not, and
    // sends.
    void release(const std::vector<Connection*>& list);

    Device& device_;
    WorkerShared& shared_;
    posix::UniqueFd epoll_;
    posix::UniqueFd wake_;  // eventfd: adoptions waiting, or stop
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    std::mutex adoptLock_;
    std::vector<Adoption> adoptions_;  // guarded by adoptLock_
    std::vector<Adoption> taken_;      // this thread's copy, reused

    std::atomic<std::size_t> count_{0};
    std::atomic<long long> idlest_;
    Connection* oldest_ = nullptr;  // the idle order: oldest_ is the connection idle longest
    Connection* newest_ = nullptr;
    long long now_ = 0;

    std::vector<Connection*> runnable_, next_, backlog_, dead_;
    static constexpr int kMaxEvents = 256;
    epoll_event events_[kMaxEvents];
};

}  // namespace device
