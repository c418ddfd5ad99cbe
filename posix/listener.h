#pragma once
// A listening TCP socket on HOST:PORT.
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "posix/unique_fd.h"

namespace posix {

class ListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Listener {
public:
    // Binds host:port (port 0: a free port chosen by the system). Throws ListenError.
    Listener(const std::string& host, uint16_t port);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd() const { return fd_.get(); }
    // The bound address as HOST:PORT ([ADDRESS]:PORT for IPv6), with the real port.
    const std::string& address() const { return address_; }
    // Whether only this machine can reach it (see isLoopback).
    bool loopback() const { return loopback_; }
    // A new non-blocking client socket and its peer's address, or -1 when none is waiting
    // (errno tells why).
    int accept(sockaddr_storage& peer, socklen_t& length) const;

private:
    posix::UniqueFd fd_;
    std::string address_;
    bool loopback_ = true;
};

}  // namespace posix
