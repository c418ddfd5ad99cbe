#pragma once
// The other end of the link benchmark on 127.0.0.1: one thread a connection, blocking sockets
// with TCP_NODELAY, reading each Modbus TCP frame by its length header. In echo mode it sends
// each frame back as it came; in device mode it answers it as a device would, over a small
// register memory. Both modes do the same socket work per frame, so the difference between a
// request through the link and an echo round trip is the client's.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

class LoopbackPeer {
public:
    enum class Mode { Echo, Device };
    explicit LoopbackPeer(Mode mode);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    int port() const { return port_; }

private:
    void acceptLoop();
    void serve(int fd);
    // The answer to one request frame, into `out`; its length.
    size_t answer(const uint8_t* request, size_t size, uint8_t* out);

    Mode mode_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<uint16_t> registers_ = std::vector<uint16_t>(1024, 0);
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;
    std::vector<int> connections_;
    std::thread acceptor_;
};

// A blocking client connection to 127.0.0.1:port with TCP_NODELAY; throws when it cannot.
int connectLoopback(int port);
// One echo round trip of `size` bytes on a blocking socket: false when it failed.
bool echoRoundTrip(int fd, const uint8_t* frame, size_t size);

}  // namespace bench
