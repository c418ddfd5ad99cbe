#pragma once
// A device at the far end of a test's serial line that answers its own way: libmodbus's RTU
// server over a register map where it answers properly, hand-made frames where it must not.
#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace serialtest {

// Modbus's CRC-16 of an RTU frame, sent low byte first.
uint16_t crc16(const uint8_t* data, size_t length);

class RtuFaultPeer {
public:
    enum class Mode {
        Serve,        // answers as a device should
        NoMaskWrite,  // answers function 22 with "illegal function", the rest as it should
        WrongUnit,    // answers a read for another unit (a well-formed frame, CRC right)
        BadCrc,       // answers a read with its frame's CRC broken
        Garbage,      // answers every request with bytes that are no frame
        Noise,        // sends bytes all the time, whatever it is asked
        Late,         // answers its first read of two registers kLateMs late, the rest as it should
        BySilence,    // drops a request that begins sooner than 3.5 characters after its answer
        Echo,         // hears itself and the master, as two-wire adapters do, and answers
        EchoOnly,     // a line with nobody on it whose adapter echoes what is sent
        ZeroAround,   // a zero byte before and after each answer (the line turning around)
        ShortAcross8,  // answers a read that reaches past register 7 with the registers up to 7
    };
    static constexpr int kLateMs = 600;
    // Opens `device` (throws std::runtime_error when it cannot) and serves it on a thread until
    // the line goes away or the peer is destroyed.
    RtuFaultPeer(const std::string& device, int unit, Mode mode, int registers = 200);
    ~RtuFaultPeer();
    RtuFaultPeer(const RtuFaultPeer&) = delete;
    RtuFaultPeer& operator=(const RtuFaultPeer&) = delete;

    // Requests received, by function code.
    int requests(int function) const { return counts_[function & 0xFF].load(); }
    // A holding register of its map, as its last answer left it.
    uint16_t registerAt(int index) const;
    // Requests dropped for want of silence before them (BySilence).
    int dropped() const { return dropped_.load(); }
    // Sends `bytes` now, asked or not.
    void inject(const std::vector<uint8_t>& bytes);
    // Answers its next read of `registers` registers kLateMs late, whatever its mode.
    void answerLate(int registers) { lateRegisters_ = registers; }

private:
    void run();
    void answer(const uint8_t* request, int length);

    int unit_;
    Mode mode_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    mutable std::mutex mapLock_;  // over map_'s registers
    std::atomic<bool> stop_{false};
    std::atomic<int> counts_[256] = {};
    std::atomic<int> dropped_{0};
    std::atomic<int> lateRegisters_{0};  // 0: none is answered late
    std::chrono::steady_clock::time_point answeredAt_{};
    std::thread thread_;
};

}  // namespace serialtest
