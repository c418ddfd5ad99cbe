// The page's HTTP side from raw sockets, with requests no browser would send: a body that
// hides a request, requests past the bounds, a port taken by another simulator, slow clients
// by the hundred, a stop while they hang on.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/device/modbus_client.h"
#include "tests/support/device_process.h"
#include "tests/support/socket_io.h"

namespace {

using namespace std::chrono_literals;

// The simulator with its page on bind:port (a free port), Modbus on 127.0.0.1.
struct Simulator {
    explicit Simulator(const std::string& bind = "127.0.0.1")
        : port(static_cast<uint16_t>(testsupport::closedPort())),
          device({"--size", "1024", "--http", bind + ":" + std::to_string(port)}) {}
    uint16_t port;
    testsupport::DeviceProcess device;

    std::string own() const { return "127.0.0.1:" + std::to_string(port); }
    uint16_t intSlot() {
        devicetest::ModbusClient client(device.port());
        return client.read(1, 1)[0];
    }
};

bool sendText(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Everything until the server closes, or nothing more comes for `quiet`.
std::string receiveAll(int fd, std::chrono::milliseconds quiet = 2s) {
    std::string in;
    while (testsupport::readable(fd, static_cast<int>(quiet.count()))) {
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string write(const std::string& host, const std::string& origin, const std::string& text) {
    return "POST /slots/INT HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + origin +
           "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\n\r\n" + text;
}

// A request refused for its Host ends its connection: its body, sent after the headers as a
// browser sends it, is never read as a request of its own, though it is one with the page's
// own Host and Origin. The same on a page served on every address.
TEST(PageHttp, TheBodyOfARefusedRequestIsNeverARequest) {
    for (const char* bind : {"127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(bind);
        Simulator s(bind);
        const std::string hidden = write(s.own(), s.own(), "777");
        const int fd = testsupport::connectLoopback(s.port);
        ASSERT_TRUE(sendText(
            fd, "POST /slots/INT HTTP/1.1\r\nHost: elsewhere.example:" + std::to_string(s.port) +
                    "\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n"));
        std::this_thread::sleep_for(100ms);
        sendText(fd, hidden);
        const std::string answers = receiveAll(fd);
        ::close(fd);
        EXPECT_EQ(count(answers, "HTTP/1.1 "), 1u) << answers;
        EXPECT_EQ(answers.rfind("HTTP/1.1 403", 0), 0u) << answers;
        EXPECT_EQ(s.intSlot(), 0u);
    }
}

// Which Host and Origin a write needs, on the loopback address and on every address.
TEST(PageHttp, AWriteNeedsTheHostOfAnAddressOrOfTheNamesAndTheOriginOfThePage) {
    struct Case {
        const char* bind;
        std::string host, origin;
        const char* status;
    };
    for (const char* bind : {"127.0.0.1", "0.0.0.0"}) {
        Simulator s(bind);
        const std::string port = std::to_string(s.port);
        const Case cases[] = {
            {bind, s.own(), s.own(), "200"},
            {bind, "localhost:" + port, "localhost:" + port, "200"},
            {bind, "LocalHost:" + port, "LocalHost:" + port, "200"},
            {bind, "192.0.2.7:" + port, "192.0.2.7:" + port, "200"},  // an address literal
            {bind, "[::1]:" + port, "[::1]:" + port, "200"},
            {bind, "elsewhere.example:" + port, "elsewhere.example:" + port, "403"},
            {bind, "127.0.0.1.nip.io:" + port, "127.0.0.1.nip.io:" + port, "403"},
            {bind, "127.0.0.1:1", "127.0.0.1:1", "403"},  // another port
            {bind, "127.0.0.1", "127.0.0.1", "403"},
            {bind, s.own(), "elsewhere.example", "403"},
            {bind, s.own(), "127.0.0.1:1", "403"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(bind) + ", Host " + c.host + ", Origin " + c.origin);
            const int fd = testsupport::connectLoopback(s.port);
            sendText(fd, write(c.host, c.origin, "5"));
            const std::string answer = receiveAll(fd, 1s);
            ::close(fd);
            EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << answer;
        }
    }
}

// A request line, headers or a body past their bounds: refused, or the connection closed,
// before the simulator has taken much of it. Nothing is written.
TEST(PageHttp, RequestsPastTheBoundsAreRefusedEarly) {
    Simulator s;
    const std::string host = "Host: " + s.own() + "\r\n";
    const std::string origin = "Origin: http://" + s.own() + "\r\n";
    struct Case {
        const char* what;
        std::string head;
        std::string filler;  // sent again and again after the head
        const char* status;  // the answer, or nullptr when the connection is just closed
    };
    const Case cases[] = {
        {"a long request line", "GET /", "a", "HTTP/1.1 414"},
        {"long headers", "GET /state HTTP/1.1\r\n" + host, "X-Filler: aaaaaaaaaaaaaaaa\r\n",
         "HTTP/1.1 431"},
        {"a body longer than a slot's text",
         "POST /slots/INT HTTP/1.1\r\n" + host + origin + "Content-Length: 10485760\r\n\r\n", "7",
         "HTTP/1.1 413"},
        {"a chunked body that goes on and on",
         "POST /slots/INT HTTP/1.1\r\n" + host + origin + "Transfer-Encoding: chunked\r\n\r\n",
         "400\r\n" + std::string(1024, '7') + "\r\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = testsupport::connectLoopback(s.port);
        ASSERT_TRUE(sendText(fd, c.head));
        // Up to 8 MiB, in pieces, until the simulator refuses to take more.
        std::string piece;
        while (piece.size() < 65536) piece += c.filler;
        std::size_t sent = 0;
        while (sent < 8u << 20 && sendText(fd, piece)) sent += piece.size();
        const std::string answer = receiveAll(fd, 1s);
        ::close(fd);
        EXPECT_LT(sent, 8u << 20) << "the simulator took it all";
        if (c.status) {
            EXPECT_EQ(answer.substr(0, 12), c.status) << answer.substr(0, 200);
        }
    }
    EXPECT_EQ(s.intSlot(), 0u);
}

TEST(PageHttp, APortInUseIsRefusedWithTheSystemsReason) {
    Simulator first;
    const auto second =
        testsupport::runCommand({testsupport::devicePath(), "--listen", "127.0.0.1:0", "--http",
                                 "127.0.0.1:" + std::to_string(first.port)});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "zorix-device: the page: cannot listen on 127.0.0.1:" +
                              std::to_string(first.port) + ": Address already in use\n");
}

// A hundred clients that never finish their requests: the page still answers at once, and
// a stop signal still ends the simulator within two seconds.
TEST(PageHttp, SlowClientsHoldUpNeitherThePageNorTheStop) {
    Simulator s;
    std::vector<int> slow;
    for (int i = 0; i < 100; ++i) {
        slow.push_back(testsupport::connectLoopback(s.port));
        sendText(slow.back(), "GET /state HTTP/1.1\r\nHost: " + s.own() + "\r\nX-Slow: ");
    }
    const int fd = testsupport::connectLoopback(s.port);
    sendText(fd, "GET /state HTTP/1.1\r\nHost: " + s.own() + "\r\nConnection: close\r\n\r\n");
    const std::string answer = receiveAll(fd);
    ::close(fd);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;

    const auto start = std::chrono::steady_clock::now();
    ::kill(s.device.pid(), SIGTERM);
    EXPECT_EQ(s.device.waitExit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    for (int f : slow) ::close(f);
}

}  // namespace
