// The frame trace of RTU routes over a pseudo-terminal: a Write and a Read byte for byte
// against the simulator, with the silence kept before each request; an adapter's echoes and a
// late answer, traced as such.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modbus/codes.h"
#include "tests/component/link_fixture.h"
#include "tests/serial/rtu_fault_peer.h"
#include "tests/support/device_process.h"
#include "tests/support/pty_pair.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/trace_file.h"

namespace {

using componenttest::connectTo;
using serialtest::RtuFaultPeer;
using testsupport::Bytes;
using testsupport::hex;
using testsupport::PtyPair;
using testsupport::RoutesFile;
using testsupport::TracedFrame;
using testsupport::TraceFile;
using testsupport::TraceVariable;

constexpr int32_t G = ZO_INDEX_GROUP_MEMORY;

std::string rtuRoute(const std::string& device, const std::string& options = "") {
    return "1.2.3.4.5.6 801 rtu:" + device + " unit=1 timeout=400" + options + "\n";
}

// Unit, PDU and the CRC as the protocol computes it.
Bytes rtuFrame(Bytes unitAndPdu) {
    const uint16_t crc = serialtest::crc16(unitAndPdu.data(), unitAndPdu.size());
    unitAndPdu.push_back(static_cast<uint8_t>(crc & 0xFF));
    unitAndPdu.push_back(static_cast<uint8_t>(crc >> 8));
    return unitAndPdu;
}

bool crcRight(const Bytes& frame) {
    return frame.size() >= 4 && rtuFrame(Bytes(frame.begin(), frame.end() - 2)) == frame;
}

// The simulator's words for a request of function 3 or 16 (its -v log).
std::string logged(const Bytes& request) {
    const int reg = request[2] << 8 | request[3], count = request[4] << 8 | request[5];
    return "unit " + std::to_string(request[0]) + ": " + modbus::functionName(request[1]) + " (" +
           std::to_string(request[1]) + "), register " + std::to_string(reg) + ", count " +
           std::to_string(count) + ": ok";
}

TEST(TraceRtu, AWriteAndAReadAreTracedByteForByteWithTheSilenceKept) {
    PtyPair pair;
    testsupport::DeviceProcess device({"--rtu", pair.b(), "-v"});
    RoutesFile routes(rtuRoute(pair.a()));
    TraceFile trace;
    TraceVariable variable(trace.path());
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    const Bytes values{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
    ASSERT_EQ(c.rix->Write(G, 0, 8, values.data()), ZO_OK);
    Bytes back(8);
    int32_t cb = 0;
    ASSERT_EQ(c.rix->Read(G, 0, 8, &cb, back.data()), ZO_OK);
    EXPECT_EQ(hex(back), hex(values));

    const std::vector<TracedFrame> frames = trace.frames();
    // A line just opened gets in step with a read first: then the Write and the Read.
    ASSERT_GE(frames.size(), 6u) << trace.text();
    std::vector<std::string> requests;
    for (size_t i = 0; i < frames.size(); ++i) {
        const TracedFrame& f = frames[i];
        SCOPED_TRACE(trace.text());
        EXPECT_EQ(f.endpoint, "rtu:" + pair.a());
        EXPECT_EQ(f.direction, i % 2 == 0 ? '>' : '<');
        EXPECT_TRUE(crcRight(f.bytes)) << hex(f.bytes);
        EXPECT_NE(f.reading.find(", CRC ok"), std::string::npos) << f.reading;
        if (f.direction != '>') continue;
        requests.push_back(logged(f.bytes));
        // 3.5 characters of 11 bits at 19200 baud: 2.005 ms, at least.
        double ms = 0;
        const size_t at = f.reading.find("silence ");
        ASSERT_NE(at, std::string::npos) << f.reading;
        ASSERT_EQ(std::sscanf(f.reading.c_str() + at, "silence %lf ms", &ms), 1);
        EXPECT_GE(ms, 2.005) << f.reading;
    }
    const size_t n = frames.size();
    EXPECT_EQ(
        hex(frames[n - 4].bytes),
        hex(rtuFrame({1, 0x10, 0, 0, 0, 4, 8, 0x21, 0x10, 0x43, 0x32, 0x65, 0x54, 0x87, 0x76})));
    EXPECT_EQ(hex(frames[n - 3].bytes), hex(rtuFrame({1, 0x10, 0, 0, 0, 4})));
    EXPECT_EQ(hex(frames[n - 2].bytes), hex(rtuFrame({1, 3, 0, 0, 0, 4})));
    EXPECT_EQ(hex(frames[n - 1].bytes),
              hex(rtuFrame({1, 3, 8, 0x21, 0x10, 0x43, 0x32, 0x65, 0x54, 0x87, 0x76})));
    EXPECT_EQ(frames[n - 1].reading, "unit 1, read holding registers, count 4, CRC ok");
    // Every request traced is one the simulator received, in order.
    EXPECT_EQ(device.loggedRequests(requests.size()), requests) << device.errorOutput();
}

// An adapter that hears itself: each request's copy comes back first, traced as its echo.
TEST(TraceRtu, AnAdaptersEchoIsTracedAsTheEchoOfItsRequest) {
    PtyPair pair;
    RtuFaultPeer peer(pair.b(), 1, RtuFaultPeer::Mode::Echo);
    RoutesFile routes(rtuRoute(pair.a()));
    TraceFile trace;
    TraceVariable variable(trace.path());
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    Bytes back(8);
    int32_t cb = 0;
    ASSERT_EQ(c.rix->Read(G, 0, 8, &cb, back.data()), ZO_OK);

    const std::vector<TracedFrame> frames = trace.frames();
    ASSERT_EQ(frames.size() % 3, 0u) << trace.text();
    ASSERT_FALSE(frames.empty());
    for (size_t i = 0; i < frames.size(); i += 3) {
        SCOPED_TRACE(trace.text());
        EXPECT_EQ(frames[i].direction, '>');
        EXPECT_EQ(frames[i + 1].direction, '<');
        EXPECT_EQ(hex(frames[i + 1].bytes), hex(frames[i].bytes));
        EXPECT_EQ(frames[i + 1].reading.rfind("echo: unit 1, read holding registers, address ", 0),
                  0u);
        EXPECT_EQ(frames[i + 2].reading.rfind("unit 1, read holding registers, count ", 0), 0u);
    }
}

// The answer to a read that timed out comes while the next read waits: traced as late, and
// the read's own answer after it.
TEST(TraceRtu, ALateAnswerIsTracedAsLate) {
    PtyPair pair;
    RtuFaultPeer peer(pair.b(), 1, RtuFaultPeer::Mode::Late);
    // Each read alone, so that the late answer is the DINT's own.
    RoutesFile routes(rtuRoute(pair.a(), " gather=off"));
    auto c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    const Bytes values{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    ASSERT_EQ(c.rix->Write(G, 0, 8, values.data()), ZO_OK);
    c = {};  // gives the line back
    TraceFile trace;
    TraceVariable variable(trace.path());
    auto traced = connectTo();
    ASSERT_EQ(traced.status, ZO_OK);
    Bytes buffer(4);
    int32_t cb = 0;
    {
        testsupport::StderrCapture quiet;
        EXPECT_EQ(traced.rix->Read(G, 4, 4, &cb, buffer.data()), ZO_E_TIMEOUT);
    }
    ASSERT_EQ(traced.rix->Read(G, 0, 2, &cb, buffer.data()), ZO_OK);

    const Bytes lateAnswer = rtuFrame({1, 3, 4, 0xA5, 0xA4, 0xA7, 0xA6});
    bool seen = false;
    for (const TracedFrame& f : trace.frames()) {
        if (f.reading.rfind("late: ", 0) != 0) continue;
        seen = true;
        EXPECT_EQ(hex(f.bytes), hex(lateAnswer));
        EXPECT_EQ(f.reading, "late: unit 1, read holding registers, count 2, CRC ok");
    }
    EXPECT_TRUE(seen) << trace.text();
}

}  // namespace
