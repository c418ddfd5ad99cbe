#pragma once
// The simulator's TCP service: worker threads, each with its own event loop and connections,
// over one device. The calling thread accepts and hands each new connection to the worker
// with the fewest; at the connection limit a new connection replaces the one idle longest.
#include <signal.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "device/serve/connection.h"
#include "device/serve/worker.h"
#include "posix/listener.h"

namespace device {

class Device;
class Observer;

struct ServerOptions {
    unsigned threads = 1;
    std::size_t maxConnections = 1;
    Observer* observer = nullptr;
    // A second listener whose connections are served over TLS, and how; both outlive the
    // server.
    posix::Listener* tlsListener = nullptr;
    const TlsService* tls = nullptr;
};

class Server {
public:
    // Starts the workers. Throws std::runtime_error (or std::system_error from the thread
    // library) when one cannot be set up; the workers
    // already started are stopped and everything opened so far is closed again.
    Server(Device& device, posix::Listener& listener, const ServerOptions& options);
    ~Server();  // stops the workers, closes every connection
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Accepts until SIGINT or SIGTERM arrives (waitMask: see installStopSignals), then stops
    // the workers after their current turn.
    void serve(const sigset_t& waitMask);

private:
    void dispatch(int fd, const sockaddr_storage& peer, socklen_t peerLength,
                  const TlsService* tls);
    // Accepts what `listener` has; false when the descriptors ran out.
    bool acceptAll(posix::Listener& listener, const TlsService* tls);

    posix::Listener& listener_;
    posix::Listener* tlsListener_;
    const TlsService* tls_;
    std::size_t maxConnections_;
    WorkerShared shared_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace device
