#pragma once
// A Modbus TCP device in the test process (plain sockets, one thread a connection) that serves
// a register memory correctly, or answers its own wrong way from a chosen request on. What it
// does wrong is its mode; each mode is one value below and one row in fault_modes.cpp.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

enum class FaultMode {
    Correct,                    // a correct answer
    Silent,                     // reads the request, never answers
    Late,                       // a correct answer after `delay`
    Trickle,                    // a correct answer, one byte every `delay`
    HalfFrame,                  // the first half of the correct answer, then nothing
    ShortFrame,                 // header and function code only, then nothing
    WrongTransaction,           // the answer carries another transaction identifier
    WrongFunction,              // the answer is for another function of the same shape
    ByteCountBeyondFrame,       // a read answer whose byte count exceeds the data that follows
    CountBeyondRequest,         // more registers than asked, in a well-formed frame
    ExceptionForOtherFunction,  // an exception answer to a function that was not requested
    Garbage,                    // bytes that are not Modbus at all
    CloseMidFrame,              // part of the header, then the connection is closed
    NoMaskWrite,                // refuses the mask write (function 22) as an illegal function
    WrongUnit,                  // the answer carries another unit id
    ProtocolIdOne,              // the answer's protocol id is 1
    LongMbapLength,             // the answer's MBAP length says 200 bytes follow; fewer do
    EchoOtherAddress,           // a write's confirmation echoes another register address
    EchoOtherValue,             // a write's confirmation echoes another count, value or mask
    FallbackEchoOtherValue,     // NoMaskWrite, and functions 6 and 16 confirm another value
    ForgedAfterAnswer,          // the correct answer and, in the same send, a forged answer
                                // to the next request (its transaction id, other data)
    ForgedLater,                // the correct answer; after `delay` a forged one as above
    ExceptionZero,              // an exception answer with code 0
    AppliesThenHangsUp,         // applies the request, then closes the connection unanswered
    Deaf,                       // reads the request and neither applies nor answers it
    // Dialects of real devices, each met by a route option:
    AtMost29Registers,   // exception 3 for a request of more than 29 registers (max-registers=)
    Only32Registers,     // exception 2 for a register from 32 on (max-registers=, size=)
    IgnoresMaskWrite,    // no answer to function 22 (mask-write=off)
    MultipleWritesOnly,  // exception 1 for functions 6 and 22 (mask-write=off)
    SingleWritesOnly,    // exception 1 for functions 15, 16 and 22 (write=single mask-write=off)
    NeedsConnectPause,   // no answer to a request within `delay` of connecting (connect-pause=)
    NeedsPause,          // no answer to a request within `delay` of its last answer (pause=)
    BusyEveryOther,      // exception 6 to every other request (asked again by the link)
    HangsUpAfterEach,    // a connection's second request is read and the connection closed
                         // (reconnect=each)
    WholeByteCoils,      // function 15 writes every coil of the bytes it carries, the ones
                         // after the count too (function 5 for a lone coil)
    KeepsOldValues,      // confirms every write as if taken, and keeps the memory as it was
    DeviceIdOtherCode,   // answers 43/14 with the objects of another read device id code
    // Memory in two blocks, registers 0..7 and from 8 on, as some devices keep it:
    ExceptionAcross8,  // exception 2 for a read of registers on both sides of 8
    ShortAcross8,      // a read of registers on both sides of 8 answered with those before 8
    // A gateway:
    NoDeviceBehind,  // exception 10 to every request, every unit: a gateway with nothing
                     // behind it
};
// The mode's name, for test names and failure output.
const char* faultName(FaultMode mode);

class FaultDevice {
public:
    static constexpr int kRegisters = 1024;

    // Requests are numbered from 1 over the device's life; those from `faultFrom` on get the
    // mode's answer, the earlier ones a correct one. `delay` paces Late and Trickle, and is the
    // pause NeedsConnectPause and NeedsPause want.
    explicit FaultDevice(FaultMode mode, int faultFrom = 1,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(100));
    ~FaultDevice();
    FaultDevice(const FaultDevice&) = delete;
    FaultDevice& operator=(const FaultDevice&) = delete;

    int port() const { return port_; }
    void setMode(FaultMode mode) { mode_ = mode; }

    // Requests seen, all of them or those of one function code.
    int requests() const { return requests_.load(); }
    int requests(int function) const { return byFunction_[function & 0xFF].load(); }
    // Bytes received from all clients so far.
    size_t bytesReceived() const { return received_.load(); }
    // Every request received so far, whole (MBAP header first), in the order they came.
    std::vector<std::vector<uint8_t>> frames() const;

    // The memory as the little-endian byte image the link maps index group 0x4020 onto. Input
    // register n is holding register n; coil n and discrete input n are bit n mod 8 of byte
    // n div 8 of the image.
    std::vector<uint8_t> bytes(int offset, int length) const;
    void setBytes(int offset, const std::vector<uint8_t>& data);

    // The correct answer to a whole request, applying it to the memory; and an exception
    // answer to it, which leaves the memory alone. For the modes' table.
    std::vector<uint8_t> answer(const std::vector<uint8_t>& request);
    static std::vector<uint8_t> exception(const std::vector<uint8_t>& request, uint8_t code);
    bool stopping() const { return stop_.load(); }

private:
    void acceptLoop();
    void serve(int fd);

    std::atomic<FaultMode> mode_;
    const int faultFrom_;
    const std::chrono::milliseconds delay_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> byFunction_[256] = {};
    std::atomic<size_t> received_{0};
    mutable std::mutex framesMutex_;
    std::vector<std::vector<uint8_t>> frames_;
    mutable std::mutex memoryMutex_;
    std::vector<uint16_t> registers_ = std::vector<uint16_t>(kRegisters, 0);
    std::mutex threadsMutex_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace testsupport
