#include "event_loop.h"

#include <errno.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "connection.h"
#include "listener.h"
#include "server.h"
#include "stop_signals.h"

namespace device {

namespace {
constexpr int acceptsPerRound = 64;  // so a burst of connections does not starve the others
constexpr long acceptPauseNs = 100'000'000;
}  // namespace

void serve(Listener& listener, Server& server, const sigset_t& waitMask) {
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<pollfd> fds;
    bool acceptPaused = false;
    std::size_t firstServed = 0;

    while (!stopRequested()) {
        fds.clear();
        fds.push_back({listener.fd(), static_cast<short>(acceptPaused ? 0 : POLLIN), 0});
        for (auto& c : connections)
            fds.push_back({c->fd(), static_cast<short>(c->wantsToWrite() ? POLLOUT : POLLIN), 0});

        timespec pause{0, acceptPauseNs};
        int ready = ppoll(fds.data(), fds.size(), acceptPaused ? &pause : nullptr, &waitMask);
        acceptPaused = false;
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "zorix-device: poll: %s\n", std::strerror(errno));
            return;
        }

        // Connections first; new ones join the next round. Each round starts one connection
        // further along: a connection served last gets its reply last, its next request then
        // tends to miss the next round, and always the same one would get about half the
        // service of the others.
        const std::size_t count = connections.size();
        std::vector<bool> keep(count, true);
        for (std::size_t k = 0; k < count; ++k) {
            std::size_t i = (firstServed + k) % count;
            short revents = fds[i + 1].revents;
            if (revents & (POLLIN | POLLHUP | POLLERR))
                keep[i] = connections[i]->wantsToWrite() ? connections[i]->onWritable()
                                                         : connections[i]->onReadable(server);
            else if (revents & POLLOUT)
                keep[i] = connections[i]->onWritable();
            if (revents & POLLNVAL) keep[i] = false;
        }
        firstServed = count ? (firstServed + 1) % count : 0;
        std::vector<std::unique_ptr<Connection>> kept;
        kept.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            if (keep[i]) kept.push_back(std::move(connections[i]));
        connections.swap(kept);

        if (fds[0].revents & POLLIN) {
            for (int n = 0; n < acceptsPerRound; ++n) {
                int fd = listener.accept();
                if (fd >= 0) {
                    connections.push_back(std::make_unique<Connection>(fd));
                    continue;
                }
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    acceptPaused = true;  // the listener stays readable: do not spin on it
                break;
            }
        }
    }
}

}  // namespace device
