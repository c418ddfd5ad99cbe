#pragma once
// A Modbus TCP device in the test process (plain sockets, one thread a connection) that serves
// a small register memory correctly, or answers with a chosen fault from a chosen request on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace faultstest {

enum class Fault {
    None,                    // a correct answer
    WrongTransaction,        // the answer carries another transaction identifier
    WrongFunction,           // the answer is for another function of the same shape
    ShortFrame,              // header and function code only, then nothing
    ByteCountBeyondFrame,    // a read answer whose byte count exceeds the data that follows
    CountBeyondRequest,      // more registers than asked, in a well-formed frame
    ExceptionForOtherFunction,  // an exception answer to a function that was not requested
    Garbage,                 // bytes that are not Modbus at all
    CloseMidFrame,           // part of the header, then the connection is closed
    Silent,                  // reads the request, never answers
    Slow,                    // a correct answer after `delay`
};
const char* faultName(Fault fault);

class HostileDevice {
public:
    static constexpr int kRegisters = 1024;

    // Requests numbered from 1 over the device's life; those from `faultFrom` on get the fault,
    // the earlier ones a correct answer.
    explicit HostileDevice(Fault fault, int faultFrom = 1,
                           std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    ~HostileDevice();
    HostileDevice(const HostileDevice&) = delete;
    HostileDevice& operator=(const HostileDevice&) = delete;

    int port() const { return port_; }
    int requests() const { return requests_.load(); }
    void setFault(Fault fault) { fault_ = fault; }

    // The memory as the little-endian byte image the link maps index group 0x4020 onto.
    std::vector<uint8_t> bytes(int offset, int length) const;
    void setBytes(int offset, const std::vector<uint8_t>& data);

private:
    void acceptLoop();
    void serve(int fd);
    std::vector<uint8_t> answer(const std::vector<uint8_t>& request);
    void respond(int fd, const std::vector<uint8_t>& request, std::vector<uint8_t> reply,
                 bool& closeNow);

    std::atomic<Fault> fault_;
    int faultFrom_;
    std::chrono::milliseconds delay_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex memoryMutex_;
    std::vector<uint16_t> registers_ = std::vector<uint16_t>(kRegisters, 0);
    std::mutex threadsMutex_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace faultstest
