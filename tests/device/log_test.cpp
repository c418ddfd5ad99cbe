// The simulator's log: the lines --log and -v write for a table of requests, from a raw
// client so that frames libmodbus would never send can be among them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/device/modbus_client.h"
#include "tests/support/child_process.h"
#include "tests/support/device_process.h"

namespace {

using devicetest::RawClient;
using Bytes = std::vector<uint8_t>;

// The log's lines with their "zorix-device: HH:MM:SS.mmm 127.0.0.1:PORT " cut off, once at
// least `count` of them are there (or after two seconds). A line of another form fails.
std::vector<std::string> logLines(const testsupport::DeviceProcess& device, std::size_t count) {
    static const std::regex prefix(
        R"(^zorix-device: \d\d:\d\d:\d\d\.\d\d\d 127\.0\.0\.1:\d+ (.*)$)");
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
        lines.clear();
        std::istringstream in(device.errorOutput());
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_match(line, m, prefix))
                lines.push_back(m[1]);
            else
                ADD_FAILURE() << "not a log line: " << line;
        }
        if (lines.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return lines;
}

// Sends each frame on one connection, waiting for each answer, then closes it.
void sendAll(uint16_t port, const std::vector<Bytes>& frames) {
    RawClient client(port);
    for (const Bytes& f : frames) {
        client.send(f);
        // The whole answer, by the length in its header, before the next request.
        const Bytes header = client.receive(6);
        ASSERT_EQ(header.size(), 6u);
        const std::size_t rest = std::size_t(header[4] << 8 | header[5]);
        ASSERT_EQ(client.receive(rest).size(), rest);
    }
}

TEST(Log, VerboseWritesALinePerRequestWithItsResult) {
    testsupport::DeviceProcess device({"--size", "64", "-v"});
    struct Case {
        Bytes frame;
        std::string line;
    };
    const std::vector<Case> cases = {
        {devicetest::frame(1, {0x03, 0x00, 0x00, 0x00, 0x0A}),
         "unit 1: read holding registers (3), register 0, count 10: ok"},
        {devicetest::frame(1, {0x10, 0x00, 0x02, 0x00, 0x01, 0x02, 0x12, 0x34}),
         "unit 1: write multiple registers (16), register 2, count 1: ok"},
        {devicetest::frame(1, {0x16, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF}),
         "unit 1: mask write register (22), register 0, count 1: ok"},
        {devicetest::frame(1, {0x10, 0x00, 0x1E, 0x00, 0x04, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}),
         "unit 1: write multiple registers (16), register 30, count 4: exception 2 (illegal "
         "data address)"},
        {devicetest::frame(1, {0x01, 0x00, 0x08, 0x00, 0x10}),
         "unit 1: read coils (1), coil 8, count 16: ok"},
        {devicetest::frame(1, {0x02, 0x02, 0x00, 0x00, 0x01}),
         "unit 1: read discrete inputs (2), input 512, count 1: exception 2 (illegal data "
         "address)"},
        {devicetest::frame(1, {0x0F, 0x00, 0x03, 0x00, 0x02, 0x01, 0x03}),
         "unit 1: write multiple coils (15), coil 3, count 2: ok"},
        {devicetest::frame(1, {0x2B, 0x0E, 0x01, 0x00}),
         "unit 1: read device identification (43): ok"},
        {devicetest::frame(1, {0x08, 0x00, 0x00, 0x00, 0x00}),
         "unit 1: function 0x08: exception 1 (illegal function)"},
        {devicetest::frame(7, {0x03, 0x00, 0x00, 0x00, 0x01}),
         "unit 7: read holding registers (3): exception 11 (gateway target device failed to "
         "respond)"},
        {devicetest::frame(1, {0x11}), "unit 1: report server id (17): ok"},
    };
    std::vector<Bytes> frames;
    for (const Case& c : cases) frames.push_back(c.frame);
    sendAll(device.port(), frames);

    std::vector<std::string> expected{"connected"};
    for (const Case& c : cases) expected.push_back(c.line);
    expected.push_back("closed (closed by the peer)");
    EXPECT_EQ(logLines(device, expected.size()), expected);
}

TEST(Log, ABadFrameIsLoggedAsTheReasonItsConnectionIsDropped) {
    testsupport::DeviceProcess device({"-v"});
    RawClient client(device.port());
    // Protocol identifier 5: not a Modbus TCP frame, the stream is lost.
    client.send({0x00, 0x01, 0x00, 0x05, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    EXPECT_TRUE(client.closedByServer());
    const std::vector<std::string> lines = logLines(device, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "connected");
    EXPECT_EQ(lines[1].rfind("closed (", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("malformed"), std::string::npos) << lines[1];
}

TEST(Log, LogAloneWritesConnectionsButNoRequests) {
    testsupport::DeviceProcess device({"--log"});
    sendAll(device.port(), {devicetest::frame(1, {0x03, 0x00, 0x00, 0x00, 0x01})});
    EXPECT_EQ(logLines(device, 2),
              (std::vector<std::string>{"connected", "closed (closed by the peer)"}));
}

TEST(Log, WithoutLogOptionsNothingIsWrittenPerConnectionOrRequest) {
    testsupport::DeviceProcess device;
    sendAll(device.port(), {devicetest::frame(1, {0x03, 0x00, 0x00, 0x00, 0x01})});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(device.errorOutput(), "");
}

// What arrives on fd until it has been quiet for `quietMs`.
std::string drain(int fd, int quietMs) {
    std::string in;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, quietMs) > 0) {
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
}

// The simulator on a free port with its standard error a pipe that the test reads only when
// it chooses; however the test ends, no simulator is left behind.
class UnreadSimulator {
public:
    explicit UnreadSimulator(std::vector<std::string> options) {
        int out[2], err[2];
        testsupport::detail::makePipe(out);
        testsupport::detail::makePipe(err);
        options.insert(options.begin(), {testsupport::devicePath(), "--listen", "127.0.0.1:0"});
        pid_ = testsupport::detail::spawn(options, out[1], err[1]);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        const std::string announced = drain(out_, 2000);
        const auto at = announced.find("127.0.0.1:");
        if (at == std::string::npos) throw std::runtime_error("no port announced: " + announced);
        port_ = static_cast<uint16_t>(std::stoi(announced.substr(at + 10)));
    }
    ~UnreadSimulator() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            testsupport::detail::waitUntil(
                pid_, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        }
        ::close(out_);
        ::close(err_);
    }
    UnreadSimulator(const UnreadSimulator&) = delete;
    UnreadSimulator& operator=(const UnreadSimulator&) = delete;

    uint16_t port() const { return port_; }
    int err() const { return err_; }
    // Sends SIGTERM and waits up to `bound` for the exit: its status, -1 when it did not end.
    int stop(std::chrono::seconds bound) {
        ::kill(pid_, SIGTERM);
        const int status =
            testsupport::detail::waitUntil(pid_, std::chrono::steady_clock::now() + bound);
        if (status >= 0) pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    uint16_t port_ = 0;
};

// -v into a pipe that nobody reads: every request is still answered and a stop signal still
// ends the simulator at once; the lines that did not fit are dropped, and the log says how
// many once it is read again.
TEST(Log, AStandardErrorNobodyReadsNeverHoldsUpServing) {
    UnreadSimulator device({"--size", "64", "-v"});
    const uint16_t port = device.port();

    // Far more lines than a pipe holds.
    constexpr int kRequests = 4000;
    auto manyRequests = [&] {
        devicetest::ModbusClient client(port);
        for (int i = 0; i < kRequests; ++i) {
            uint16_t value;
            ASSERT_EQ(modbus_read_registers(client, 0, 1, &value), 1)
                << "request " << i << ": " << modbus_strerror(errno);
        }
    };
    manyRequests();
    // Read until the log has caught up: what was kept of the first client, in full.
    std::string log = drain(device.err(), 500);

    // A second client once the log is read again: its lines come after the count of those
    // dropped, and every line is written or counted.
    {
        devicetest::ModbusClient client(port);
        uint16_t value;
        ASSERT_EQ(modbus_write_register(client, 5, 0x1234), 1) << modbus_strerror(errno);
        ASSERT_EQ(modbus_read_registers(client, 5, 1, &value), 1) << modbus_strerror(errno);
    }
    // Until its last line is in: closed, after its read of register 5.
    auto complete = [](const std::string& text) {
        const auto read = text.find("read holding registers (3), register 5, count 1: ok\n");
        return read != std::string::npos &&
               text.find("closed (closed by the peer)\n", read) != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!complete(log) && std::chrono::steady_clock::now() < deadline)
        log += drain(device.err(), 100);
    static const std::regex dropped(
        R"(zorix-device: \d\d:\d\d:\d\d\.\d\d\d (\d+) log lines dropped: standard error did not take them\n)");
    long counted = 0, notices = 0;
    std::size_t firstNotice = std::string::npos;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), dropped);
         it != std::sregex_iterator(); ++it) {
        counted += std::stol((*it)[1]);
        ++notices;
        if (firstNotice == std::string::npos)
            firstNotice = static_cast<std::size_t>(it->position());
    }
    ASSERT_GT(notices, 0) << log.substr(0, 2000);
    EXPECT_GT(counted, 0);
    // Connected, the requests and closed of the first client; four lines of the second.
    const long written = std::count(log.begin(), log.end(), '\n') - notices;
    EXPECT_EQ(written + counted, kRequests + 2 + 4) << "every line is written or counted";
    EXPECT_NE(log.find("write single register (6), register 5, count 1: ok", firstNotice),
              std::string::npos);

    // Full again, and stopped: it ends within two seconds.
    manyRequests();
    EXPECT_EQ(device.stop(std::chrono::seconds(2)), 0);
}

}  // namespace

// Clients that churn at the connection limit, with a standard error nobody reads: each
// replacement is logged, and still every newcomer is answered and a stop signal ends the
// simulator at once.
TEST(Log, ReplacementsAtTheLimitNeverHoldUpServingOrStopping) {
    UnreadSimulator device({"--size", "64", "--threads", "1", "--max-connections", "1"});
    const uint16_t port = device.port();

    // Far more replacement lines than a pipe holds.
    const Bytes reply = {0, 1, 0, 0, 0, 5, 1, 3, 2, 0, 0};
    std::unique_ptr<RawClient> held;
    for (int i = 0; i < 2000; ++i) {
        auto client = std::make_unique<RawClient>(port);
        client->send(devicetest::frame(1, {0x03, 0x00, 0x00, 0x00, 0x01}));
        ASSERT_EQ(client->receive(reply.size()), reply) << "connection " << i;
        held = std::move(client);
    }
    EXPECT_EQ(device.stop(std::chrono::seconds(3)), 0);
    // What the log kept says what happened.
    EXPECT_NE(drain(device.err(), 200).find("at the connection limit: closed the connection from"),
              std::string::npos);
}
