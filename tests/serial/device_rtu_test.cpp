// The simulator on a serial line: `zorix-device --rtu` answering mbpoll -m rtu and raw frames,
// its memory seen over TCP at the same time, and its refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/serial/rtu_fault_peer.h"
#include "tests/serial/serial_peers.h"
#include "tests/support/device_memory.h"
#include "tests/support/device_process.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::Bytes;
using testsupport::DeviceMemory;
using testsupport::DeviceProcess;
using testsupport::PtyPair;
using testsupport::runCommand;

// The far end of the line, as a master sees it: raw frames out, whatever comes back in.
class Master {
public:
    explicit Master(const std::string& device)
        : fd_(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("Master: cannot open " + device);
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~Master() { ::close(fd_); }

    // Sends unit, PDU and CRC.
    void send(std::vector<uint8_t> frame) {
        uint16_t crc = serialtest::crc16(frame.data(), frame.size());
        frame.push_back(static_cast<uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<uint8_t>(crc >> 8));
        sendRaw(frame);
    }
    void sendRaw(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // When the first byte is there to read (not read).
    std::chrono::steady_clock::time_point firstByteAt(int timeoutMs = 1000) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, timeoutMs);
        return std::chrono::steady_clock::now();
    }
    // What arrives until the line has been quiet for `quietMs`.
    Bytes receive(int quietMs = 300) {
        Bytes in;
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, quietMs) > 0) {
            uint8_t buf[512];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
        }
        return in;
    }

private:
    int fd_;
};

// The answer to a read of one register holding `value`, as a device sends it, CRC included.
Bytes readAnswer(uint8_t unit, uint16_t value) {
    Bytes frame{unit, 0x03, 0x02, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    uint16_t crc = serialtest::crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

// The simulator serving the line and Modbus TCP on 127.0.0.1 at once; the test looks at its
// memory over TCP.
struct SimulatorOnLine {
    PtyPair pair;
    DeviceProcess device{{"--rtu", pair.b()}};
    DeviceMemory memory{device.port()};
};

TEST(SimulatorRtu, AnnouncesTheLineWithItsSettings) {
    PtyPair pair;
    serialtest::ReadyProcess alone(
        {testsupport::devicePath(), "--rtu", pair.b(), "--parity", "N", "--unit", "9"});
    EXPECT_EQ(alone.readyLine(), "zorix-device: serving Modbus RTU on " + pair.b() +
                                     " 19200 8N2 (unit 9, 131072 bytes)");
    EXPECT_EQ(alone.stop(), 0);
    EXPECT_EQ(alone.errorOutput(), "");
}

// A second opinion: mbpoll's RTU master writes and reads what the TCP side sees.
TEST(SimulatorRtu, MbpollReadsAndWritesOverTheLine) {
    SimulatorOnLine s;
    auto write = runCommand({"/usr/bin/mbpoll", "-m", "rtu", "-b", "19200", "-P", "even", "-a", "1",
                             "-r", "3", "-q", s.pair.a(), "1234", "5678"});
    ASSERT_EQ(write.status, 0) << write.out << write.err;
    EXPECT_NE(write.out.find("Written 2 references."), std::string::npos) << write.out;
    // Registers 2 and 3: the DINT slot's bytes, the low word first.
    EXPECT_EQ(testsupport::hex(s.memory.bytes(4, 4)), "D2 04 2E 16");

    s.memory.put(0, {0x34, 0x12});
    auto read = runCommand({"/usr/bin/mbpoll", "-m", "rtu", "-b", "19200", "-P", "even", "-a", "1",
                            "-t", "4:hex", "-r", "1", "-c", "4", "-1", "-q", s.pair.a()});
    ASSERT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_NE(read.out.find("[1]: \t0x1234\n[2]: \t0x0000\n[3]: \t0x04D2\n[4]: \t0x162E"),
              std::string::npos)
        << read.out;
}

// -v logs the line's requests as it logs a TCP client's, named by the line.
TEST(SimulatorRtu, VerboseLogsTheLinesRequests) {
    PtyPair pair;
    DeviceProcess device({"--rtu", pair.b(), "-v"});
    Master master(pair.a());
    master.send({0x01, 0x06, 0x00, 0x02, 0x12, 0x34});
    EXPECT_EQ(master.receive().size(), 8u);
    const std::string expected = " " + pair.b() +
                                 " 19200 8E1 unit 1: write single register (6), register 2, "
                                 "count 1: ok\n";
    std::string log;
    for (int i = 0; i < 100 && log.find(expected) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = device.errorOutput();
    }
    EXPECT_NE(log.find(expected), std::string::npos) << log;
}

// A broadcast (unit 0) is applied and never answered: nobody may answer one on a line.
TEST(SimulatorRtu, ABroadcastWriteIsAppliedWithoutAnAnswer) {
    SimulatorOnLine s;
    Master m(s.pair.a());
    m.send({0x00, 0x06, 0x00, 0x05, 0xBE, 0xEF});
    EXPECT_EQ(testsupport::hex(m.receive()), "");
    EXPECT_EQ(testsupport::hex(s.memory.bytes(10, 2)), "EF BE");
}

// Several devices share a line: a request for another unit is passed over with its answer, and
// when that unit does not answer, the next request for this one is still answered.
TEST(SimulatorRtu, RequestsForOtherUnitsAndTheirAnswersArePassedOver) {
    SimulatorOnLine s;
    s.memory.put(0, {0x22, 0x11});
    Master m(s.pair.a());
    const std::vector<uint8_t> readFirst{0x01, 0x03, 0x00, 0x00, 0x00, 0x01};

    m.send({0x02, 0x03, 0x00, 0x00, 0x00, 0x01});
    m.sendRaw(readAnswer(0x02, 0xAAAA));  // unit 2 answers, at once
    EXPECT_EQ(testsupport::hex(m.receive()), "");
    m.send(readFirst);
    EXPECT_EQ(m.receive(), readAnswer(0x01, 0x1122));

    m.send({0x02, 0x03, 0x00, 0x00, 0x00, 0x01});  // unit 2 is not there
    EXPECT_EQ(testsupport::hex(m.receive()), "");
    // Well past the time unit 2's answer could take, also on a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    m.send(readFirst);
    EXPECT_EQ(m.receive(), readAnswer(0x01, 0x1122));
}

// Noise on the line costs the request it garbles, not the ones after it.
TEST(SimulatorRtu, AfterGarbageTheNextRequestIsAnswered) {
    SimulatorOnLine s;
    s.memory.put(0, {0x22, 0x11});
    Master m(s.pair.a());
    m.sendRaw({0x01, 0x10, 0xFF, 0x00, 0x13, 0x37, 0x01});
    m.sendRaw({0x01, 0x03, 0x00});  // a request cut short
    EXPECT_EQ(testsupport::hex(m.receive()), "");
    m.send({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(m.receive(), readAnswer(0x01, 0x1122));
}

Bytes withCrc(Bytes frame) {
    uint16_t crc = serialtest::crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

// What a master puts on the line: bytes, each piece after a pause.
struct Piece {
    int pauseMs;
    Bytes bytes;
};

struct LineScript {
    const char* name;
    std::vector<Piece> pieces;
    Bytes answer;  // what the simulator sends back to all of it
};
void PrintTo(const LineScript& s, std::ostream* os) { *os << s.name; }

class SimulatorLine : public ::testing::TestWithParam<LineScript> {};

// A request is framed by the silence before it, its size and its CRC: what neighbours on the
// line say, noise and an adapter's bursts cost no request and execute nothing, and a request
// for this unit is answered whatever came before it. Register 5 holds 0x1122 throughout.
TEST_P(SimulatorLine, FramesRequestsBySilenceSizeAndCrc) {
    SimulatorOnLine s;
    s.memory.put(10, {0x22, 0x11});
    Master m(s.pair.a());
    for (const Piece& piece : GetParam().pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(piece.pauseMs));
        m.sendRaw(piece.bytes);
    }
    EXPECT_EQ(testsupport::hex(m.receive()), testsupport::hex(GetParam().answer));
    EXPECT_EQ(testsupport::hex(s.memory.bytes(10, 2)), "22 11");
}

const Bytes kReadFive = withCrc({0x01, 0x03, 0x00, 0x05, 0x00, 0x01});
const Bytes kFiveAnswer = withCrc({0x01, 0x03, 0x02, 0x11, 0x22});
// A write of register 5 for this unit, as data inside unit 2's answer to a read of 4.
const Bytes kWriteFive = withCrc({0x01, 0x06, 0x00, 0x05, 0xBE, 0xEF});
const Bytes kNeighbourRead = withCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x04});
Bytes neighbourAnswerHead() { return {0x02, 0x03, 0x08}; }
Bytes neighbourAnswerRest() {
    Bytes all = neighbourAnswerHead();
    all.insert(all.end(), kWriteFive.begin(), kWriteFive.end());
    all = withCrc(all);
    return Bytes(all.begin() + 3, all.end());
}
Bytes cut(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + from, b.begin() + to);
}

INSTANTIATE_TEST_SUITE_P(
    Neighbours, SimulatorLine,
    ::testing::Values(
        LineScript{"NeighboursSlowAnswerInBurstsExecutesNothing",
                   {{0, kNeighbourRead}, {80, neighbourAnswerHead()}, {15, neighbourAnswerRest()}},
                   {}},
        LineScript{
            "RequestAfterAnAbsentUnit", {{0, kNeighbourRead}, {100, kReadFive}}, kFiveAnswer},
        LineScript{"RequestAfterANeighboursSlowAnswer",
                   {{0, kNeighbourRead},
                    {100, neighbourAnswerHead()},
                    {0, neighbourAnswerRest()},
                    {5, kReadFive}},
                   kFiveAnswer},
        LineScript{"RequestAfterANoiseByte", {{0, {0xFF}}, {10, kReadFive}}, kFiveAnswer},
        LineScript{"RequestInTwoBursts",
                   {{0, cut(kReadFive, 0, 3)}, {15, cut(kReadFive, 3, 8)}},
                   kFiveAnswer},
        LineScript{"UnknownFunctionWithData",
                   {{0, withCrc({0x01, 0x41, 0xAA, 0xBB, 0xCC})}},
                   withCrc({0x01, 0xC1, 0x01})},
        LineScript{"DiagnosticsIsAnUnknownFunction",
                   {{0, withCrc({0x01, 0x08, 0x00, 0x00, 0x12, 0x34})}},
                   withCrc({0x01, 0x88, 0x01})}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer follows 3.5 characters of silence after the request (2 ms at 19200 baud, 11 bits
// a character): a master that frames by silence hears it as a frame of its own.
TEST(SimulatorRtu, AnswersAfterThreeAndAHalfCharactersOfSilence) {
    SimulatorOnLine s;
    Master m(s.pair.a());
    for (int i = 0; i < 5; ++i) {
        // From before the request is written: the silence is measured from its last byte.
        const auto sent = std::chrono::steady_clock::now();
        m.sendRaw(kReadFive);
        EXPECT_GE(m.firstByteAt() - sent, std::chrono::microseconds(2005));
        EXPECT_EQ(testsupport::hex(m.receive()),
                  testsupport::hex(withCrc({0x01, 0x03, 0x02, 0x00, 0x00})));
    }
}

// A write over the line is answered only once it is in the memory file: the file read right
// after each answer already holds it.
TEST(SimulatorRtu, AWriteIsAnsweredOnlyOnceItIsInTheFile) {
    PtyPair pair;
    testsupport::TempDir dir;
    const std::string file = dir.file("memory");
    DeviceProcess device({"--rtu", pair.b(), "--memory", file, "--size", "1024"});
    Master m(pair.a());
    for (int i = 1; i <= 20; ++i) {
        SCOPED_TRACE(i);
        const auto v = static_cast<uint8_t>(i);
        m.send({0x01, 0x10, 0x00, 0x08, 0x00, 0x02, 0x04, v, 0xA1, v, 0xB2});
        m.firstByteAt(2000);  // the flush before the answer may take a while on a busy disk
        ASSERT_EQ(m.receive(50).size(), 8u);
        std::ifstream in(file, std::ios::binary);
        in.seekg(16);
        char bytes[4] = {};
        in.read(bytes, 4);
        EXPECT_EQ(testsupport::hex({bytes, bytes + 4}), testsupport::hex({0xA1, v, 0xB2, v}));
    }
}

TEST(SimulatorRtu, ALineTakenByAnotherProgramIsRefusedWithTheReason) {
    PtyPair pair;
    serialtest::LineHolder holder(pair.b(), 19200);
    auto run = runCommand({testsupport::devicePath(), "--rtu", pair.b()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zorix-device: serial line " + pair.b() +
                           ": in use: another program has locked the line (Device or resource "
                           "busy)\n");
}

// The line goes away under the simulator: it ends with the reason, on the line alone and
// beside TCP.
TEST(SimulatorRtu, ALineThatGoesAwayEndsTheSimulatorWithTheReason) {
    for (bool withTcp : {false, true}) {
        SCOPED_TRACE(withTcp ? "beside TCP" : "alone");
        PtyPair pair;
        std::vector<std::string> argv{testsupport::devicePath(), "--rtu", pair.b()};
        if (withTcp) argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
        serialtest::ReadyProcess device(argv);
        pair.unplug();
        int status = device.waitExit();
        EXPECT_EQ(status, 1);
        EXPECT_NE(device.errorOutput().find("zorix-device: serial line " + pair.b() + " went away"),
                  std::string::npos)
            << device.errorOutput();
    }
}

struct BadCommandLine {
    std::vector<std::string> args;
    const char* message;
};

TEST(SimulatorRtu, BadLineOptionsAreRefusedWithStatus2) {
    const BadCommandLine cases[] = {
        {{"--rtu", "ttyUSB0"}, "--rtu: expected the line's absolute path, got 'ttyUSB0'"},
        {{"--rtu", "/dev/ttyUSB0", "--baud", "14400"},
         "--baud: baud 14400 cannot be set on this platform (110, 300,"},
        {{"--rtu", "/dev/ttyUSB0", "--baud", "2000000"}, "cannot be set on this platform"},
        {{"--rtu", "/dev/ttyUSB0", "--baud", "fast"}, "--baud: expected a rate in bits per second"},
        {{"--rtu", "/dev/ttyUSB0", "--parity", "even"}, "--parity: expected E, O or N, got 'even'"},
        {{"--rtu", "/dev/ttyUSB0", "--stop", "3"}, "--stop: expected 1 or 2, got '3'"},
        {{"--rtu", "/dev/ttyUSB0", "--rs485=yes"}, "rs485 was given"},
        {{"--baud", "9600"}, "set up the line of --rtu, which is missing"},
        {{"--rs485"}, "set up the line of --rtu, which is missing"},
        {{"--rtu"}, "--rtu: 1 required"},
        {{"--rtu", ""}, "--rtu: expected the line's absolute path"},
        {{"--rtu="}, "--rtu: the value is empty"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{testsupport::devicePath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto run = runCommand(argv);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
