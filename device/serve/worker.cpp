#include "device/serve/worker.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "device/core/device.h"
#include "device/core/request_log.h"
#include "device/serve/connection.h"
#include "device/serve/observer.h"
#include "posix/host_port.h"

namespace device {

namespace {

long long steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string setupFailure(const char* call) {
    return std::string("cannot set up a worker thread: ") + call + ": " + std::strerror(errno);
}

}  // namespace

Worker::Worker(Device& device, WorkerShared& shared)
    : device_(device), shared_(shared), idlest_(LLONG_MAX) {
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) throw std::runtime_error(setupFailure("epoll_create1"));
    wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up descriptor; connections carry their object
    if (!wake_ || epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0)
        throw std::runtime_error(setupFailure("eventfd"));
    runnable_.reserve(kMaxEvents);
    next_.reserve(kMaxEvents);
    backlog_.reserve(kMaxEvents);
}

Worker::~Worker() {
    stop();
    join();
    while (oldest_) {
        Connection* c = oldest_;
        oldest_ = c->newer;
        delete c;
    }
    for (Connection* c : dead_) delete c;
}

void Worker::start() {
    thread_ = std::thread([this] {
        while (!stopping_.load(std::memory_order_relaxed)) turn(-1);
    });
}

void Worker::stop() {
    // The flag is set before the wake-up, so a thread blocked in epoll_wait without a timeout
    // comes back, finishes that turn and leaves its loop.
    stopping_.store(true);
    const uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
}

void Worker::join() {
    if (thread_.joinable()) thread_.join();
}

void Worker::adopt(int fd, const sockaddr_storage& peer, socklen_t peerLength, bool replaceIdlest,
                   const TlsService* tls) {
    // Counted at once, not when this worker gets to it: a burst of new connections is dealt
    // out by these counts before any worker has taken its share.
    count_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard guard(adoptLock_);
        adoptions_.push_back({posix::UniqueFd(fd), peer, peerLength, replaceIdlest, tls});
    }
    const uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
}

// The read resets the eventfd counter, so several adopt() calls may arrive as one wake-up. It must
// come before the swap: a socket queued after the swap then raises the counter again and gets
// another turn, where a later read would swallow that signal and leave the socket waiting.
void Worker::takeAdoptions() {
    uint64_t ignored;
    (void)!read(wake_.get(), &ignored, sizeof ignored);
    taken_.clear();
    {
        std::lock_guard guard(adoptLock_);
        taken_.swap(adoptions_);
    }
    for (Adoption& a : taken_) {
        if (a.replaceIdlest) replaceIdlest(a);
        add(a);
    }
}

void Worker::add(Adoption& a) {
    Connection* c;
    try {
        // The allocation comes first: when it fails, the descriptor is still a's to close.
        c = new Connection(a.fd.release(), a.peer, a.peerLength, a.tls);
    } catch (const std::bad_alloc&) {
        count_.fetch_sub(1, std::memory_order_relaxed);
        shared_.open.fetch_sub(1);
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = c;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->fd(), &ev) != 0) {
        logLine("cannot watch the connection from " + c->peer() + ": " + std::strerror(errno));
        delete c;
        count_.fetch_sub(1, std::memory_order_relaxed);
        shared_.open.fetch_sub(1);
        return;
    }
    c->lastActive = now_;
    c->older = newest_;
    (newest_ ? newest_->newer : oldest_) = c;
    newest_ = c;
    if (shared_.observer) shared_.observer->opened(*c);
    schedule(c);  // bytes may have come before epoll watched it
}

void Worker::replaceIdlest(const Adoption& incoming) {
    Connection* victim = oldest_;
    if (!victim) return;  // this worker's connections left in the meantime
    const double idle = static_cast<double>(now_ - victim->lastActive) / 1e9;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", idle);
    logLine("at the connection limit: closed the connection from " + victim->peer() +
            ", idle for " + seconds + " s, to serve " +
            posix::formatAddress(incoming.peer, incoming.peerLength));
    drop(victim, "replaced at the connection limit");
}

void Worker::schedule(Connection* c) {
    if (c->scheduled || c->dead) return;
    c->scheduled = true;
    runnable_.push_back(c);
}

// Moves c to the newest end of the idle order. now_ never goes back, so the list stays sorted by
// lastActive and oldest_ is the longest idle without a search.
void Worker::touch(Connection* c) {
    c->lastActive = now_;
    if (c == newest_) return;
    (c->older ? c->older->newer : oldest_) = c->newer;
    c->newer->older = c->older;
    c->older = newest_;
    c->newer = nullptr;
    newest_->newer = c;
    newest_ = c;
}

// Takes c out of the idle order and both counts at once, but leaves the object and its socket in
// place until scheduleNextTurn(). The dead flag makes the later steps of the turn, and a second
// drop, pass over it.
void Worker::drop(Connection* c, const char* why) {
    if (c->dead) return;
    c->dead = true;
    (c->older ? c->older->newer : oldest_) = c->newer;
    (c->newer ? c->newer->older : newest_) = c->older;
    if (shared_.observer) shared_.observer->closed(*c, why);
    count_.fetch_sub(1, std::memory_order_relaxed);
    shared_.open.fetch_sub(1);
    dead_.push_back(c);  // freed at the end of the turn: the run lists may still name it
}

// One commit covers the whole list up to its largest ticket: batches with tickets 5, 9 and 0 need
// only commit(9), and if all are 0 there is no commit. Refusals must be put into the queued
// replies before the flush loop, or a client would be told of success for a write the device
// refused.
void Worker::release(const std::vector<Connection*>& list) {
    uint64_t needed = 0;
    for (Connection* c : list)
        if (!c->dead && c->batchTicket() > needed) needed = c->batchTicket();
    if (needed != 0 && !device_.commit(needed))
        for (Connection* c : list)
            if (!c->dead) c->refuseBatch(device_);
    for (Connection* c : list)
        if (!c->dead && c->hasOutput() && c->mayWrite && !c->flush()) drop(c, "send failed");
}

void Worker::turn(int timeoutMs) {
    // Carried-over connections have work that no event will announce, so while there are any the
    // wait is 0.
    if (!takeEvents(runnable_.empty() ? timeoutMs : 0)) return;
    serveOneEach();
    // The replies go out together once every request of the turn is read (and is durable):
    // a reply wakes its client, which could otherwise take the core while this worker's
    // other connections still wait to be read.
    release(runnable_);
    if (!backlog_.empty()) {
        // The first batch has been released, so each connection starts a new one here. With one
        // request already answered in this turn, up to 7 more make the quantum of 8.
        for (Connection* c : backlog_) {
            if (c->dead) continue;
            c->beginBatch();
            c->serve(device_, kBacklogQuantum - 1, shared_.observer);
        }
        release(backlog_);
    }
    scheduleNextTurn();
}

bool Worker::takeEvents(int timeoutMs) {
    const int n = epoll_wait(epoll_.get(), events_, kMaxEvents, timeoutMs);
    if (n < 0 && errno != EINTR) {
        logLine(std::string("epoll_wait: ") + std::strerror(errno));
        return false;
    }
    now_ = steadyNow();
    for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Connection*>(events_[i].data.ptr);
        if (!c) {
            takeAdoptions();
            continue;
        }
        const uint32_t ev = events_[i].events;
        if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->mayRead = true;
        // A TLS handshake that waited for room to write goes on as a read does.
        if ((ev & EPOLLOUT) && c->handshakeWantsWrite()) c->mayRead = true;
        if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->hungUp = true;
        if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c->mayWrite = true;
        schedule(c);
    }
    return true;
}

void Worker::serveOneEach() {
    backlog_.clear();
    for (Connection* c : runnable_) {
        if (c->dead) continue;
        c->beginBatch();
        if (c->outputFull() && c->mayWrite && !c->flush()) {
            drop(c, "send failed");
            continue;
        }
        if (c->mayRead && !c->outputFull() && !c->hasFrame()) {
            const Connection::Received r = c->receive();
            if (r == Connection::Received::closed) {
                drop(c, c->tlsFailure().empty() ? "closed by the peer" : c->tlsFailure().c_str());
                continue;
            }
            if (r == Connection::Received::data) touch(c);
        }
        c->serve(device_, 1, shared_.observer);
        if (!c->lost() && !c->outputFull() && c->hasFrame()) backlog_.push_back(c);
    }
}

void Worker::scheduleNextTurn() {
    next_.clear();
    for (Connection* c : runnable_) {
        c->scheduled = false;
        if (c->dead) continue;
        if (c->lost()) {
            // The stream cannot be followed past a bad header; the replies before it have
            // gone out as far as the socket took them.
            drop(c, "malformed frame");
        } else if (c->runnable()) {
            c->scheduled = true;
            next_.push_back(c);
        }
    }
    // next_ is left with the old list, including pointers to the connections freed below; it is
    // cleared before it is used again.
    runnable_.swap(next_);
    for (Connection* c : dead_) delete c;
    dead_.clear();
    // Published once a turn for dispatch() on the accepting thread. LLONG_MAX makes a worker
    // without connections lose the comparison to one that has some.
    idlest_.store(oldest_ ? oldest_->lastActive : LLONG_MAX, std::memory_order_relaxed);
}

}  // namespace device
