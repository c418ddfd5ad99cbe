// Coils, discrete inputs and input registers as views of the one memory, and device
// identification: the answers in process, their refusals, a write that the disk refuses, and
// mbpoll's view of every table over TCP and over a serial line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/core/device.h"
#include "device/core/memory_file.h"
#include "modbus/rtu_frame.h"
#include "tests/device/direct_device.h"
#include "tests/device/faulty_disk.h"
#include "tests/device/modbus_client.h"
#include "tests/support/device_memory.h"
#include "tests/support/device_process.h"
#include "tests/support/pty_pair.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The answer PDU to a request PDU.
Bytes ask(device::Device& device, const Bytes& pdu) {
    // Sized for the largest PDU, so any answer fits; the result is cut to the length the device
    // returned, which lets tests compare whole answers.
    uint8_t out[device::Device::kMaxPduLength];
    const std::size_t n = device.handlePduAndCommit(pdu.data(), pdu.size(), out);
    return Bytes(out, out + n);
}

std::vector<uint16_t> registers(device::Device& device, std::size_t first, std::size_t count) {
    return devicetest::registersOf(device, first, count);
}

// Registers 0 and 1 hold 0x1234 and 0x8001: image bytes 34 12 01 80.
std::unique_ptr<device::Device> sample(std::size_t registerCount = 8) {
    // Needs at least two registers for the write below. The default of 8 gives 128 coils, numbers
    // 0 to 127, which the refusal cases rely on.
    auto d = std::make_unique<device::Device>(1, registerCount);
    // Function 16 with start 0, quantity 2 and byte count 4; values travel high byte first. A
    // failure is recorded without leaving the function, since it has to return the device.
    EXPECT_EQ(ask(*d, {0x10, 0, 0, 0, 2, 4, 0x12, 0x34, 0x80, 0x01}), (Bytes{0x10, 0, 0, 0, 2}));
    return d;
}

TEST(Tables, ReadsOfEveryTableShowTheSameMemory) {
    auto d = sample();
    struct Case {
        const char* what;
        Bytes request, answer;
    };
    // In the last case coils 15, 16 and 17 are bit 15 of 0x1234 (0) and bits 0 and 1 of 0x8001 (1
    // and 0). The first coil goes into the lowest bit, which gives 0x02.
    const Case cases[] = {
        {"input registers are the holding registers",
         {0x04, 0, 0, 0, 2},
         {0x04, 4, 0x12, 0x34, 0x80, 0x01}},
        {"coil n is bit n mod 8 of byte n div 8",
         {0x01, 0, 0, 0, 32},
         {0x01, 4, 0x34, 0x12, 0x01, 0x80}},
        {"discrete inputs are the coils", {0x02, 0, 0, 0, 32}, {0x02, 4, 0x34, 0x12, 0x01, 0x80}},
        // Coils 4..15: 0x1234 >> 4, the unused bits of the last byte zero.
        {"a read from the middle of a byte", {0x01, 0, 4, 0, 12}, {0x01, 2, 0x23, 0x01}},
        {"a read across registers", {0x02, 0, 15, 0, 3}, {0x02, 1, 0x02}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(*d, c.request), c.answer);
    }
}

TEST(Tables, CoilWritesChangeTheirBitsAndNothingElse) {
    struct Case {
        const char* what;
        Bytes request;
        uint16_t reg0, reg1;
    };
    // Coil 17 is bit 1 of register 1, so 0x8001 becomes 0x8003. For coils 12 to 19, the low half
    // of 0xA5 replaces the top digit of 0x1234 and the high half the bottom digit of 0x8001.
    // Writing coils 0 to 10 sets eleven bits and keeps 0x1000 of register 0, giving 0x17FF.
    const Case cases[] = {
        {"one coil on", {0x05, 0, 17, 0xFF, 0x00}, 0x1234, 0x8003},
        {"one coil off", {0x05, 0, 2, 0x00, 0x00}, 0x1230, 0x8001},
        {"an unchanged coil", {0x05, 0, 0, 0x00, 0x00}, 0x1234, 0x8001},
        // Coils 12..19 from 0xA5: bits 1 0 1 0 0 1 0 1, across the two registers.
        {"coils across registers", {0x0F, 0, 12, 0, 8, 1, 0xA5}, 0x5234, 0x800A},
        // Coils 0..10 from 0xFF 0x03: the unused bits of the last byte are ignored.
        {"coils ending inside a byte", {0x0F, 0, 0, 0, 11, 2, 0xFF, 0xFF}, 0x17FF, 0x8001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = sample();
        // Both functions answer with the first five bytes of the request: for 5 that is the whole
        // request, for 15 the function, start address and quantity.
        const Bytes echo(c.request.begin(), c.request.begin() + 5);
        EXPECT_EQ(ask(*d, c.request), echo);
        // The third register was never written, so a nonzero value there would show a write
        // running past its coils.
        EXPECT_EQ(registers(*d, 0, 3), (std::vector<uint16_t>{c.reg0, c.reg1, 0}));
    }
}

// A write of `count` coils from 0, all on.
Bytes writeCoils(int count) {
    // Rounds up to whole bytes: 1968 coils need 246 bytes, 1969 need 247.
    const auto bytes = static_cast<uint8_t>((count + 7) / 8);
    // The quantity is split high byte first, the cast dropping the upper bits: 1969 is 0x07B1,
    // sent as 0x07 0xB1.
    Bytes pdu{0x0F, 0, 0, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), bytes};
    pdu.resize(pdu.size() + bytes, 0xFF);
    return pdu;
}

// Quantities first (exception 3), then addresses (exception 2), as for the registers; a
// refused request changes nothing.
TEST(Tables, RefusalsNameTheFaultAndChangeNothing) {
    struct Case {
        const char* what;
        std::size_t registerCount;
        Bytes request;
        uint8_t exception;
    };
    // Several cases sit one past a limit: 0x07D1 is 2001 coils where a read carries 2000, and 126
    // registers where it carries 125. Nine coils need two bytes, not one. With 65536 registers the
    // memory does not run out at coil 0xFFFF, but the 16-bit coil address does, so two coils from
    // there are refused as well.
    const Case cases[] = {
        {"no coils", 8, {0x01, 0, 0, 0, 0}, 3},
        {"more coils than a read carries", 4096, {0x01, 0, 0, 0x07, 0xD1}, 3},
        {"a coil past the memory", 8, {0x01, 0, 127, 0, 2}, 2},
        {"discrete inputs past the memory", 8, {0x02, 0, 128, 0, 1}, 2},
        {"past the last address", 65536, {0x02, 0xFF, 0xFF, 0, 2}, 2},
        {"input registers past the memory", 8, {0x04, 0, 7, 0, 2}, 2},
        {"more input registers than a read carries", 200, {0x04, 0, 0, 0, 126}, 3},
        {"a coil value other than on or off", 8, {0x05, 0, 0, 0x12, 0x34}, 3},
        {"a single coil past the memory", 8, {0x05, 0, 128, 0xFF, 0}, 2},
        {"more coils than a write carries", 4096, writeCoils(1969), 3},
        {"a byte count that is not the quantity's", 8, {0x0F, 0, 0, 0, 9, 1, 0xFF}, 3},
        {"coils written past the memory", 8, {0x0F, 0, 121, 0, 8, 1, 0xFF}, 2},
        {"a request longer than its function", 8, {0x01, 0, 0, 0, 1, 0}, 3},
        {"a request cut short", 8, {0x05, 0, 0, 0xFF}, 3},
        {"a function not served", 8, {0x08, 0, 0, 0, 0}, 1},
        {"another encapsulated interface", 8, {0x2B, 0x0D, 0, 0}, 1},
        {"no identification code", 8, {0x2B, 0x0E, 0, 0}, 3},
        {"an identification code beyond 4", 8, {0x2B, 0x0E, 5, 0}, 3},
        {"one object that is not there", 8, {0x2B, 0x0E, 4, 3}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new device for each case, so a request that did change something cannot affect the
        // cases after it.
        auto d = sample(c.registerCount);
        const auto before = devicetest::registersOf(*d);
        // A refusal is two bytes, the function with bit 7 set and the exception code: function 5
        // refused for its address gives 0x85 0x02.
        EXPECT_EQ(ask(*d, c.request),
                  (Bytes{static_cast<uint8_t>(c.request[0] | 0x80), c.exception}));
        EXPECT_EQ(devicetest::registersOf(*d), before);
    }
}

// Coil addresses are 16 bits wide, so in this memory they reach just the first 4096 registers:
// coil 65535 is bit 15 of register 4095.
TEST(Tables, TheLastCoilOfTheLargestMemoryIsServed) {
    auto d = sample(65536);
    EXPECT_EQ(ask(*d, {0x05, 0xFF, 0xFF, 0xFF, 0x00}), (Bytes{0x05, 0xFF, 0xFF, 0xFF, 0x00}));
    // Reads the last eight coils, 0xFFF8 to 0xFFFF. The one set above is the last of them and so
    // the top bit of the byte.
    EXPECT_EQ(ask(*d, {0x01, 0xFF, 0xF8, 0, 8}), (Bytes{0x01, 1, 0x80}));
    EXPECT_EQ(registers(*d, 4095, 1), std::vector<uint16_t>{0x8000});
    EXPECT_EQ(ask(*d, writeCoils(1968)), (Bytes{0x0F, 0, 0, 0x07, 0xB0}));
    // 1968 coils are exactly 123 registers, 0 to 122. Register 123 must still be zero.
    EXPECT_EQ(registers(*d, 122, 2), (std::vector<uint16_t>{0xFFFF, 0}));
}

Bytes object(uint8_t id, const std::string& text) {
    // One object on the wire is its id, a length byte and the text without a terminator. The
    // length is a single byte, so the text may not exceed 255 characters.
    Bytes b(2 + text.size());
    b[0] = id;
    b[1] = static_cast<uint8_t>(text.size());
    std::memcpy(b.data() + 2, text.data(), text.size());
    return b;
}

// The answer's header: function, MEI type, code, conformity (basic, stream and single
// objects), no more to follow, no next object, the number of objects.
Bytes identification(uint8_t code, const std::vector<Bytes>& objects) {
    Bytes b{0x2B, 0x0E, code, 0x81, 0, 0, static_cast<uint8_t>(objects.size())};
    for (const Bytes& o : objects) b.insert(b.end(), o.begin(), o.end());
    return b;
}

TEST(Tables, DeviceIdentificationGivesTheBasicObjects) {
    auto d = sample();
    // The expected revision comes from the build's own version macro, so a new version needs no
    // change here.
    const Bytes vendor = object(0, "zorix"), product = object(1, "zorix-device"),
                revision = object(2, ZORIX_VERSION);
    struct Case {
        const char* what;
        Bytes request, answer;
    };
    // A stream request starts at the object named and runs to the last one. Code 2 gets the same
    // three objects as code 1, with its own code repeated in the answer; code 4 gets the one
    // object it names.
    const Case cases[] = {
        {"the stream from the start",
         {0x2B, 0x0E, 1, 0},
         identification(1, {vendor, product, revision})},
        {"the stream from an object", {0x2B, 0x0E, 1, 2}, identification(1, {revision})},
        {"a stream from an object not there starts over",
         {0x2B, 0x0E, 1, 0x80},
         identification(1, {vendor, product, revision})},
        {"the regular level answered at the basic one",
         {0x2B, 0x0E, 2, 0},
         identification(2, {vendor, product, revision})},
        {"one object", {0x2B, 0x0E, 4, 1}, identification(4, {product})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(*d, c.request), c.answer);
    }
}

// A reader of coils that span two registers sees a write of them whole or not at all.
TEST(Tables, ACoilWriteAcrossRegistersIsSeenWhole) {
    // Both threads call the same device directly, with no server or connection between them that
    // could put the requests in order.
    device::Device d(1, 8);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            // Coils 8 to 23 are the high byte of register 0 and the low byte of register 1. Both
            // get the same value, so two different bytes in one read mean a write seen half done.
            const uint8_t v = i % 2 ? 0xFF : 0x00;
            ask(d, {0x0F, 0, 8, 0, 16, 2, v, v});
        }
        done = true;
    });
    int torn = 0;
    while (!done) {
        const Bytes a = ask(d, {0x01, 0, 8, 0, 16});
        // The expected answer is function, byte count and two data bytes. The size is checked
        // first because an exception answer has just two bytes and no a[3].
        if (a.size() == 4 && a[2] != a[3]) ++torn;
    }
    // The writer uses `d` and `done` by reference, so it has to end before they go out of scope.
    writer.join();
    EXPECT_EQ(torn, 0);
}

// The disk refuses the flush: the coil write is answered with exception 4 and neither the
// memory nor the file keeps it.
TEST(Tables, ACoilWriteTheDiskRefusesIsNotKept) {
    devicetest::TempDir dir;
    const std::string path = dir.file("memory.bin");
    devicetest::writeFile(path, Bytes(16, 0));
    // Declared before the device, so it is destroyed after it; the device's memory file works
    // through this disk.
    devicetest::FaultyDisk disk;
    device::Device d(1, 8, std::make_unique<device::MemoryFile>(path, 16, disk));
    // The first request sets coil 3. The second sets coils 6 to 9, which lie in two bytes of the
    // file, so undoing it has to restore both.
    for (const Bytes& request : {Bytes{0x05, 0, 3, 0xFF, 0}, Bytes{0x0F, 0, 6, 0, 4, 1, 0x0F}}) {
        // Set again for each request. It is set after the device was built and still takes effect,
        // so the device works on this very object and not on a copy.
        disk.failingFlushes = 1;
        EXPECT_EQ(ask(d, request), (Bytes{static_cast<uint8_t>(request[0] | 0x80), 4}));
        EXPECT_EQ(devicetest::registersOf(d), std::vector<uint16_t>(8, 0));
        // The file is read back separately from the memory: a change left in just one of the two
        // would be noticed.
        EXPECT_EQ(devicetest::readFile(path), Bytes(16, 0));
    }
    // With no failure set, the next write succeeds, so the refusals did not leave the device
    // unable to write. Coil 9 is bit 1 of byte 1, hence 0x02 below. The file holding nothing else
    // shows that the refused coils did not come back with this flush.
    EXPECT_EQ(ask(d, {0x05, 0, 9, 0xFF, 0}), (Bytes{0x05, 0, 9, 0xFF, 0}));
    Bytes kept(16, 0);
    kept[1] = 0x02;
    EXPECT_EQ(devicetest::readFile(path), kept);
}

// mbpoll, a client nobody here wrote, reads and writes every table, over TCP and over a
// serial line, and sees the memory the registers show.
TEST(Tables, MbpollUsesEveryTableOverTcpAndTheLine) {
    // The device opens one end of the pair and mbpoll the other, which stands in for a serial
    // cable.
    testsupport::PtyPair pair;
    testsupport::DeviceProcess device({"--rtu", pair.b(), "--size", "64"});
    testsupport::DeviceMemory memory(device.port());
    const std::vector<std::string> tcp{
        "/usr/bin/mbpoll", "-m", "tcp", "-p", std::to_string(device.port()), "-a", "1", "-q"};
    const std::vector<std::string> rtu{
        "/usr/bin/mbpoll", "-m", "rtu", "-b", "19200", "-P", "even", "-a", "1", "-q"};
    for (bool overTcp : {true, false}) {
        SCOPED_TRACE(overTcp ? "TCP" : "RTU");
        // mbpoll takes its options, then the host or the serial device, then the values. With
        // values it writes, without them it reads. The exit status is checked here for each call,
        // so callers look at the output alone.
        auto command = [&](std::vector<std::string> options, std::vector<std::string> values) {
            std::vector<std::string> argv = overTcp ? tcp : rtu;
            argv.insert(argv.end(), options.begin(), options.end());
            argv.push_back(overTcp ? "127.0.0.1" : pair.a());
            argv.insert(argv.end(), values.begin(), values.end());
            auto result = testsupport::runCommand(argv);
            EXPECT_EQ(result.status, 0) << result.out << result.err;
            return result.out;
        };
        // Put back at the start of each pass, because the write at the end changes byte 2 and the
        // second pass would otherwise start from 0x0B.
        memory.put(0, {0x34, 0x12, 0x01, 0x80});
        // mbpoll counts from 1: reference 3 is coil 2.
        EXPECT_NE(command({"-t", "0", "-r", "3", "-c", "4", "-1"}, {})
                      .find("[3]: \t1\n[4]: \t0\n[5]: \t1\n[6]: \t1\n"),
                  std::string::npos);
        // References 16 and 17 are coils 15 and 16: bit 15 of 0x1234 is 0 and bit 0 of 0x8001 is
        // 1, so the read crosses from one register into the next.
        EXPECT_NE(
            command({"-t", "1", "-r", "16", "-c", "2", "-1"}, {}).find("[16]: \t0\n[17]: \t1\n"),
            std::string::npos);
        EXPECT_NE(command({"-t", "3:hex", "-r", "1", "-c", "2", "-1"}, {})
                      .find("[1]: \t0x1234\n[2]: \t0x8001\n"),
                  std::string::npos);
        EXPECT_NE(command({"-t", "0", "-r", "18"}, {"1", "0", "1"}).find("Written 3 references."),
                  std::string::npos);
        // References 18 to 20 are coils 17 to 19, bits 1 to 3 of register 1. Writing 1, 0, 1 turns
        // 0x8001 into 0x800B, stored low byte first as 0B 80.
        EXPECT_EQ(testsupport::hex(memory.bytes(0, 4)), "34 12 0B 80");
    }
}

// Identification over the serial line: the same answer, framed for the line.
TEST(Tables, DeviceIdentificationOverTheLine) {
    testsupport::PtyPair pair;
    testsupport::DeviceProcess device({"--rtu", pair.b(), "--unit", "7"});
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    const int fd = ::open(pair.a().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Raw mode is needed because a terminal by default waits for a line end, echoes input and
    // translates some characters, which would spoil binary frames.
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    // Appends the CRC of the unit and PDU low byte first, the reverse of the byte order inside the
    // PDU.
    auto framed = [](Bytes frame) {
        const uint16_t crc = modbus::rtu::crc16(frame.data(), frame.size());
        frame.push_back(static_cast<uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<uint8_t>(crc >> 8));
        return frame;
    };
    const Bytes request = framed({7, 0x2B, 0x0E, 4, 1});
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    Bytes answer;
    pollfd p{fd, POLLIN, 0};
    // A read may return part of the frame, so pieces are collected until the line has been silent
    // for 300 ms. With no answer at all the loop ends the same way and the comparison below fails.
    while (::poll(&p, 1, 300) > 0) {
        uint8_t buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.insert(answer.end(), buf, buf + n);
    }
    ::close(fd);
    // On the line the frame is unit, PDU and CRC, without the transaction, protocol and length
    // fields used over TCP.
    Bytes expected{7};
    const Bytes pdu = identification(4, {object(1, "zorix-device")});
    expected.insert(expected.end(), pdu.begin(), pdu.end());
    EXPECT_EQ(testsupport::hex(answer), testsupport::hex(framed(expected)));
}

}  // namespace
