// The frame trace of the link as any program has it, by $ZORIX_TRACE: a Read and a Write over
// Modbus TCP byte for byte against the simulator, and a trace file that cannot be written.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "posix/unique_fd.h"
#include "tests/component/link_fixture.h"
#include "tests/support/device_process.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/trace_file.h"

namespace componenttest {
namespace {

using testsupport::Bytes;
using testsupport::hex;
using testsupport::TracedFrame;
using testsupport::TraceFile;
using testsupport::TraceVariable;

TEST(Trace, AWriteAndAReadOverTcpAreTracedByteForByte) {
    testsupport::DeviceProcess device({"-v"});
    RoutesFile routes(routeLine(device.port()));
    TraceFile trace;
    TraceVariable variable(trace.path());
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    const Bytes values{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
    ASSERT_EQ(c.rix->Write(ZO_INDEX_GROUP_MEMORY, 0, 8, values.data()), ZO_OK);
    Bytes back(8);
    int32_t cb = 0;
    ASSERT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 0, 8, &cb, back.data()), ZO_OK);
    EXPECT_EQ(hex(back), hex(values));

    // Byte o of the image is byte o mod 2 of register o div 2, its low byte first; on the wire
    // every register goes high byte first.
    const struct {
        char direction;
        Bytes bytes;
        const char* reading;
    } expected[] = {
        {'>',
         {0, 1, 0,    0,    0,    0x0F, 1,    0x10, 0,    0,   0,
          4, 8, 0x21, 0x10, 0x43, 0x32, 0x65, 0x54, 0x87, 0x76},
         "transaction 1, unit 1, write multiple registers, address 0, count 4"},
        {'<',
         {0, 1, 0, 0, 0, 6, 1, 0x10, 0, 0, 0, 4},
         "transaction 1, unit 1, write multiple registers, address 0, count 4"},
        {'>',
         {0, 2, 0, 0, 0, 6, 1, 3, 0, 0, 0, 4},
         "transaction 2, unit 1, read holding registers, address 0, count 4"},
        {'<',
         {0, 2, 0, 0, 0, 0x0B, 1, 3, 8, 0x21, 0x10, 0x43, 0x32, 0x65, 0x54, 0x87, 0x76},
         "transaction 2, unit 1, read holding registers, count 4"},
    };
    const std::vector<TracedFrame> frames = trace.frames();
    ASSERT_EQ(frames.size(), std::size(expected)) << trace.text();
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].direction, expected[i].direction);
        EXPECT_EQ(frames[i].endpoint, "127.0.0.1:" + std::to_string(device.port()));
        EXPECT_EQ(hex(frames[i].bytes), hex(expected[i].bytes));
        EXPECT_EQ(frames[i].reading, expected[i].reading);
    }
    // What the simulator saw, in its own words.
    const std::vector<std::string> seen = device.loggedRequests(2);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "unit 1: write multiple registers (16), register 0, count 4: ok",
                        "unit 1: read holding registers (3), register 0, count 4: ok"}))
        << device.errorOutput();
}

// A trace that cannot be written fails Connect before the connection is opened, and says why
// in the one reason line.
TEST(Trace, ATraceFileThatCannotBeWrittenFailsConnectWithNothingSent) {
    int port = 0;
    posix::UniqueFd listener(testsupport::listenLoopback(port));
    RoutesFile routes(routeLine(port));
    TraceFile trace;
    const std::string file = trace.path() + ".missing/trace";
    TraceVariable variable(file);
    Connection c;
    std::string reason;
    {
        testsupport::StderrCapture capture;
        c = connectTo();
        reason = capture.text();
    }
    EXPECT_EQ(c.status, ZO_E_UNREACHABLE);
    EXPECT_FALSE(c.rix);
    EXPECT_EQ(reason, "zorixlink: Connect failed: " + file +
                          ": cannot open the trace file (No such file or directory), nothing "
                          "sent\n");
    EXPECT_FALSE(testsupport::readable(listener.get(), 200)) << "a connection was opened";
}

}  // namespace
}  // namespace componenttest
