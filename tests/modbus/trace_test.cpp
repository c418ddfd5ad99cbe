// The frame trace: how a line reads, that it reaches its file whole and appended, and what the
// transports trace of the frames they meet, echoes, late answers and stray bytes among them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "modbus/rtu_frame.h"
#include "modbus/rtu_session.h"
#include "modbus/tcp_transport.h"
#include "modbus/trace.h"
#include "posix/unique_fd.h"
#include "tests/support/socket_io.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/trace_file.h"

namespace {

using modbus::Pdu;
using modbus::Trace;
using testsupport::Bytes;
using testsupport::hex;
using testsupport::TracedFrame;
using testsupport::TraceFile;
using Framing = Trace::Framing;
using Seen = Trace::Seen;
using std::chrono::milliseconds;

// Checks the text of a trace line, how lines reach a file, a pipe or standard error, and which
// lines the RTU session and the TCP transport write for the bytes they meet. The first test calls
// traceLine directly on a table of frames; the others write through a Trace and read back what
// arrived. The session is fed bytes by hand, while the transport talks over loopback to a socket
// that plays the device. In both of those, frame bytes must match exactly, but a table's reading
// need only match the start of the traced one.
struct Reading {
    const char* name;
    Framing framing;
    Seen seen;
    Bytes bytes;
    // kNoSilence leaves the silence out of the line; a real value is printed in milliseconds, so
    // 2005 microseconds reads "silence 2.005 ms".
    std::chrono::nanoseconds silence;
    const char* line;
};

// What a user reads: the protocol's names for functions and exceptions, the fields the frame
// carries, and for RTU the silence kept and whether the CRC is right.
TEST(Trace, ALineNamesWhatTheFrameCarries) {
    constexpr auto none = Trace::kNoSilence;
    // The counts are in registers, not bytes: an answer with byte count 4 reads "count 2".
    // Function 0x90 is 0x10 with the exception bit 0x80 set, so it is named as write multiple
    // registers followed by the exception. Protocol and length show up just where the header does
    // not fit: there length says 9 although 4 bytes follow it.
    const Reading cases[] = {
        {"TCP read request", Framing::Tcp, Seen::Request, Bytes{0, 1, 0, 0, 0, 6, 1, 3, 0, 4, 0, 2},
         none,
         "> plc:502 00 01 00 00 00 06 01 03 00 04 00 02 | transaction 1, unit 1, read holding "
         "registers, address 4, count 2"},
        {"TCP read answer", Framing::Tcp, Seen::Answer,
         Bytes{0, 1, 0, 0, 0, 7, 1, 3, 4, 0x12, 0x34, 0xAB, 0xCD}, none,
         "< plc:502 00 01 00 00 00 07 01 03 04 12 34 ab cd | transaction 1, unit 1, read holding "
         "registers, count 2"},
        {"TCP exception", Framing::Tcp, Seen::Answer, Bytes{0, 2, 0, 0, 0, 3, 7, 0x90, 2}, none,
         "< plc:502 00 02 00 00 00 03 07 90 02 | transaction 2, unit 7, write multiple "
         "registers, exception 2 (illegal data address)"},
        {"TCP header that does not fit", Framing::Tcp, Seen::Answer,
         Bytes{0, 3, 0, 1, 0, 9, 1, 6, 0, 5}, none,
         "< plc:502 00 03 00 01 00 09 01 06 00 05 | transaction 3, protocol 1, length 9, unit 1, "
         "write single register, address 5"},
        {"TCP read/write request", Framing::Tcp, Seen::Request,
         Bytes{0, 4, 0, 0, 0, 0x0D, 1, 0x17, 0, 0, 0, 2, 0, 0x0A, 0, 1, 2, 0, 7}, none,
         "> plc:502 00 04 00 00 00 0d 01 17 00 00 00 02 00 0a 00 01 02 00 07 | transaction 4, "
         "unit 1, read/write multiple registers, read address 0, count 2, write address 10, "
         "count 1"},
        {"TCP half a header", Framing::Tcp, Seen::Incomplete, Bytes{0, 5, 0}, none,
         "< plc:502 00 05 00 | incomplete: no header"},
        {"RTU request after its silence", Framing::Rtu, Seen::Request,
         Bytes{1, 3, 0, 0, 0, 2, 0xC4, 0x0B}, std::chrono::microseconds(2005),
         "> plc:502 01 03 00 00 00 02 c4 0b | unit 1, read holding registers, address 0, "
         "count 2, silence 2.005 ms, CRC ok"},
        {"RTU echo", Framing::Rtu, Seen::Echo, Bytes{1, 3, 0, 0, 0, 2, 0xC4, 0x0B}, none,
         "< plc:502 01 03 00 00 00 02 c4 0b | echo: unit 1, read holding registers, address 0, "
         "count 2, CRC ok"},
        {"RTU late write confirmation", Framing::Rtu, Seen::Late,
         Bytes{1, 0x10, 0, 8, 0, 3, 0x01, 0xCA}, none,
         "< plc:502 01 10 00 08 00 03 01 ca | late: unit 1, write multiple registers, address 8, "
         "count 3, CRC ok"},
        {"RTU wrong CRC", Framing::Rtu, Seen::Answer, Bytes{1, 3, 2, 0, 7, 0xF9, 0x87}, none,
         "< plc:502 01 03 02 00 07 f9 87 | unit 1, read holding registers, count 1, CRC wrong"},
        {"RTU mask write cut short", Framing::Rtu, Seen::Incomplete, Bytes{1, 0x16, 0, 3}, none,
         "< plc:502 01 16 00 03 | incomplete: unit 1, mask write register, address 3"},
        {"stray bytes", Framing::Rtu, Seen::Stray, Bytes{0, 0xFF}, none,
         "< plc:502 00 ff | stray bytes"},
    };
    for (const Reading& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modbus::traceLine("plc:502", c.framing, c.seen, c.bytes.data(), c.bytes.size(),
                                    c.silence),
                  c.line);
    }
}

// A file shared by several writers: every line is appended whole after what was there, with
// the wall-clock time (UTC) to the microsecond.
TEST(Trace, LinesAreAppendedWholeWithTheirTime) {
    TraceFile file;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before either trace opens it.
    std::ofstream(file.path()) << "kept\n";
    // Two traces opened separately on one path stand for two programs: lines stay whole because of
    // how each is appended, not because the writers share an object.
    auto first = Trace::open(file.path());
    auto second = Trace::open(file.path());
    ASSERT_TRUE(first && second);
    // In hex, 255 bytes take over 700 characters, so a line written in pieces would have a good
    // chance of being split by the other writer.
    const Bytes frame(255, 0x5A);
    const std::time_t before = std::time(nullptr);
    std::thread other([&] {
        for (int i = 0; i < 200; ++i)
            second->frame("b", Framing::Rtu, Seen::Stray, frame.data(), frame.size());
    });
    for (int i = 0; i < 200; ++i)
        first->frame("a", Framing::Rtu, Seen::Stray, frame.data(), frame.size());
    // Both the later time and the file's text are taken after the join, when the 400 lines have
    // been written.
    other.join();
    const std::time_t after = std::time(nullptr);

    const std::string text = file.text();
    // rfind with position 0 tries that position alone, so this asks whether the text begins with
    // "kept\n". Those 5 characters are then skipped before parsing.
    ASSERT_EQ(text.rfind("kept\n", 0), 0u);
    const std::vector<TracedFrame> frames = testsupport::parseTrace(text.substr(5));
    ASSERT_EQ(frames.size(), 400u);
    for (const TracedFrame& f : frames) {
        ASSERT_EQ(hex(f.bytes), hex(frame));
        EXPECT_EQ(f.reading, "stray bytes");
        std::tm utc{};
        // strptime stops after the whole seconds and leaves the fraction unread, which suits the
        // comparison with time(), itself in whole seconds. The tm starts zeroed because strptime
        // sets just the fields it parses.
        ASSERT_TRUE(strptime(f.time.c_str(), "%Y-%m-%dT%H:%M:%S", &utc));
        // timegm takes the fields as UTC; mktime would shift them by the machine's time zone.
        const std::time_t at = timegm(&utc);
        EXPECT_GE(at, before);
        EXPECT_LE(at, after);
    }
}

// A trace that cannot be opened comes back as null with the cause left in errno, so a caller can
// report it.
TEST(Trace, AFileThatCannotBeWrittenIsNoTraceAndDashIsStandardError) {
    TraceFile file;
    // Cleared so that an ENOENT left by an earlier call cannot pass for this one's.
    errno = 0;
    // The directory "<path>.d" does not exist, and opening a trace does not create it.
    EXPECT_EQ(Trace::open(file.path() + ".d/trace"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    ::mkdir((file.path() + ".dir").c_str(), 0755);
    EXPECT_EQ(Trace::open(file.path() + ".dir"), nullptr);
    EXPECT_EQ(errno, EISDIR);

    // The capture is in place before the trace is opened and written, so the line lands in it and
    // not in the test's output.
    testsupport::StderrCapture capture;
    auto trace = Trace::open("-");
    ASSERT_TRUE(trace);
    const uint8_t bytes[] = {0xBE, 0xEF};
    trace->frame("x", Framing::Tcp, Seen::Stray, bytes, sizeof bytes);
    const std::vector<TracedFrame> frames = testsupport::parseTrace(capture.text());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, Bytes({0xBE, 0xEF}));
    EXPECT_FALSE(std::ifstream(file.path()).good());  // "-" named no file
}

// A pipe waits for a reader when it is opened for writing: the link would hang in Connect.
TEST(Trace, APipeThatNobodyReadsIsRefusedAtOnceAndOneThatIsReadTakesTheLines) {
    TraceFile file;
    const std::string pipe = file.path() + ".pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The open runs in its own thread so that one that blocks can be noticed after 2 seconds.
    // errno belongs to the thread, so it is read there and handed back with the result.
    auto opened = std::async(std::launch::async, [&] {
        errno = 0;
        const bool ok = Trace::open(pipe) != nullptr;
        return std::pair{ok, errno};
    });
    if (opened.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        // Without a reader the blocked open would never return, and the future from std::async
        // waits for its task when destroyed, so the test would hang instead of failing. O_NONBLOCK
        // lets the reading end open without a writer.
        const posix::UniqueFd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK));  // lets it go
        opened.wait();
        FAIL() << "opening the pipe waited for a reader";
    }
    // ENXIO is what a non-blocking open for writing gives on a FIFO that has no reader.
    EXPECT_EQ(opened.get(), std::pair(false, ENXIO));

    // The reader has to exist before Trace::open, or the open is refused as above. Being
    // non-blocking, it also makes the read below fail at once if no line was written.
    const posix::UniqueFd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK));
    auto trace = Trace::open(pipe);
    ASSERT_TRUE(trace);
    const uint8_t bytes[] = {0xBE, 0xEF};
    trace->frame("x", Framing::Tcp, Seen::Stray, bytes, sizeof bytes);
    char line[256];
    const ssize_t n = ::read(reader.get(), line, sizeof line);
    ASSERT_GT(n, 0);
    // read adds no terminating zero, so the string is built from the n bytes that came.
    EXPECT_NE(std::string(line, size_t(n)).find("be ef"), std::string::npos);
}

// --- What the RTU session traces of the bytes a line delivers.

Bytes frameOf(uint8_t unit, Bytes pdu) {
    // Wraps PDU bytes as a whole RTU frame: encode puts the unit in front and the CRC behind and
    // returns the length. The PDU {3, 0, 0, 0, 3} for unit 1 thus becomes 8 bytes. The bytes
    // passed must fit p.bytes, since std::copy checks no bounds.
    Pdu p;
    p.size = pdu.size();
    std::copy(pdu.begin(), pdu.end(), p.bytes.begin());
    uint8_t f[modbus::rtu::kMaxFrameBytes];
    return Bytes(f, f + modbus::rtu::encode(unit, p, f));
}

// Joins frames into what a line delivers in one go. The left operand is taken by value, so the
// frames in the tables stay unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One line the trace should hold. A short reading such as "unit 1" is enough where the bytes
// already tell which frame is meant.
struct Expected {
    const char* reading;  // how the reading begins
    Bytes bytes;
};

// One delivery to a fresh session and the lines it should leave, in the order the bytes came.
struct SessionCase {
    const char* name;
    bool earlierUnanswered;  // a read of 2 registers went unanswered before
    Bytes line;              // delivered at once
    bool timesOut;           // the wait ends without an answer
    std::vector<Expected> traced;
};

// Every case asks for 3 registers and then hands the session its bytes in a single take(). Frames
// that do not settle the request are checked after unanswered() has ended the wait.
TEST(Trace, TheRtuSessionTracesEachFrameAsWhatItFoundItToBe) {
    const Pdu request = modbus::readRegistersRequest(0, 3);
    const Bytes echo = frameOf(1, {3, 0, 0, 0, 3});
    const Bytes answer = frameOf(1, {3, 6, 0, 1, 0, 2, 0, 3});
    // Byte count 4 means 2 registers: this fits the earlier read of 2 and not the current read of
    // 3, which is what marks it as late.
    const Bytes late = frameOf(1, {3, 4, 0, 9, 0, 9});
    const Bytes otherUnit = frameOf(2, {3, 6, 0, 1, 0, 2, 0, 3});
    Bytes badCrc = answer;
    // Flips one bit in the CRC and leaves the PDU alone, so the reading still says count 3 but
    // ends in "CRC wrong".
    badCrc.back() ^= 0x40;
    // The first five bytes are unit, function, byte count 6 and one register. The byte count is
    // there, so the incomplete frame can still be read as count 3.
    const Bytes cut(answer.begin(), answer.begin() + 5);
    const SessionCase cases[] = {
        {"echo, then the answer",
         false,
         echo + answer,
         false,
         {{"echo: unit 1, read holding registers, address 0, count 3", echo},
          {"unit 1, read holding registers, count 3, CRC ok", answer}}},
        {"noise around the answer",
         false,
         Bytes{0, 0xFF} + answer + Bytes{0x55},
         false,
         {{"stray bytes", {0, 0xFF}}, {"unit 1", answer}, {"stray bytes", {0x55}}}},
        {"a late answer first",
         true,
         late + answer,
         false,
         {{"late: unit 1, read holding registers, count 2", late}, {"unit 1", answer}}},
        {"another unit's answer",
         false,
         otherUnit,
         false,
         {{"unit 2, read holding registers, count 3, CRC ok", otherUnit}}},
        {"a broken CRC",
         false,
         badCrc,
         true,
         {{"unit 1, read holding registers, count 3, CRC wrong", badCrc}}},
        {"an answer cut short",
         false,
         cut,
         true,
         {{"incomplete: unit 1, read holding registers, count 3", cut}}},
    };
    for (const SessionCase& c : cases) {
        SCOPED_TRACE(c.name);
        TraceFile file;
        auto trace = Trace::open(file.path());
        // Declared before the session, as is the trace, so both outlive it: setTrace is given
        // pointers to them.
        const std::string endpoint = "rtu:/dev/line";
        modbus::RtuSession session(1);
        uint8_t frame[modbus::rtu::kMaxFrameBytes];
        // Leaves a read of 2 registers open to a late answer. It happens before the trace is set,
        // so none of it can appear among the lines compared.
        if (c.earlierUnanswered) {
            session.start(modbus::readRegistersRequest(0, 2), frame);
            session.unanswered();
        }
        session.setTrace(trace.get(), &endpoint);
        // The session traces what it receives, not this request: the expected lines hold no '>'
        // entry for it.
        session.start(request, frame);
        Pdu got;
        const auto step = session.take(c.line.data(), c.line.size(), got);
        // More means the session is still waiting for bytes. unanswered() then plays the
        // transport's timeout, after which the broken or cut frame must be in the trace.
        if (c.timesOut) {
            EXPECT_EQ(step, modbus::RtuSession::Step::More);
            session.unanswered();
        }
        const std::vector<TracedFrame> frames = file.frames();
        EXPECT_EQ(frames.size(), c.traced.size()) << file.text();
        // Stops at the shorter list, so a wrong number of lines is reported above without reading
        // past the end here.
        for (size_t i = 0; i < std::min(frames.size(), c.traced.size()); ++i) {
            EXPECT_EQ(frames[i].direction, '<');
            EXPECT_EQ(frames[i].endpoint, endpoint);
            EXPECT_EQ(hex(frames[i].bytes), hex(c.traced[i].bytes));
            EXPECT_EQ(frames[i].reading.rfind(c.traced[i].reading, 0), 0u) << frames[i].reading;
        }
    }
}

// --- What the TCP transport traces, against a device at the far end of a loopback connection
// that answers with bytes of the test's choosing.

struct TcpCase {
    const char* name;
    Bytes reply;  // sent when the request came
    modbus::Failure failure;
    std::vector<Expected> received;  // traced after the request
};

// Each case has its own transport, so its single request is always transaction 1 and the replies
// can be written out beforehand.
TEST(Trace, TheTcpTransportTracesTheRequestAndWhatCameByteForByte) {
    const Bytes answer{0, 1, 0, 0, 0, 7, 1, 3, 4, 0x12, 0x34, 0x56, 0x78};
    // Well formed in itself, but no request is open for it once the answer is complete. It is
    // traced as stray bytes, and the exchange fails although the right answer came first.
    const Bytes forged{0, 2, 0, 0, 0, 5, 1, 3, 2, 0, 0};
    const Bytes otherTransaction{0, 9, 0, 0, 0, 7, 1, 3, 4, 0, 0, 0, 0};
    // Nine of 13 bytes: the 7-byte header, the function and byte count 4. That is enough to read
    // "count 2", though no register has come.
    const Bytes half(answer.begin(), answer.begin() + 9);
    const TcpCase cases[] = {
        {"the answer",
         answer,
         modbus::Failure::None,
         {{"transaction 1, unit 1, read holding registers, count 2", answer}}},
        {"a forged frame after it",
         answer + forged,
         modbus::Failure::Mismatch,
         {{"transaction 1", answer}, {"stray bytes", forged}}},
        {"another transaction's",
         otherTransaction,
         modbus::Failure::Mismatch,
         {{"transaction 9, unit 1", otherTransaction}}},
        {"half an answer",
         half,
         modbus::Failure::TimedOut,
         {{"incomplete: transaction 1, unit 1, read holding registers, count 2", half}}},
    };
    for (const TcpCase& c : cases) {
        SCOPED_TRACE(c.name);
        TraceFile file;
        int port = 0;
        posix::UniqueFd listener(testsupport::listenLoopback(port));
        modbus::TcpTransport transport("127.0.0.1", port, 1);
        transport.setTrace(Trace::open(file.path()));
        // The kernel completes the connection from the listener's backlog, so open succeeds before
        // accept is called and needs no second thread.
        ASSERT_TRUE(transport.open(modbus::Clock::now() + milliseconds(1000)).ok());
        posix::UniqueFd device(::accept(listener.get(), nullptr, nullptr));
        Bytes seen(64);
        // exchange blocks until the answer comes, so the device needs a thread of its own. It
        // waits for the request first, since bytes sent earlier would count as unasked.
        std::thread peer([&] {
            ssize_t n = -1;
            if (testsupport::readable(device.get(), 1000))
                n = ::recv(device.get(), seen.data(), seen.size(), 0);
            // Trimmed to what came; a failed read leaves it empty, and the comparison with the
            // traced request then fails.
            seen.resize(n > 0 ? static_cast<size_t>(n) : 0);
            testsupport::sendAll(device.get(), c.reply.data(), c.reply.size());
        });
        Pdu got;
        const modbus::Outcome o = transport.exchange(modbus::readRegistersRequest(4, 2), got,
                                                     modbus::Clock::now() + milliseconds(300));
        // The thread writes to seen, so it is joined before seen is read.
        peer.join();
        EXPECT_EQ(o.failure, c.failure);

        const std::vector<TracedFrame> frames = file.frames();
        // An ASSERT would leave the whole test; this reports the case and goes on to the next
        // without indexing lines that are not there. The 1 stands for the request's own line.
        if (frames.size() != 1 + c.received.size()) {
            ADD_FAILURE() << "traced:\n" << file.text();
            continue;
        }
        EXPECT_EQ(frames[0].direction, '>');
        EXPECT_EQ(frames[0].endpoint, "127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(hex(frames[0].bytes), hex(seen));  // what the device received
        // Length 6 covers the unit and the 5 bytes of the PDU: function 3, address 4, count 2.
        EXPECT_EQ(hex(frames[0].bytes), hex({0, 1, 0, 0, 0, 6, 1, 3, 0, 4, 0, 2}));
        for (size_t i = 0; i < c.received.size(); ++i) {
            EXPECT_EQ(frames[1 + i].direction, '<');
            EXPECT_EQ(hex(frames[1 + i].bytes), hex(c.received[i].bytes));
            EXPECT_EQ(frames[1 + i].reading.rfind(c.received[i].reading, 0), 0u)
                << frames[1 + i].reading;
        }
    }
}

// Bytes a device sent while nothing was asked end the connection before anything is sent:
// the trace shows them, and no request.
TEST(Trace, BytesSentUnaskedAreTracedAsStrayAndNothingIsSent) {
    TraceFile file;
    int port = 0;
    posix::UniqueFd listener(testsupport::listenLoopback(port));
    modbus::TcpTransport transport("127.0.0.1", port, 1);
    transport.setTrace(Trace::open(file.path()));
    ASSERT_TRUE(transport.open(modbus::Clock::now() + milliseconds(1000)).ok());
    posix::UniqueFd device(::accept(listener.get(), nullptr, nullptr));
    // A complete exception frame, 0x83 being function 3 with the exception bit. It is stray all
    // the same, because no request was open when it came.
    const Bytes unasked{0, 7, 0, 0, 0, 3, 1, 0x83, 4};
    testsupport::sendAll(device.get(), unasked.data(), unasked.size());
    std::this_thread::sleep_for(milliseconds(50));  // until it is in the link's socket
    Pdu got;
    const modbus::Outcome o = transport.exchange(modbus::readRegistersRequest(0, 1), got,
                                                 modbus::Clock::now() + milliseconds(300));
    EXPECT_EQ(o.failure, modbus::Failure::Lost);
    // unsent tells the caller that the request never left, so the device cannot have acted on it.
    EXPECT_TRUE(o.unsent);
    const std::vector<TracedFrame> frames = file.frames();
    // A single line, and that one incoming, shows that no request was traced.
    ASSERT_EQ(frames.size(), 1u) << file.text();
    EXPECT_EQ(frames[0].direction, '<');
    EXPECT_EQ(hex(frames[0].bytes), hex(unasked));
    EXPECT_EQ(frames[0].reading, "stray bytes");
}

}  // namespace
