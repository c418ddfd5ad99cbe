#pragma once
// A serial server on 127.0.0.1 whose device answers the first read late: after the client has
// given up on it and its connection, the server passes that answer on over the next
// connection, ahead of the answer to the request that came on it. It serves reads of holding
// registers only.
#include <cstdint>
#include <thread>
#include <vector>

namespace serialtest {

class LateSerialServer {
public:
    // The first connection is closed `holdMs` after its first request came. Register r holds
    // registers[r], or 0x1000 + r without a list; past the list's end 0.
    explicit LateSerialServer(int holdMs, std::vector<uint16_t> registers = {});
    // Ends when the second connection ends or stays quiet for about 3 s.
    ~LateSerialServer();
    LateSerialServer(const LateSerialServer&) = delete;
    LateSerialServer& operator=(const LateSerialServer&) = delete;

    int port() const { return port_; }

private:
    std::vector<uint8_t> answerTo(const uint8_t* request) const;
    void run();

    int holdMs_;
    std::vector<uint16_t> registers_;
    int port_ = 0;
    int listenFd_;
    std::thread thread_;
};

}  // namespace serialtest
