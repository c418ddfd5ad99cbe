#pragma once
// Small blocking-socket helpers for the fake devices that tests run on 127.0.0.1.
#include <cstddef>
#include <cstdint>

namespace testsupport {

// A listening socket on 127.0.0.1 at a port the system chose, stored in `port`. Throws
// std::runtime_error when it cannot be had.
int listenLoopback(int& port);
// A port on 127.0.0.1 where nothing listens (bound once, then closed), for a connection that
// must be refused.
int closedPort();
// A blocking socket connected to 127.0.0.1:port. Throws std::runtime_error when it cannot
// connect.
int connectLoopback(uint16_t port);
// Whether fd has something to read (or was closed) within ms milliseconds.
bool readable(int fd, int ms);
// Sends all n bytes, or stops quietly when the peer has gone: a fake device must not die of
// SIGPIPE when the client under test hangs up on it.
void sendAll(int fd, const uint8_t* data, size_t n);

}  // namespace testsupport
