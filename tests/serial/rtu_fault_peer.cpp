/*
 * Plays a Modbus RTU device on a serial line that answers properly or with one chosen fault. The
 * constructor opens the line and starts a thread on run(), which polls for input, receives a
 * request and hands it to answer(), where it is counted and answered by mode. The serving thread
 * and the test share the register map under mapLock_, and the counters, the stop flag and the
 * pending late read as atomics. The destructor joins the thread before it frees what the thread
 * uses.
 */
#include "tests/serial/rtu_fault_peer.h"

#include <poll.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace serialtest {

uint16_t crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

namespace {

void sendFrame(int fd, std::vector<uint8_t> frame, bool breakCrc) {
    uint16_t crc = crc16(frame.data(), frame.size());
    // Flips the lowest bit of each CRC byte, so the length stays right and only the check fails.
    if (breakCrc) crc ^= 0x0101;
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    (void)!::write(fd, frame.data(), frame.size());
}

// The answer to a read of `count` registers, all zero, from `unit`.
std::vector<uint8_t> readAnswer(int unit, int count) {
    // The byte count is a single byte, so `count` must not exceed 127. Unit 1 and a count of 2
    // give 01 03 04 and four zero bytes.
    std::vector<uint8_t> frame{static_cast<uint8_t>(unit), MODBUS_FC_READ_HOLDING_REGISTERS,
                               static_cast<uint8_t>(2 * count)};
    frame.resize(frame.size() + 2 * static_cast<size_t>(count), 0);
    return frame;
}

}  // namespace

RtuFaultPeer::RtuFaultPeer(const std::string& device, int unit, Mode mode, int registers)
    : unit_(unit), mode_(mode), lateRegisters_(mode == Mode::Late ? 2 : 0) {
    ctx_ = modbus_new_rtu(device.c_str(), 19200, 'E', 8, 1);
    map_ = modbus_mapping_new(0, 0, registers, 0);
    if (!ctx_ || !map_ || modbus_set_slave(ctx_, unit) != 0 || modbus_connect(ctx_) != 0) {
        // A constructor that throws gets no destructor call, so both are freed here.
        if (ctx_) modbus_free(ctx_);
        if (map_) modbus_mapping_free(map_);
        throw std::runtime_error("RtuFaultPeer: cannot open " + device);
    }
    // A request arrives in one piece on a pseudo-terminal; do not wait long for the rest.
    modbus_set_byte_timeout(ctx_, 0, 50000);
    modbus_set_indication_timeout(ctx_, 0, 50000);
    // Started last: run() uses ctx_ and map_ at once, and a throw with thread_ running would end
    // the program.
    thread_ = std::thread([this] { run(); });
}

RtuFaultPeer::~RtuFaultPeer() {
    stop_ = true;
    // run() sees stop_ only after its current poll or answer, so a late answer can hold this up
    // for kLateMs.
    thread_.join();
    modbus_close(ctx_);
    modbus_free(ctx_);
    modbus_mapping_free(map_);
}

uint16_t RtuFaultPeer::registerAt(int index) const {
    std::lock_guard<std::mutex> hold(mapLock_);
    return map_->tab_registers[index];
}

void RtuFaultPeer::inject(const std::vector<uint8_t>& bytes) {
    (void)!::write(modbus_get_socket(ctx_), bytes.data(), bytes.size());
}

void RtuFaultPeer::run() {
    const int fd = modbus_get_socket(ctx_);
    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, mode_ == Mode::Noise ? 2 : 20);
        if (ready > 0 && (p.revents & (POLLHUP | POLLERR))) return;  // the line went away
        if (mode_ == Mode::Noise) {
            if (ready > 0) (void)!::read(fd, request, sizeof request);
            static const uint8_t noise[] = {0x01, 0x03, 0x55, 0xAA, 0x17, 0xFE, 0x00, 0x42};
            (void)!::write(fd, noise, sizeof noise);
            continue;
        }
        if (ready <= 0) continue;
        // Taken before modbus_receive, so that the silence is measured to the request's start, not
        // its end.
        const auto arrived = std::chrono::steady_clock::now();
        int length = modbus_receive(ctx_, request);
        // 3.5 characters of 11 bits at 19200 baud.
        if (mode_ == Mode::BySilence && arrived - answeredAt_ < std::chrono::microseconds(2005)) {
            // The request is already read off the line; counts_ and answeredAt_ stay as they were.
            ++dropped_;
            continue;
        }
        if (length > 0) answer(request, length);
        answeredAt_ = std::chrono::steady_clock::now();
    }
}

void RtuFaultPeer::answer(const uint8_t* request, int length) {
    const int fd = modbus_get_socket(ctx_);
    const uint8_t function = request[1];
    ++counts_[function];
    const int count = (request[4] << 8) | request[5];
    if (mode_ == Mode::Echo || mode_ == Mode::EchoOnly) (void)!::write(fd, request, length);
    if (mode_ != Mode::EchoOnly && function == MODBUS_FC_READ_HOLDING_REGISTERS &&
        count == lateRegisters_.load()) {
        // Cleared before the sleep, so an answerLate() made meanwhile holds for a later read.
        lateRegisters_ = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(kLateMs));
    }
    static const uint8_t zero = 0;
    switch (mode_) {
    case Mode::EchoOnly: return;
    case Mode::Late:
    case Mode::BySilence:
    case Mode::Echo:
    case Mode::ZeroAround:
        if (mode_ == Mode::ZeroAround) (void)!::write(fd, &zero, 1);
        {
            // A write request changes the map inside modbus_reply, so registerAt() has to wait for
            // it.
            std::lock_guard<std::mutex> hold(mapLock_);
            modbus_reply(ctx_, request, length, map_);
        }
        if (mode_ == Mode::ZeroAround) (void)!::write(fd, &zero, 1);
        return;
    case Mode::ShortAcross8:
        if (const int first = (request[2] << 8) | request[3];
            function == MODBUS_FC_READ_HOLDING_REGISTERS && first < 8 && first + count > 8) {
            std::vector<uint8_t> before(request, request + length);
            // A read of 4 from register 6 becomes a read of 2, registers 6 and 7. The copy's CRC
            // no longer fits, but modbus_receive has already checked it and modbus_reply does not.
            before[5] = static_cast<uint8_t>(8 - first);  // the count's low byte
            std::lock_guard<std::mutex> hold(mapLock_);
            modbus_reply(ctx_, before.data(), length, map_);
            return;
        }
        // Reads that stay on one side of register 8 are served below; a mask write is refused in
        // this mode too.
        [[fallthrough]];
    case Mode::NoMaskWrite:
        if (function == MODBUS_FC_MASK_WRITE_REGISTER) {
            modbus_reply_exception(ctx_, request, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
            return;
        }
        [[fallthrough]];
    case Mode::Serve: {
        std::lock_guard<std::mutex> hold(mapLock_);
        modbus_reply(ctx_, request, length, map_);
        return;
    }
    // The zeros are made here and the map is left alone, so a write changes nothing.
    case Mode::WrongUnit: sendFrame(fd, readAnswer(unit_ + 1, count), false); return;
    case Mode::BadCrc: sendFrame(fd, readAnswer(unit_, count), true); return;
    case Mode::Garbage: {
        static const uint8_t junk[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0xFF, 0x13};
        (void)!::write(fd, junk, sizeof junk);
        return;
    }
    // run() never hands on a request in this mode.
    case Mode::Noise: return;
    }
}

}  // namespace serialtest
