/*
 * Accepts TCP clients on the calling thread and deals them out to worker threads, which do all
 * reading, handshaking and replying. Each round of serve() polls the plain and the optional TLS
 * listener, acceptAll() drains a bounded number of clients, and dispatch() picks a worker from the
 * counts and idle times the workers publish. The shared open count, raised here and lowered by the
 * workers as connections end, decides when a newcomer must replace another.
 */
#include "device/serve/server.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "device/core/request_log.h"
#include "posix/listener.h"
#include "posix/process.h"

namespace device {

namespace {
constexpr int kAcceptsPerRound = 64;  // then look at the stop flag again
constexpr long kAcceptPauseNs = 100'000'000;
}  // namespace

Server::Server(Device& device, posix::Listener& listener, const ServerOptions& options)
    : listener_(listener),
      tlsListener_(options.tlsListener),
      tls_(options.tls),
      maxConnections_(options.maxConnections) {
    shared_.observer = options.observer;
    workers_.reserve(options.threads);
    // A worker that fails to start leaves the vector's destructor to stop the others.
    for (unsigned i = 0; i < options.threads; ++i)
        workers_.push_back(std::make_unique<Worker>(device, shared_));
    for (auto& w : workers_) w->start();
}

Server::~Server() {
    for (auto& w : workers_) w->stop();
    workers_.clear();
}

void Server::dispatch(int fd, const sockaddr_storage& peer, socklen_t peerLength,
                      const TlsService* tls) {
    // fetch_add returns the count before this client: with a limit of 2, the third client reads 2
    // and is at the limit. The count then stays at 3 until a worker drops the idlest connection.
    const bool atLimit = shared_.open.fetch_add(1) >= maxConnections_;
    Worker* target = nullptr;
    for (auto& w : workers_) {
        if (atLimit) {
            // The worker whose idlest connection has been idle longest makes room.
            if (w->connections() > 0 && (!target || w->idlestSince() < target->idlestSince()))
                target = w.get();
        } else if (!target || w->connections() < target->connections()) {
            target = w.get();
        }
    }
    // At the limit, yet every worker's count was zero when looked at: the first takes the client,
    // and replaces nothing if it has no connection.
    if (!target) target = workers_.front().get();
    target->adopt(fd, peer, peerLength, atLimit, tls);
}

bool Server::acceptAll(posix::Listener& listener, const TlsService* tls) {
    for (int n = 0; n < kAcceptsPerRound; ++n) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int client = listener.accept(peer, length);
        if (client >= 0) {
            // The handshake, if any, is the worker's: nothing here waits on a client.
            dispatch(client, peer, length, tls);
            continue;
        }
        // The listener stays readable: do not spin on it.
        return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
    }
    // Clients left over keep the listener readable, so the next poll returns at once.
    return true;
}

void Server::serve(const sigset_t& waitMask) {
    bool acceptPaused = false;
    while (!posix::stopRequested()) {
        const short events = acceptPaused ? 0 : POLLIN;
        // poll skips a negative descriptor and leaves its revents 0, so a null tlsListener_ is
        // never dereferenced below.
        pollfd fds[2] = {{listener_.fd(), events, 0},
                         {tlsListener_ ? tlsListener_->fd() : -1, events, 0}};
        timespec pause{0, kAcceptPauseNs};
        const int ready = ppoll(fds, 2, acceptPaused ? &pause : nullptr, &waitMask);
        acceptPaused = false;
        if (ready < 0) {
            if (errno == EINTR) continue;
            logLine(std::string("poll: ") + std::strerror(errno));
            break;
        }
        if ((fds[0].revents & POLLIN) && !acceptAll(listener_, nullptr)) acceptPaused = true;
        if ((fds[1].revents & POLLIN) && !acceptAll(*tlsListener_, tls_)) acceptPaused = true;
    }
    // All are told to stop before any is joined, so their last turns overlap.
    for (auto& w : workers_) w->stop();
    for (auto& w : workers_) w->join();
}

}  // namespace device
