// The link component over a serial line, loaded through the component layer as the window
// loads it, against devices at the far end of a pseudo-terminal pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/ZoRixValues.h"
#include "modbus/serial_port.h"
#include "tests/component/link_fixture.h"
#include "tests/serial/late_serial_server.h"
#include "tests/serial/rtu_fault_peer.h"
#include "tests/serial/serial_peers.h"
#include "tests/support/device_memory.h"
#include "tests/support/device_process.h"
#include "tests/support/pty_pair.h"
#include "tests/support/socket_io.h"
#include "tests/support/stderr_capture.h"

namespace {

using componenttest::connectTo;
using componenttest::millisecondsOf;
using serialtest::RtuFaultPeer;
using testsupport::PtyPair;
using testsupport::RoutesFile;
using testsupport::StderrCapture;
using Mode = RtuFaultPeer::Mode;

constexpr int kTimeoutMs = 400;
// What a call may take beyond its timeout: the scheduling of a loaded machine.
constexpr long long kSlackMs = 300;

std::string rtuRoute(const std::string& device, const std::string& options = "unit=1") {
    return "1.2.3.4.5.6 801 rtu:" + device + " " + options +
           " timeout=" + std::to_string(kTimeoutMs) + "\n";
}

// A silent line, and lines whose far end answers wrongly: every call fails within its
// timeout, with the caller's buffer untouched.
struct Fault {
    const char* name;
    std::optional<Mode> peer;  // none: nobody at the far end
    ZoStatus status;           // 0: any failure
};
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class FaultyLine : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultyLine, EveryCallFailsWithinItsTimeoutAndTouchesNoBuffer) {
    const Fault& f = GetParam();
    PtyPair pair;
    std::unique_ptr<RtuFaultPeer> peer;
    if (f.peer) peer = std::make_unique<RtuFaultPeer>(pair.b(), 1, *f.peer);
    RoutesFile routes(rtuRoute(pair.a()));
    auto c = connectTo();
    // Opening a line asks nothing of the device.
    ASSERT_EQ(c.status, ZO_OK);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::array<uint8_t, 8> buffer;
        buffer.fill(0x5A);
        int32_t count = -7;
        ZoStatus s = ZO_OK;
        long long ms = millisecondsOf(
            [&] { s = c.rix->Read(ZO_INDEX_GROUP_MEMORY, 4, 8, &count, buffer.data()); });
        EXPECT_LT(s, 0);
        if (f.status) {
            EXPECT_EQ(s, f.status);
        }
        EXPECT_LE(ms, kTimeoutMs + kSlackMs);
        for (uint8_t b : buffer) EXPECT_EQ(b, 0x5A);
        EXPECT_EQ(count, -7);

        const uint8_t data[3] = {1, 2, 3};
        ms = millisecondsOf([&] { s = c.rix->Write(ZO_INDEX_GROUP_MEMORY, 1, 3, data); });
        EXPECT_LT(s, 0);
        EXPECT_LE(ms, kTimeoutMs + kSlackMs);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, FaultyLine,
                         ::testing::Values(Fault{"Silent", std::nullopt, ZO_E_TIMEOUT},
                                           Fault{"Garbage", Mode::Garbage, 0},
                                           Fault{"Noise", Mode::Noise, 0},
                                           Fault{"WrongUnit", Mode::WrongUnit, ZO_E_PROTOCOL},
                                           Fault{"BadCrc", Mode::BadCrc, ZO_E_PROTOCOL},
                                           Fault{"EchoOnly", Mode::EchoOnly, ZO_E_TIMEOUT}),
                         [](const auto& info) { return std::string(info.param.name); });

// Devices and adapters that keep a rule of the line strictly: every call succeeds and gives
// what the device holds.
class StrictLine : public ::testing::TestWithParam<Mode> {};

TEST_P(StrictLine, EveryCallSucceedsWithTheDevicesValues) {
    PtyPair pair;
    RtuFaultPeer peer(pair.b(), 1, GetParam());
    RoutesFile routes(rtuRoute(pair.a()));
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    const uint8_t values[8] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
    ASSERT_EQ(c.rix->Write(ZO_INDEX_GROUP_MEMORY, 0, 8, values), ZO_OK);
    const uint8_t one = 0x99;  // one byte: a mask write, whose answer is a copy of it
    ASSERT_EQ(c.rix->Write(ZO_INDEX_GROUP_MEMORY, 3, 1, &one), ZO_OK);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        uint8_t buffer[8] = {};
        int32_t count = 0;
        ASSERT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 0, 8, &count, buffer), ZO_OK);
        EXPECT_EQ(testsupport::hex({buffer, buffer + 8}), "10 21 32 99 54 65 76 87");
        ASSERT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 4, 2, &count, buffer), ZO_OK);
        EXPECT_EQ(testsupport::hex({buffer, buffer + 2}), "54 65");
    }
    EXPECT_EQ(peer.dropped(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rules, StrictLine,
                         ::testing::Values(Mode::BySilence, Mode::Echo, Mode::ZeroAround),
                         [](const auto& info) {
                             switch (info.param) {
                             case Mode::BySilence: return std::string("SilenceBeforeEachFrame");
                             case Mode::Echo: return std::string("AdapterHearsItself");
                             default: return std::string("ZeroByteAroundTheAnswer");
                             }
                         });

// An RTU answer carries nothing that names its request. The DINT read times out, and its
// answer comes while the REAL, as long, is read: that read gives the REAL's bytes, and the
// reads after it their own. Each read is one request of its own (gather=off).
TEST(RtuLink, ALateAnswerIsNeverTakenForAnotherRequests) {
    PtyPair pair;
    RtuFaultPeer peer(pair.b(), 1, Mode::Late);
    RoutesFile routes(rtuRoute(pair.a(), "unit=1 gather=off"));
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    std::vector<uint8_t> values(16);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_EQ(c.rix->Write(ZO_INDEX_GROUP_MEMORY, 0, 16, values.data()), ZO_OK);

    uint8_t buffer[4] = {};
    int32_t count = 0;
    {
        StderrCapture err;
        EXPECT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 4, 4, &count, buffer), ZO_E_TIMEOUT);
    }
    struct Slot {
        int offset, length;
    };
    for (Slot slot : {Slot{8, 4}, Slot{0, 2}, Slot{2, 2}, Slot{4, 4}, Slot{12, 4}}) {
        SCOPED_TRACE(slot.offset);
        std::fill(buffer, buffer + 4, 0);
        ASSERT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, slot.offset, slot.length, &count, buffer),
                  ZO_OK);
        EXPECT_EQ(testsupport::hex({buffer, buffer + slot.length}),
                  testsupport::hex(
                      {values.begin() + slot.offset, values.begin() + slot.offset + slot.length}));
    }
}

// The next program on the line cannot know what the last one left unanswered: the DINT's
// answer comes after its link has gone, while a new link reads the REAL, as long (each read
// one request of its own).
TEST(RtuLink, ANewLinkNeverTakesTheAnswerToTheLastOnesRequest) {
    PtyPair pair;
    RtuFaultPeer peer(pair.b(), 1, Mode::Late);
    RoutesFile routes(rtuRoute(pair.a(), "unit=1 gather=off"));
    std::vector<uint8_t> values(16);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t buffer[4] = {};
    int32_t count = 0;
    {
        auto last = connectTo();
        ASSERT_EQ(last.status, ZO_OK);
        ASSERT_EQ(last.rix->Write(ZO_INDEX_GROUP_MEMORY, 0, 16, values.data()), ZO_OK);
        StderrCapture err;
        EXPECT_EQ(last.rix->Read(ZO_INDEX_GROUP_MEMORY, 4, 4, &count, buffer), ZO_E_TIMEOUT);
    }
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    ASSERT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 8, 4, &count, buffer), ZO_OK);
    EXPECT_EQ(testsupport::hex({buffer, buffer + 4}), "A8 A9 AA AB");
}

// libmodbus's RTU server: the window's six Reads take three requests on the line (registers
// 0..9 for the five numbers, the STRING's two), or one a value and the STRING's two with
// gather=off, and give what was written.
TEST(RtuLink, AWindowsReadGathersTheValuesSideBySide) {
    for (auto [options, requests] : {std::pair{"unit=1", 3}, std::pair{"unit=1 gather=off", 7}}) {
        SCOPED_TRACE(options);
        PtyPair pair;
        RtuFaultPeer peer(pair.b(), 1, Mode::Serve);
        RoutesFile routes(rtuRoute(pair.a(), options));
        auto c = connectTo();
        ASSERT_EQ(c.status, ZO_OK);
        std::vector<std::vector<uint8_t>> values;
        for (const ZoValue& v : ZO_VALUES) {
            std::vector<uint8_t> bytes(size_t(v.length));
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>('A' + i % 26);
            bytes.back() = 0;  // the STRING's end; a BOOL of 0
            ASSERT_EQ(c.rix->Write(ZO_INDEX_GROUP_MEMORY, v.offset, v.length, bytes.data()), ZO_OK);
            values.push_back(bytes);
        }
        const int before = peer.requests(3);
        for (size_t i = 0; i < ZO_VALUES.size(); ++i) {
            std::vector<uint8_t> got(values[i].size(), 0xEE);
            int32_t count = 0;
            ASSERT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, ZO_VALUES[i].offset, ZO_VALUES[i].length,
                                  &count, got.data()),
                      ZO_OK);
            EXPECT_EQ(got, values[i]) << ZO_VALUES[i].name;
        }
        EXPECT_EQ(peer.requests(3) - before, requests);
    }
}

// A device that answers a gathered read with fewer registers than it asked for refused it:
// each value is read alone, and no reason line is written.
TEST(RtuLink, ADeviceThatAnswersTheGatheredReadShortStillGivesTheValues) {
    PtyPair pair;
    RtuFaultPeer peer(pair.b(), 1, Mode::ShortAcross8);
    RoutesFile routes(rtuRoute(pair.a()) + "  map 2 INT holding:7\n  map 4 DINT holding:8\n");
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    const uint8_t values[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    ASSERT_EQ(c.rix->Write(ZO_INDEX_GROUP_MEMORY, 2, 2, values), ZO_OK);
    ASSERT_EQ(c.rix->Write(ZO_INDEX_GROUP_MEMORY, 4, 4, values + 2), ZO_OK);
    StderrCapture reasons;
    for (const int sent : {3, 2}) {  // the refused read and the two; then the two alone
        const int before = peer.requests(3);
        uint8_t got[6] = {};
        int32_t count = 0;
        ASSERT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 2, 2, &count, got), ZO_OK);
        ASSERT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 4, 4, &count, got + 2), ZO_OK);
        EXPECT_EQ(testsupport::hex({got, got + 6}), "12 34 56 78 9A BC");
        EXPECT_EQ(peer.requests(3) - before, sent);
    }
    EXPECT_EQ(reasons.text(), "");
}

// A device that answers each read a while after it came (at first at once), also while
// earlier answers are still due, except while it stalls: what falls due then goes out when
// the stall ends. Registers hold 0x1000 + their number.
class SlowLineDevice {
public:
    explicit SlowLineDevice(const std::string& device)
        : fd_(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + device);
        thread_ = std::thread([this] { run(); });
    }
    ~SlowLineDevice() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // From now on answers `answerMs` after each request, and nothing for `stallMs`.
    void slowDown(int answerMs, int stallMs) {
        answerMs_ = answerMs;
        stallEnd_ = (Clock::now() + std::chrono::milliseconds(stallMs)).time_since_epoch().count();
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Due {
        Clock::time_point at;
        std::vector<uint8_t> frame;
    };
    static std::vector<uint8_t> answerTo(const uint8_t* request) {
        const int first = (request[2] << 8) | request[3];
        const int count = (request[4] << 8) | request[5];
        std::vector<uint8_t> f{request[0], 0x03, static_cast<uint8_t>(2 * count)};
        for (int r = first; r < first + count; ++r) {
            f.push_back(static_cast<uint8_t>((0x1000 + r) >> 8));
            f.push_back(static_cast<uint8_t>(0x1000 + r));
        }
        const uint16_t crc = serialtest::crc16(f.data(), f.size());
        f.push_back(static_cast<uint8_t>(crc & 0xFF));
        f.push_back(static_cast<uint8_t>(crc >> 8));
        return f;
    }
    void run() {
        std::vector<uint8_t> in;
        std::deque<Due> due;
        while (!stop_) {
            uint8_t bytes[64];
            const ssize_t n = ::read(fd_, bytes, sizeof bytes);
            if (n > 0) in.insert(in.end(), bytes, bytes + n);
            while (in.size() >= 8) {  // every request here is a read, 8 bytes
                due.push_back({Clock::now() + std::chrono::milliseconds(answerMs_.load()),
                               answerTo(in.data())});
                in.erase(in.begin(), in.begin() + 8);
            }
            const Clock::time_point stallEnd{Clock::duration(stallEnd_.load())};
            while (!due.empty() && due.front().at <= Clock::now() && Clock::now() >= stallEnd) {
                (void)!::write(fd_, due.front().frame.data(), due.front().frame.size());
                due.pop_front();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> stallEnd_{0};
    std::atomic<int> answerMs_{0};
    std::thread thread_;
};

// After a timeout the link reads a register to get back in step before its request; that
// read must not leave the request too little of the timeout, call after call.
TEST(RtuLink, CallsSucceedAgainSoonAfterADeviceStalled) {
    PtyPair pair;
    SlowLineDevice device(pair.b());
    const int timeoutMs = 100;
    RoutesFile routes("1.2.3.4.5.6 801 rtu:" + pair.a() +
                      " unit=1 timeout=" + std::to_string(timeoutMs) + "\n");
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    uint8_t buffer[4] = {};
    int32_t count = 0;
    ASSERT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 4, 4, &count, buffer), ZO_OK);
    device.slowDown(60, 400);  // one answer fits the timeout, two do not
    StderrCapture err;
    // The read that gets in step may double a call's time, which GetTimeout then says.
    int32_t limit = 0;
    ASSERT_EQ(c.rix->GetTimeout(&limit), ZO_OK);
    EXPECT_EQ(limit, 2 * timeoutMs);
    const auto stallEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < stallEnd) {
        EXPECT_LE(
            millisecondsOf([&] { (void)c.rix->Read(ZO_INDEX_GROUP_MEMORY, 4, 4, &count, buffer); }),
            limit + kSlackMs);
    }
    std::vector<ZoStatus> after;
    for (int i = 0; i < 10; ++i) {
        std::fill(buffer, buffer + 4, 0);
        after.push_back(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 4, 4, &count, buffer));
        if (after.back() == ZO_OK) {
            EXPECT_EQ(testsupport::hex({buffer, buffer + 4}), "02 10 03 10");
        }
    }
    EXPECT_EQ(std::vector<ZoStatus>(after.begin() + 2, after.end()),
              std::vector<ZoStatus>(8, ZO_OK))
        << err.text();
}

// On a line that only echoes, the read before the mask write meets silence, and function 22
// never leaves: it is not blamed, nor given up.
TEST(RtuLink, AMaskWriteThatNeverLeftIsNotBlamed) {
    PtyPair pair;
    RtuFaultPeer peer(pair.b(), 1, Mode::EchoOnly);
    RoutesFile routes(rtuRoute(pair.a()));
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    const uint8_t on = 1;
    for (int round = 0; round < 2; ++round) {
        StderrCapture err;
        EXPECT_EQ(c.rix->Write(ZO_INDEX_GROUP_MEMORY, 0, 1, &on), ZO_E_TIMEOUT);
        EXPECT_EQ(err.text().find("mask write"), std::string::npos) << err.text();
    }
    EXPECT_EQ(peer.requests(22), 0);
    EXPECT_EQ(peer.requests(16), 0);  // never the read-and-write-back instead
}

// Bytes that come while nothing is asked (here a well-formed answer with other data) are
// never taken for the next request's answer.
TEST(RtuLink, StaleBytesBeforeARequestAreIgnored) {
    PtyPair pair;
    RtuFaultPeer peer(pair.b(), 1, Mode::Serve);
    RoutesFile routes(rtuRoute(pair.a()));
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    const uint8_t values[4] = {0x01, 0x02, 0x03, 0x04};
    ASSERT_EQ(c.rix->Write(ZO_INDEX_GROUP_MEMORY, 0, 4, values), ZO_OK);
    std::vector<uint8_t> stale{0x00, 0x01, 0x03, 0x04, 0xEE, 0xEE, 0xEE, 0xEE};
    const uint16_t crc = serialtest::crc16(stale.data() + 1, stale.size() - 1);
    stale.push_back(static_cast<uint8_t>(crc & 0xFF));
    stale.push_back(static_cast<uint8_t>(crc >> 8));
    for (int round = 0; round < 2; ++round) {
        peer.inject(stale);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        uint8_t buffer[4] = {};
        int32_t count = 0;
        ASSERT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 0, 4, &count, buffer), ZO_OK);
        EXPECT_EQ(testsupport::hex({buffer, buffer + 4}), "01 02 03 04");
    }
}

// A timeout keeps the line: no other program takes it between two calls.
TEST(RtuLink, ATimeoutKeepsTheLine) {
    PtyPair pair;
    RoutesFile routes(rtuRoute(pair.a()));
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    uint8_t buffer[2];
    int32_t count = 0;
    {
        StderrCapture err;
        ASSERT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 0, 2, &count, buffer), ZO_E_TIMEOUT);
    }
    modbus::SerialLine line;
    line.device = pair.a();
    modbus::SerialPort other(line, 1);
    EXPECT_EQ(other.open().error, EBUSY);
    ASSERT_EQ(c.rix->Disconnect(), ZO_OK);
    EXPECT_TRUE(other.open().ok());
}

// The same link, and a new one that cannot know what the last one left unanswered.
class LateServerLink : public ::testing::TestWithParam<bool> {};

TEST_P(LateServerLink, ALateAnswerIsNeverTakenForAnotherRequestsAlsoOnANewConnection) {
    serialtest::LateSerialServer server(kTimeoutMs + 100);
    RoutesFile routes("1.2.3.4.5.6 801 rtu-tcp:127.0.0.1:" + std::to_string(server.port()) +
                      " unit=1 timeout=" + std::to_string(kTimeoutMs) + "\n");
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    uint8_t buffer[4] = {};
    int32_t count = 0;
    {
        StderrCapture err;
        EXPECT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 4, 4, &count, buffer), ZO_E_TIMEOUT);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server hangs up
    if (GetParam()) {
        c = {};
        c = connectTo();
        ASSERT_EQ(c.status, ZO_OK);
    }
    // Registers 4 and 5, as many as the late answer carries: their own values, low byte first.
    ASSERT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 8, 4, &count, buffer), ZO_OK);
    EXPECT_EQ(testsupport::hex({buffer, buffer + 4}), "04 10 05 10");
    ASSERT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 4, 4, &count, buffer), ZO_OK);
    EXPECT_EQ(testsupport::hex({buffer, buffer + 4}), "02 10 03 10");
}

INSTANTIATE_TEST_SUITE_P(Links, LateServerLink, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NewLink" : "SameLink"; });

// The answer checks are the link's, whatever carries the answer: a reply from another unit
// or with a broken CRC is never taken, and the read fails with a reason.
TEST(RtuLink, AnAnswerThatIsNotTheRequestsIsRefusedWithAReason) {
    PtyPair pair;
    RtuFaultPeer peer(pair.b(), 1, Mode::WrongUnit);
    RoutesFile routes(rtuRoute(pair.a()));
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    StderrCapture err;
    int32_t count = 0;
    uint8_t buffer[2];
    EXPECT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 0, 2, &count, buffer), ZO_E_PROTOCOL);
    EXPECT_NE(err.text().find("rtu:" + pair.a()), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("answer did not match (unit id)"), std::string::npos) << err.text();
}

// The mask write's fallback is the link's too: a device on the line without function 22 gets
// its one byte by read-modify-write, the other byte of the register kept.
TEST(RtuLink, ADeviceWithoutMaskWriteGetsOneByteByReadModifyWrite) {
    PtyPair pair;
    RtuFaultPeer peer(pair.b(), 1, Mode::NoMaskWrite);
    RoutesFile routes(rtuRoute(pair.a()));
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    const uint8_t all[4] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(c.rix->Write(ZO_INDEX_GROUP_MEMORY, 10, 4, all), ZO_OK);
    const uint8_t one = 0xEE;
    ASSERT_EQ(c.rix->Write(ZO_INDEX_GROUP_MEMORY, 11, 1, &one), ZO_OK);
    EXPECT_EQ(peer.registerAt(5), 0xEE11);
    EXPECT_EQ(peer.registerAt(6), 0x4433);
    EXPECT_EQ(peer.requests(MODBUS_FC_MASK_WRITE_REGISTER), 1);
    EXPECT_EQ(peer.requests(MODBUS_FC_WRITE_SINGLE_REGISTER), 0);
    EXPECT_EQ(peer.requests(MODBUS_FC_WRITE_MULTIPLE_REGISTERS), 2);
}

// A line another program holds: Connect fails and says why, and the line stays that
// program's.
TEST(RtuLink, ALineTakenByAnotherProgramFailsConnectWithAReason) {
    PtyPair pair;
    serialtest::LineHolder holder(pair.a(), 9600);
    RoutesFile routes(rtuRoute(pair.a()));
    StderrCapture err;
    auto c = connectTo();
    EXPECT_EQ(c.status, ZO_E_UNREACHABLE);
    EXPECT_FALSE(c.rix);
    EXPECT_NE(
        err.text().find("zorixlink: Connect failed: " + routes.path() + ":1: rtu:" + pair.a() +
                        ": cannot connect: in use: another program has locked "
                        "the line"),
        std::string::npos)
        << err.text();
}

// The adapter pulled out: the call fails within its timeout and says why; plugged in again,
// the next call opens the line again by itself.
TEST(RtuLink, ALineThatGoesAwayFailsTheCallAndTheNextCallOpensItAgain) {
    PtyPair pair;
    auto peer = std::make_unique<RtuFaultPeer>(pair.b(), 1, Mode::Serve);
    RoutesFile routes(rtuRoute(pair.a()));
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    const uint8_t value[2] = {0x34, 0x12};
    ASSERT_EQ(c.rix->Write(ZO_INDEX_GROUP_MEMORY, 0, 2, value), ZO_OK);

    pair.unplug();
    peer.reset();
    {
        StderrCapture err;
        int32_t count = 0;
        uint8_t buffer[2] = {0, 0};
        ZoStatus s = ZO_OK;
        long long ms =
            millisecondsOf([&] { s = c.rix->Read(ZO_INDEX_GROUP_MEMORY, 0, 2, &count, buffer); });
        EXPECT_EQ(s, ZO_E_NOT_CONNECTED);
        EXPECT_LE(ms, kTimeoutMs + kSlackMs);
        EXPECT_NE(err.text().find("zorixlink: Read failed"), std::string::npos) << err.text();
        EXPECT_NE(err.text().find("rtu:" + pair.a()), std::string::npos) << err.text();
    }

    pair.plugIn();
    peer = std::make_unique<RtuFaultPeer>(pair.b(), 1, Mode::Serve);
    const uint8_t again[2] = {0x78, 0x56};
    EXPECT_EQ(c.rix->Write(ZO_INDEX_GROUP_MEMORY, 0, 2, again), ZO_OK);
    EXPECT_EQ(peer->registerAt(0), 0x5678);
}

// Every function the link sends, and an exception answer, framed on a line: libmodbus finds
// each answer's end from its function code, so each kind of answer is read once here, against
// the simulator on the line with its memory seen over TCP.
TEST(RtuLink, EveryFunctionAndAnExceptionAnswerTravelOverTheLine) {
    PtyPair pair;
    testsupport::DeviceProcess device({"--rtu", pair.b(), "--size", "1024"});
    testsupport::DeviceMemory memory(device.port());
    RoutesFile routes(rtuRoute(pair.a()));
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    const int32_t G = ZO_INDEX_GROUP_MEMORY;

    memory.put(16, {0x11, 0x22, 0x33, 0x44, 0x34, 0x12});
    const uint8_t out[2] = {0xDE, 0xAD};
    uint8_t in[4] = {};
    int32_t count = -1;
    ASSERT_EQ(c.rix->ReadWrite(G, 16, 4, &count, in, 18, 2, out), ZO_OK);  // function 23
    EXPECT_EQ(testsupport::hex({in, in + 4}), "11 22 DE AD");
    ASSERT_EQ(c.rix->WriteMasked(G, 20, 0xF0F0, 0x0A0B), ZO_OK);  // function 22
    EXPECT_EQ(testsupport::hex(memory.bytes(20, 2)), "3B 1A");
    const uint8_t one = 0x77;
    ASSERT_EQ(c.rix->Write(G, 23, 1, &one), ZO_OK);  // a high byte: function 22 too
    EXPECT_EQ(testsupport::hex(memory.bytes(16, 8)), "11 22 DE AD 3B 1A 00 77");

    int32_t state = -1;
    ASSERT_EQ(c.rix->ReadState(&state), ZO_OK);  // function 17
    EXPECT_EQ(state, ZO_STATE_RUNNING);

    // Beyond the memory: the device's exception, and the line stays in step.
    uint8_t buffer[4] = {0x5A, 0x5A, 0x5A, 0x5A};
    EXPECT_EQ(c.rix->Read(G, 1022, 4, &count, buffer), zoDeviceException(2));
    EXPECT_EQ(buffer[0], 0x5A);
    ASSERT_EQ(c.rix->Read(G, 16, 4, &count, buffer), ZO_OK);
    EXPECT_EQ(testsupport::hex({buffer, buffer + 4}), "11 22 DE AD");
}

// The line is the link's only while it is open: Disconnect gives it back, and Reconnect finds
// it taken if another program has locked it meanwhile.
TEST(RtuLink, DisconnectGivesTheLineBackAndReconnectTakesItAgain) {
    PtyPair pair;
    RtuFaultPeer peer(pair.b(), 1, Mode::Serve);
    RoutesFile routes(rtuRoute(pair.a()));
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    ASSERT_EQ(c.rix->Disconnect(), ZO_OK);
    {
        serialtest::LineHolder holder(pair.a(), 19200);
        StderrCapture err;
        EXPECT_EQ(c.rix->Reconnect(), ZO_E_UNREACHABLE);
    }
    EXPECT_EQ(c.rix->Reconnect(), ZO_OK);
    const uint8_t value[2] = {0x01, 0x02};
    EXPECT_EQ(c.rix->Write(ZO_INDEX_GROUP_MEMORY, 0, 2, value), ZO_OK);
    EXPECT_EQ(peer.registerAt(0), 0x0201);
}

// Unit 0 is the broadcast address: nothing on the line answers it, so a route naming it is
// refused at Connect with the reason (over TCP it stays a unit like any other).
TEST(RtuLink, ARouteToUnitZeroFailsConnectWithTheReason) {
    PtyPair pair;
    RoutesFile routes(rtuRoute(pair.a(), "unit=0"));
    StderrCapture err;
    auto c = connectTo();
    EXPECT_EQ(c.status, ZO_E_ROUTES_FILE);
    EXPECT_NE(err.text().find(routes.path() + ":1: unit 0 is the broadcast address"),
              std::string::npos)
        << err.text();
}

}  // namespace
