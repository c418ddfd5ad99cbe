// The operating system helpers every part builds on: HOST:PORT both ways, small files that
// must not block or flood their reader, and waiting until a deadline.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "posix/host_port.h"
#include "posix/small_file.h"
#include "posix/unique_fd.h"
#include "posix/wait.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Checks splitting and joining of HOST:PORT text, reading of files up to a size limit, and waiting
// on a descriptor until a deadline. The splitter and the file reader give their reason for a
// refusal as text, and mostly its exact wording is compared. The file tests share a fixture that
// writes into a temporary directory, and the awkward cases use real kernel objects: /proc, a FIFO,
// a directory, a socket pair and a closed descriptor.
TEST(HostPort, SplitsBothFormsAndSaysWhyOtherTextIsNot) {
    const struct {
        const char* text;
        const char* host;  // nullptr: refused
        const char* port;
        const char* why;
    } cases[] = {
        {"127.0.0.1:5020", "127.0.0.1", "5020", ""},
        {"plc-hall-2:502", "plc-hall-2", "502", ""},
        {"[::1]:502", "::1", "502", ""},
        {"host:", "host", "", ""},  // the port is the caller's to check
        {"127.0.0.1", nullptr, nullptr, "expected HOST:PORT"},
        {":502", nullptr, nullptr, "no host"},
        {"::1:502", nullptr, nullptr, "an IPv6 address goes in brackets"},
        {"[::1:502", nullptr, nullptr, "no closing ']'"},
        {"[::1]502", nullptr, nullptr, "expected [IPV6]:PORT"},
        {"[]:502", nullptr, nullptr, "no host"},
    };
    for (const auto& c : cases) {
        posix::HostPort split;
        const std::string why = posix::splitHostPort(c.text, split);
        EXPECT_EQ(why, c.why) << c.text;
        // A refused text has no parts to compare, and the null host must not reach the string
        // comparisons below.
        if (!c.host) continue;
        EXPECT_EQ(split.host, c.host) << c.text;
        EXPECT_EQ(split.port, c.port) << c.text;
    }
    posix::HostPort split;
    // The third argument names the port in the message, for callers whose syntax calls it
    // something else.
    EXPECT_EQ(posix::splitHostPort("nohost", split, "TCPPORT"), "expected HOST:TCPPORT");
}

// The colons of "::1" would run into the one before the port, so brackets set them apart, in the
// form splitHostPort takes back.
TEST(HostPort, JoinsWithBracketsOnlyForIpv6) {
    EXPECT_EQ(posix::joinHostPort("127.0.0.1", 5020), "127.0.0.1:5020");
    EXPECT_EQ(posix::joinHostPort("::1", 502), "[::1]:502");
    EXPECT_EQ(posix::joinHostPort("plc", "502"), "plc:502");
}

class SmallFile : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir.file(name);
        // The temporary stream closes at the end of the statement, so the file is complete when
        // its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

TEST_F(SmallFile, ReadsARegularFileWhole) {
    // The limit is inclusive: 100 bytes pass with a limit of 100, while 101 are refused further
    // down.
    const posix::FileText read = posix::readSmallFile(write("a", std::string(100, 'x')), 100);
    ASSERT_TRUE(read.ok()) << read.why;
    EXPECT_EQ(read.text, std::string(100, 'x'));
}

// A file whose size says less than it holds (as /proc's do) is read whole all the same, and
// still refused once it runs past the limit.
TEST_F(SmallFile, ReadsWhatTheFileHoldsNotWhatItsSizeSays) {
    const posix::FileText status = posix::readSmallFile("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status.ok()) << status.why;
    EXPECT_NE(status.text.find("\nPid:"), std::string::npos);
    // Makes sure the next check means something: the file does hold more than its limit of 200
    // bytes.
    EXPECT_GT(status.text.size(), 200u);
    EXPECT_EQ(posix::readSmallFile("/proc/self/status", 200).why, "larger than 200 bytes");
}

TEST_F(SmallFile, RefusesWhatIsNoSmallRegularFileWithItsReason) {
    const posix::FileText large = posix::readSmallFile(write("b", std::string(101, 'x')), 100);
    EXPECT_EQ(large.why, "larger than 100 bytes");

    const posix::FileText missing = posix::readSmallFile(dir.file("none"), 100);
    // The error number is kept beside the text, so a caller can tell a missing file from other
    // failures.
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_EQ(missing.why.rfind("cannot be opened: ", 0), 0u) << missing.why;

    // A FIFO without a writer would block a plain open; it is refused at once.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(posix::readSmallFile(fifo, 100).why, "not a regular file");
    EXPECT_EQ(posix::readSmallFile(dir.path(), 100).why, "not a regular file");
}

TEST(Wait, ReturnsWhenReadyAndAtTheDeadlineOtherwise) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Both ends stay open through the waits; if b were closed, a would become readable with end of
    // file and the first wait would not time out.
    const posix::UniqueFd a(pair[0]), b(pair[1]);

    const auto start = posix::Clock::now();
    EXPECT_EQ(posix::waitReady(a.get(), POLLIN, start + 50ms), posix::Ready::TimedOut);
    EXPECT_GE(posix::Clock::now() - start, 50ms);

    ASSERT_EQ(::write(b.get(), "x", 1), 1);
    // The byte is already there, so the 10 seconds are just a cap and the wait returns at once.
    EXPECT_EQ(posix::waitReady(a.get(), POLLIN, posix::Clock::now() + 10s), posix::Ready::Yes);

    int closed[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, closed), 0);
    ::close(closed[0]);
    ::close(closed[1]);
    // poll itself succeeds on a closed descriptor and flags it with POLLNVAL, which must come back
    // as Failed and not as ready.
    EXPECT_EQ(posix::waitReady(closed[0], POLLIN, posix::Clock::now() + 10s), posix::Ready::Failed);
}

}  // namespace
