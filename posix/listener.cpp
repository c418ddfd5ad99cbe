/*
 * Turns a host and port into one listening TCP socket and hands out the clients that connect to
 * it. The constructor does all the setup or throws, so a constructed listener is ready to accept.
 * Its address text and loopback flag come from the bound socket, not from the arguments.
 */
#include "posix/listener.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "posix/host_port.h"

namespace posix {

Listener::Listener(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
        throw ListenError("cannot resolve '" + host + "': " + gai_strerror(rc));
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> found(list, freeaddrinfo);

    std::string lastError = "no address";
    // The first address that can be bound and listened on wins and ends the loop; if none can, the
    // error reports the last failure.
    for (addrinfo* ai = found.get(); ai && !fd_; ai = ai->ai_next) {
        posix::UniqueFd fd(
            socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) {
            lastError = std::strerror(errno);
            continue;
        }
        // A restarted server takes its port back at once, despite connections of its
        // predecessor still in TIME_WAIT. (Not SO_REUSEPORT: a port in use stays refused.)
        int on = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd.get(), SOMAXCONN) != 0) {
            lastError = std::strerror(errno);
            continue;
        }
        fd_ = std::move(fd);
    }
    if (!fd_) throw ListenError("cannot listen on " + host + ":" + service + ": " + lastError);

    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // Asking the socket gives the real port: with port 0 the system picks it only at bind.
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    address_ = formatAddress(bound, length);
    loopback_ = isLoopback(bound);
}

// `length` must hold the size of `peer` on entry; the kernel replaces it with the address's actual
// length.
int Listener::accept(sockaddr_storage& peer, socklen_t& length) const {
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is
    // requested here.
    int fd = accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        int on = 1;  // answers are small and awaited one by one
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

}  // namespace posix
