// The simulator's request handling on raw bytes. The same byte stream goes two ways:
//   - cut into frames and handed to Device::handle one by one, where every reply is checked
//     against its request and the memory against what the request may change;
//   - written into a connection (a socket pair) that a worker of a second device serves,
// and both must end with the same replies and the same memory. AddressSanitizer sees every
// access to the registers, which are the device's own.
//
// Input: a flags byte (bit 1: the full 65536 registers), two bytes of register count, the
// unit byte, then the stream.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <modbus/modbus.h>

#include "device/core/device.h"
#include "device/serve/worker.h"
#include "modbus/tcp_frame.h"
#include "tests/device/direct_device.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

unsigned word(const uint8_t* p) { return (p[0] << 8) | p[1]; }

using Memory = std::vector<uint16_t>;

// Which registers a request may change, [first, first + count), and for the plain writes the
// values they must then hold.
struct Allowed {
    std::size_t first = 0, count = 0;
    std::vector<uint16_t> values;
    bool masked = false;
    uint16_t andMask = 0, orMask = 0;
    // Coil writes: bits [firstBit, firstBit + bits.size()) of the image take these values.
    bool coils = false;
    std::size_t firstBit = 0;
    std::vector<bool> bits;
};

bool bitOf(const Memory& m, std::size_t bit) { return (m[bit / 16] >> (bit % 16)) & 1; }

Allowed allowedChange(const uint8_t* pdu, std::size_t pduLength) {
    Allowed a;
    switch (pdu[0]) {
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        if (pduLength == 5) a = {word(pdu + 1), 1, {static_cast<uint16_t>(word(pdu + 3))}};
        break;
    case MODBUS_FC_MASK_WRITE_REGISTER:
        if (pduLength == 7) {
            a.first = word(pdu + 1);
            a.count = 1;
            a.masked = true;
            a.andMask = static_cast<uint16_t>(word(pdu + 3));
            a.orMask = static_cast<uint16_t>(word(pdu + 5));
        }
        break;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        if (pduLength >= 6) {
            a.first = word(pdu + 1);
            a.count = word(pdu + 3);
            for (std::size_t i = 0; i < a.count && 6 + 2 * i + 1 < pduLength; ++i)
                a.values.push_back(static_cast<uint16_t>(word(pdu + 6 + 2 * i)));
        }
        break;
    case MODBUS_FC_WRITE_SINGLE_COIL:
        if (pduLength == 5) {
            a.coils = true;
            a.firstBit = word(pdu + 1);
            a.bits = {pdu[3] != 0};
        }
        break;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
        if (pduLength >= 6) {
            a.coils = true;
            a.firstBit = word(pdu + 1);
            const std::size_t count = word(pdu + 3);
            for (std::size_t i = 0; i < count && 6 + i / 8 < pduLength; ++i)
                a.bits.push_back(((pdu[6 + i / 8] >> (i % 8)) & 1) != 0);
        }
        break;
    case MODBUS_FC_WRITE_AND_READ_REGISTERS:
        if (pduLength >= 10) {
            a.first = word(pdu + 5);
            a.count = word(pdu + 7);
            for (std::size_t i = 0; i < a.count && 10 + 2 * i + 1 < pduLength; ++i)
                a.values.push_back(static_cast<uint16_t>(word(pdu + 10 + 2 * i)));
        }
        break;
    default: break;
    }
    return a;
}

// One request and its reply, with the memory before and after.
void checkExchange(const uint8_t* req, std::size_t length, const Bytes& reply, const Memory& before,
                   const Memory& after) {
    const uint8_t* pdu = req + 7;
    const std::size_t pduLength = length - 7;
    const uint8_t function = pdu[0];

    // Every frame that is one by its header gets an answer, framed as Modbus TCP and naming
    // the same transaction, unit and function.
    FUZZ_CHECK(reply.size() >= 9 && reply.size() <= MODBUS_TCP_MAX_ADU_LENGTH);
    FUZZ_CHECK(reply[0] == req[0] && reply[1] == req[1]);
    FUZZ_CHECK(reply[2] == 0 && reply[3] == 0);
    FUZZ_CHECK(word(&reply[4]) == reply.size() - 6);
    FUZZ_CHECK(reply[6] == req[6]);
    // A request whose function code is itself >= 0x80 (no such function exists) is refused
    // with that same code: its exception bit is already set.
    const uint8_t refused = static_cast<uint8_t>(function | 0x80);
    const bool exception = reply[7] == refused;
    FUZZ_CHECK(function < 0x80 || exception);
    FUZZ_CHECK(exception || (reply[7] == function && function < 0x80));
    if (exception) {
        FUZZ_CHECK(reply.size() == 9 && reply[8] >= 1 && reply[8] <= 11);
        FUZZ_CHECK(after == before);  // a refused request changes nothing
        return;
    }

    const Allowed allowed = allowedChange(pdu, pduLength);
    if (allowed.coils) {
        // Only the registers holding the coils change, and in them only the coils' bits.
        FUZZ_CHECK(!allowed.bits.empty());
        const std::size_t firstReg = allowed.firstBit / 16;
        const std::size_t endReg = (allowed.firstBit + allowed.bits.size() - 1) / 16 + 1;
        FUZZ_CHECK(endReg <= after.size());
        FUZZ_CHECK(
            std::equal(after.begin(), after.begin() + static_cast<long>(firstReg), before.begin()));
        FUZZ_CHECK(std::equal(after.begin() + static_cast<long>(endReg), after.end(),
                              before.begin() + static_cast<long>(endReg)));
        for (std::size_t bit = 16 * firstReg; bit < 16 * endReg; ++bit) {
            const bool written =
                bit >= allowed.firstBit && bit < allowed.firstBit + allowed.bits.size();
            FUZZ_CHECK(bitOf(after, bit) ==
                       (written ? allowed.bits[bit - allowed.firstBit] : bitOf(before, bit)));
        }
        return;
    }
    // Outside [first, end) nothing changes.
    const std::size_t first = std::min(allowed.first, after.size());
    const std::size_t end = std::min(allowed.first + allowed.count, after.size());
    FUZZ_CHECK(std::equal(after.begin(), after.begin() + static_cast<long>(first), before.begin()));
    FUZZ_CHECK(std::equal(after.begin() + static_cast<long>(end), after.end(),
                          before.begin() + static_cast<long>(end)));
    if (allowed.masked) {
        const uint16_t old = before[allowed.first];
        FUZZ_CHECK(
            after[allowed.first] ==
            static_cast<uint16_t>((old & allowed.andMask) | (allowed.orMask & ~allowed.andMask)));
    } else if (allowed.count > 0) {
        FUZZ_CHECK(allowed.values.size() == allowed.count);
        for (std::size_t i = 0; i < allowed.count; ++i)
            FUZZ_CHECK(after[allowed.first + i] == allowed.values[i]);
    }

    // What a read answers is the memory as it stands (after the write, for 23).
    // Coils and discrete inputs are bit n mod 16 of register n div 16, the bits past the
    // last one asked for zero.
    if (function == MODBUS_FC_READ_COILS || function == MODBUS_FC_READ_DISCRETE_INPUTS) {
        const std::size_t firstBit = word(pdu + 1), count = word(pdu + 3);
        const std::size_t bytes = (count + 7) / 8;
        FUZZ_CHECK(reply.size() == 9 + bytes && reply[8] == bytes);
        FUZZ_CHECK(firstBit + count <= 16 * after.size());
        for (std::size_t i = 0; i < 8 * bytes; ++i) {
            const bool bit = (reply[9 + i / 8] >> (i % 8)) & 1;
            FUZZ_CHECK(bit == (i < count && bitOf(after, firstBit + i)));
        }
    }
    // Input registers are the holding registers.
    if (function == MODBUS_FC_READ_HOLDING_REGISTERS ||
        function == MODBUS_FC_READ_INPUT_REGISTERS ||
        function == MODBUS_FC_WRITE_AND_READ_REGISTERS) {
        const std::size_t readFirst = word(pdu + 1);
        const std::size_t count = word(pdu + 3);
        FUZZ_CHECK(reply.size() == 9 + 2 * count && reply[8] == 2 * count);
        FUZZ_CHECK(readFirst + count <= after.size());
        for (std::size_t i = 0; i < count; ++i)
            FUZZ_CHECK(word(&reply[9 + 2 * i]) == after[readFirst + i]);
    }
}

void setNonBlocking(int fd) {
    FUZZ_CHECK(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0);
}

void drain(int fd, Bytes& out) {
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        out.insert(out.end(), buf, buf + n);
    }
}

// The stream through a connection as a client would send it; what comes back.
Bytes throughConnection(device::Device& device, const uint8_t* stream, std::size_t size) {
    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    setNonBlocking(fds[0]);
    setNonBlocking(fds[1]);
    Bytes replies;
    {
        device::WorkerShared shared;
        device::Worker worker(device, shared);
        shared.open = 1;
        worker.adopt(fds[0], sockaddr_storage{}, 0, false);  // closes fds[0]
        worker.turn(0);
        FUZZ_CHECK(worker.connections() == 1);
        std::size_t sent = 0;
        if (size == 0) shutdown(fds[1], SHUT_WR);
        // Every turn moves the stream on or ends it; a bound catches a worker that stalls.
        for (int turns = 0; worker.connections() > 0; ++turns) {
            FUZZ_CHECK(turns < 1'000'000);
            if (sent < size) {
                ssize_t n = send(fds[1], stream + sent, size - sent, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<std::size_t>(n);
                if (sent == size) shutdown(fds[1], SHUT_WR);
            }
            worker.turn(0);
            drain(fds[1], replies);
        }
    }
    drain(fds[1], replies);
    close(fds[1]);
    return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const bool fullMemory = (data[0] & 2) != 0;
    const std::size_t registers = fullMemory ? 65536 : 1 + word(data + 1) % 2048;
    const int unit = data[3];
    const uint8_t* stream = data + 4;
    const std::size_t streamSize = size - 4;

    device::Device direct(unit, registers);
    device::Device served(unit, registers);

    Bytes replies;
    std::size_t used = 0;
    Memory memory = devicetest::registersOf(direct);
    for (;;) {
        const long length = modbus::tcp::frameLength(stream + used, streamSize - used);
        if (length <= 0 || streamSize - used < static_cast<std::size_t>(length)) break;
        Bytes reply;
        devicetest::answerFrame(direct, stream + used, static_cast<std::size_t>(length), reply);
        Memory after = devicetest::registersOf(direct);
        checkExchange(stream + used, static_cast<std::size_t>(length), reply, memory, after);
        memory.swap(after);
        replies.insert(replies.end(), reply.begin(), reply.end());
        used += static_cast<std::size_t>(length);
    }

    const Bytes connectionReplies = throughConnection(served, stream, streamSize);
    FUZZ_CHECK(connectionReplies == replies);
    FUZZ_CHECK(devicetest::registersOf(served) == memory);
    return 0;
}
