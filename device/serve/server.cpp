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
    : listener_(listener), maxConnections_(options.maxConnections) {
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

void Server::dispatch(int fd, const sockaddr_storage& peer, socklen_t peerLength) {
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
    if (!target) target = workers_.front().get();
    target->adopt(fd, peer, peerLength, atLimit);
}

void Server::serve(const sigset_t& waitMask) {
    bool acceptPaused = false;
    while (!posix::stopRequested()) {
        pollfd fd{listener_.fd(), static_cast<short>(acceptPaused ? 0 : POLLIN), 0};
        timespec pause{0, kAcceptPauseNs};
        const int ready = ppoll(&fd, 1, acceptPaused ? &pause : nullptr, &waitMask);
        acceptPaused = false;
        if (ready < 0) {
            if (errno == EINTR) continue;
            logLine(std::string("poll: ") + std::strerror(errno));
            break;
        }
        if (!(fd.revents & POLLIN)) continue;
        for (int n = 0; n < kAcceptsPerRound; ++n) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int client = listener_.accept(peer, length);
            if (client >= 0) {
                dispatch(client, peer, length);
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                acceptPaused = true;  // the listener stays readable: do not spin on it
            break;
        }
    }
    for (auto& w : workers_) w->stop();
    for (auto& w : workers_) w->join();
}

}  // namespace device
