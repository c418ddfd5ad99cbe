// The serial line as the link and the simulator open it, on a pseudo-terminal pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "modbus/client.h"
#include "modbus/rtu_transport.h"
#include "modbus/serial_port.h"
#include "tests/serial/line_speed.h"
#include "tests/serial/rtu_fault_peer.h"
#include "tests/serial/serial_peers.h"
#include "tests/support/pty_pair.h"

namespace {

using modbus::PortError;
using modbus::SerialLine;
using modbus::SerialPort;
using testsupport::PtyPair;

SerialLine lineOn(const std::string& device, int baud = 19200, char parity = 'E', int stop = 1) {
    SerialLine line;
    line.device = device;
    line.baud = baud;
    line.parity = parity;
    line.stopBits = stop;
    return line;
}

int fdOf(const SerialPort& port) { return modbus_get_socket(port.context()); }

// libmodbus maps rates to the system's constants by a table of its own and opens any rate it
// does not know at 9600 without a word: every rate a route may name must arrive on the line.
TEST(SerialPort, EveryRateARouteMayNameIsTheRateOfTheLine) {
    PtyPair pair;
    int tried = 0;
    for (int baud :
         {50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
          2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
          576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000}) {
        if (!modbus::baudSettable(baud)) continue;
        ++tried;
        SCOPED_TRACE(baud);
        SerialPort port(lineOn(pair.a(), baud), 1);
        PortError e = port.open();
        ASSERT_TRUE(e.ok()) << e.detail << ": " << std::strerror(e.error);
        EXPECT_EQ(serialtest::lineRate(fdOf(port)), baud);
    }
    EXPECT_GE(tried, 9);  // 110 to 38400 at least
}

struct Framing {
    char parity;
    int stop;
    tcflag_t expected;  // of PARODD | CSTOPB
};

// A pseudo-terminal clears PARENB whatever is asked, so parity shows only as odd or not.
TEST(SerialPort, StopBitsAndOddParityAreThoseOfTheRoute) {
    PtyPair pair;
    const Framing cases[] = {
        {'E', 1, 0}, {'O', 1, PARODD}, {'N', 2, CSTOPB}, {'N', 1, 0}, {'O', 2, PARODD | CSTOPB}};
    for (const Framing& c : cases) {
        SCOPED_TRACE(std::string(1, c.parity) + std::to_string(c.stop));
        SerialPort port(lineOn(pair.a(), 19200, c.parity, c.stop), 1);
        ASSERT_TRUE(port.open().ok());
        termios t{};
        ASSERT_EQ(tcgetattr(fdOf(port), &t), 0);
        EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB), c.expected);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    }
}

// Another program holds the line as serial programs lock one: refused, and its settings are
// left as that program set them.
TEST(SerialPort, ALineLockedByAnotherProgramIsRefusedUntouched) {
    PtyPair pair;
    serialtest::LineHolder holder(pair.a(), 9600);
    SerialPort port(lineOn(pair.a(), 115200), 1);
    PortError e = port.open();
    EXPECT_EQ(e.error, EBUSY);
    ASSERT_NE(e.detail, nullptr);
    EXPECT_STREQ(e.detail, "in use: another program has locked the line");
    EXPECT_FALSE(port.isOpen());
    int fd = ::open(pair.a().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(serialtest::lineRate(fd), 9600);
    ::close(fd);

    holder.release();
    EXPECT_TRUE(port.open().ok());
}

TEST(SerialPort, ALineHeldByThisProcessIsRefusedToASecondOpenerUntilClosed) {
    PtyPair pair;
    SerialPort first(lineOn(pair.a()), 1);
    ASSERT_TRUE(first.open().ok());
    SerialPort second(lineOn(pair.a()), 2);
    EXPECT_EQ(second.open().error, EBUSY);
    first.close();
    EXPECT_TRUE(second.open().ok());
}

// Whether an unprivileged program may open `path` now: its errno, 0 when it could.
int unprivilegedOpen(const std::string& path) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(200);
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : (errno & 0x7F));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program that does not lock still cannot open the line while it is held (only one with
// CAP_SYS_ADMIN can).
TEST(SerialPort, AnOpenLineIsExclusiveAlsoForProgramsThatDoNotLock) {
    PtyPair pair;
    // The pseudo-terminal itself (the link's directory is the test's alone), opened by anyone,
    // so that only exclusivity can refuse.
    std::string pts = std::filesystem::canonical(pair.a());
    ASSERT_EQ(::chmod(pts.c_str(), 0666), 0);
    ASSERT_EQ(unprivilegedOpen(pts), 0);
    {
        SerialPort port(lineOn(pair.a()), 1);
        ASSERT_TRUE(port.open().ok());
        EXPECT_EQ(unprivilegedOpen(pts), EBUSY);
    }
    EXPECT_EQ(unprivilegedOpen(pts), 0);
}

// A program that holds the line and dies without closing it, by a signal it may catch or
// by one it may not, leaves the line usable for everyone: a pseudo-terminal's other end keeps
// it open, so the kernel alone would keep it exclusive.
TEST(SerialPort, AProgramThatDiesHoldingTheLineLeavesItUsable) {
    for (int sig : {SIGINT, SIGTERM, SIGKILL, SIGSEGV}) {
        SCOPED_TRACE(strsignal(sig));
        PtyPair pair;
        std::string pts = std::filesystem::canonical(pair.a());
        ASSERT_EQ(::chmod(pts.c_str(), 0666), 0);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t holder = ::fork();
        if (holder == 0) {
            ::signal(SIGSEGV, SIG_DFL);
            SerialPort port(lineOn(pair.a()), 1);
            const char ok = port.open().ok() ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char ok = 0;
        ASSERT_EQ(::read(ready[0], &ok, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(ok, 'y');
        EXPECT_EQ(unprivilegedOpen(pts), EBUSY);
        ::kill(holder, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(holder, &status, 0), holder);
        ASSERT_TRUE(WIFSIGNALED(status));
        int error = EBUSY;
        for (int i = 0; i < 200 && error == EBUSY; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            error = unprivilegedOpen(pts);
        }
        EXPECT_EQ(error, 0);
    }
}

struct BadDevice {
    const char* what;
    std::string path;
    int error;
    const char* detail;
};

TEST(SerialPort, WhatIsNoSerialLineIsRefusedWithItsReason) {
    testsupport::TempDir dir;
    std::ofstream(dir.file("plain")) << "not a line";
    const BadDevice cases[] = {
        {"missing", dir.file("ttyUSB9"), ENOENT, "cannot open the serial line"},
        {"regular file", dir.file("plain"), ENOTTY, "not a serial line"},
        {"/dev/null", "/dev/null", ENOTTY, "not a serial line"},
    };
    for (const BadDevice& c : cases) {
        SCOPED_TRACE(c.what);
        SerialPort port(lineOn(c.path), 1);
        PortError e = port.open();
        EXPECT_EQ(e.error, c.error);
        ASSERT_NE(e.detail, nullptr);
        EXPECT_STREQ(e.detail, c.detail);
        EXPECT_FALSE(port.isOpen());
    }
}

// A pseudo-terminal has no RS-485 driver: asked for, the line is refused rather than used in
// a mode nobody set.
TEST(SerialPort, Rs485OnALineWithoutItIsRefused) {
    PtyPair pair;
    SerialLine line = lineOn(pair.a());
    line.rs485 = true;
    SerialPort port(line, 1);
    PortError e = port.open();
    EXPECT_NE(e.error, 0);
    ASSERT_NE(e.detail, nullptr);
    EXPECT_STREQ(e.detail, "the adapter cannot be switched to RS-485");
    EXPECT_FALSE(port.isOpen());
    // and not left taken
    SerialPort plain(lineOn(pair.a()), 1);
    EXPECT_TRUE(plain.open().ok());
}

// The line is waited on with poll(), not select(): a process whose descriptors below 1024 are
// all in use still opens a line and exchanges frames on it.
TEST(SerialPort, ALineAboveTheSelectLimitStillServes) {
    PtyPair pair;
    serialtest::RtuFaultPeer peer(pair.b(), 1, serialtest::RtuFaultPeer::Mode::Serve);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max < FD_SETSIZE + 64) GTEST_SKIP() << "descriptor limit " << old.rlim_max;
    rlimit raised = old;
    raised.rlim_cur = FD_SETSIZE + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        if (fd >= FD_SETSIZE) {
            ::close(fd);
            break;
        }
        filler.push_back(fd);
    }
    {
        modbus::RtuTransport line(lineOn(pair.a()), 1);
        const auto deadline = modbus::Clock::now() + std::chrono::seconds(2);
        modbus::Outcome o = line.open(deadline);
        ASSERT_TRUE(o.ok()) << o.detail;
        modbus::Pdu answer;
        o = line.exchange(modbus::readRegistersRequest(0, 2), answer, deadline);
        EXPECT_TRUE(o.ok()) << int(o.failure) << " " << o.error;
        EXPECT_EQ(answer.size, 6u);
    }
    for (int fd : filler) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
