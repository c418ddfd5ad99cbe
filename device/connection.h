#pragma once
// One client's TCP connection: its bytes cut into frames for the server, replies queued back.
#include <cstdint>
#include <vector>

namespace device {

class Server;

class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }
    // Replies not yet taken by the client: until they are, its further requests wait in the
    // kernel, so a client that never reads cannot make the server buffer without bound.
    bool wantsToWrite() const { return !output_.empty(); }

    // Reads what has arrived and answers every complete frame. False when the connection is
    // to be dropped: closed by the client (also mid-frame), an error, or bytes that cannot
    // be a Modbus TCP frame.
    bool onReadable(Server& server);
    // Sends queued replies. False when the connection is to be dropped.
    bool onWritable();

private:
    int fd_;
    std::vector<uint8_t> input_;
    std::vector<uint8_t> output_;
};

}  // namespace device
