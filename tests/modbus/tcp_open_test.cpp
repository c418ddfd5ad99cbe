// Opening a Modbus TCP connection within the call's time limit: the name's look-up counts
// against it, and a name's addresses share it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "modbus/tcp_transport.h"
#include "posix/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace modbus {
namespace {

using namespace std::chrono_literals;

long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A listening socket on 127.0.0.1 and its address. With `blackHole` its one place in the
// queue is taken, so that a connection attempt to it gets no answer at all.
struct Listener {
    explicit Listener(bool blackHole) {
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), length) != 0 ||
            ::listen(fd.get(), 0) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address.storage), &length) != 0)
            throw std::runtime_error("listener");
        address.length = length;
        if (!blackHole) return;
        filler.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(filler.get(), reinterpret_cast<sockaddr*>(&address.storage), length) != 0)
            throw std::runtime_error("filler");
    }
    posix::UniqueFd fd;
    posix::UniqueFd filler;
    SocketAddress address;
};

TEST(TcpOpen, AnAddressThatSwallowsPacketsLeavesTimeForTheNextOne) {
    Listener blackHole(true);
    Listener working(false);
    posix::UniqueFd fd;
    const auto start = Clock::now();
    const Outcome opened = connectFirst({blackHole.address, working.address}, start + 600ms, fd);
    EXPECT_TRUE(opened.ok()) << static_cast<int>(opened.failure);
    EXPECT_TRUE(fd);
    // The first address had its share, and the whole took no longer than the limit.
    EXPECT_GE(millisecondsSince(start), 290);
    EXPECT_LT(millisecondsSince(start), 700);
}

// What the child in a namespace of its own reports by its exit status.
enum Step : int {
    kPassed = 0,
    kNoNamespace = 77,
    kSetUpFailed = 10,
    kNotTimedOut = 11,
    kPastTheLimit = 12,
    kSecondNotTimedOut = 13,
};

bool writeFile(const char* path, const std::string& text) {
    posix::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    return fd && ::write(fd.get(), text.data(), text.size()) == ssize_t(text.size());
}

// In the new user, mount and network namespaces of a process that was `uid` and `gid`: a
// loopback that is up, a resolv.conf whose only name server is 127.0.0.1, and a socket there
// that takes every query and answers none.
bool silentNameServer(uid_t uid, gid_t gid, const std::string& resolvConf,
                      posix::UniqueFd& server) {
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return false;
    posix::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (::ioctl(control.get(), SIOCGIFFLAGS, &lo) != 0) return false;
    lo.ifr_flags |= IFF_UP;
    if (::ioctl(control.get(), SIOCSIFFLAGS, &lo) != 0) return false;
    server.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int lookUpAgainstASilentNameServer(const std::string& resolvConf) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return kNoNamespace;
    posix::UniqueFd server;
    if (!silentNameServer(uid, gid, resolvConf, server)) return kSetUpFailed;
    {
        TcpTransport transport("device.example.test", 502, 1);
        const auto start = Clock::now();
        const Outcome opened = transport.open(start + 500ms);
        if (opened.failure != Failure::TimedOut) return kNotTimedOut;
        if (millisecondsSince(start) > 700) return kPastTheLimit;
    }
    // The link is gone and its look-up with it; the next one starts afresh.
    TcpTransport transport("device.example.test", 502, 1);
    if (transport.open(Clock::now() + 100ms).failure != Failure::TimedOut)
        return kSecondNotTimedOut;
    return kPassed;
}

TEST(TcpOpen, TheLookUpCountsAgainstTheLimitAndOneGivenUpOnLeavesNothing) {
    testsupport::TempDir dir("zorix-resolv");
    const std::string resolvConf = dir.file("resolv.conf");
    std::ofstream(resolvConf) << "nameserver 127.0.0.1\n";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // exit(), not _exit(): the program ends as it normally would after the look-ups.
    if (child == 0) std::exit(lookUpAgainstASilentNameServer(resolvConf));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended on signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no user namespaces here";
    EXPECT_EQ(WEXITSTATUS(status), kPassed)
        << "10: no namespace set up, 11: not a timeout, 12: past the limit, 13: the second "
           "look-up not a timeout";
}

}  // namespace
}  // namespace modbus
