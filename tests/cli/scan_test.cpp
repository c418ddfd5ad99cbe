// zorix scan against devices on a line of the test's own, the simulator, a fake gateway and
// endpoints that are not there: what it finds, what it sends, and what it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "component/routes.h"
#include "modbus/rtu_frame.h"
#include "tests/support/child_process.h"
#include "tests/support/device_process.h"
#include "tests/support/fault_device.h"
#include "tests/support/socket_io.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::FaultDevice;
using testsupport::FaultMode;
using testsupport::lines;
using testsupport::RunResult;

constexpr int kWriteFunctions[] = {5, 6, 15, 16, 22, 23};

RunResult zorix(std::vector<std::string> args, int timeoutMs = 30000) {
    args.insert(args.begin(), ZORIX_CLI);
    return testsupport::runCommand(args, timeoutMs);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The routes a scan printed, each line as a routes file takes it back.
std::vector<component::Route> parsed(const std::string& out) {
    std::vector<component::Route> routes;
    for (const std::string& line : lines(out)) {
        const component::RouteTable table = component::parseRoutes(line, "scan");
        for (const component::RouteError& e : table.errors) ADD_FAILURE() << e.message();
        routes.insert(routes.end(), table.routes.begin(), table.routes.end());
    }
    return routes;
}

// A device on a serial line of the test's own: the master of a pseudo-terminal, whose other
// end the program opens. It answers reads of holding or input registers at its units, but only
// while the line is set as it is itself, which the master reads from the line's settings;
// a request at another rate or parity would reach a real device garbled. It keeps the other end
// open too, so the line stays up while the program closes and opens it again. Every request is
// logged as (unit, function).
class LineDevice {
public:
    LineDevice(std::set<int> units, speed_t speed, char parity)
        : units_(std::move(units)), speed_(speed), parity_(parity) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("LineDevice: no pseudo-terminal");
        path_ = ptsname(master_);
        other_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        tcgetattr(other_, &raw);
        cfmakeraw(&raw);
        tcsetattr(other_, TCSANOW, &raw);
        thread_ = std::thread([this] { run(); });
    }
    ~LineDevice() {
        stop_ = true;
        thread_.join();
        close(other_);
        close(master_);
    }
    LineDevice(const LineDevice&) = delete;
    LineDevice& operator=(const LineDevice&) = delete;

    const std::string& path() const { return path_; }
    std::vector<std::pair<int, int>> requests() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

private:
    bool setAsItself() const {
        termios t{};
        if (tcgetattr(master_, &t) != 0) return false;
        const char parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
        const int stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
        return cfgetospeed(&t) == speed_ && parity == parity_ &&
               stopBits == (parity_ == 'N' ? 2 : 1);
    }

    void answer(const uint8_t* frame, size_t size) {
        if (!modbus::rtu::crcOk(frame, size)) return;
        const int unit = frame[0];
        const uint8_t function = frame[1];
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            log_.emplace_back(unit, function);
        }
        if (!units_.count(unit) || !setAsItself()) return;
        modbus::Pdu pdu;
        if ((function == 3 || function == 4) && size == 8) {
            const int count = frame[4] << 8 | frame[5];
            pdu.bytes[0] = function;
            pdu.bytes[1] = static_cast<uint8_t>(2 * count);
            pdu.size = 2 + 2 * static_cast<size_t>(count);
        } else {
            pdu.bytes[0] = function | 0x80;
            pdu.bytes[1] = 1;
            pdu.size = 2;
        }
        uint8_t out[modbus::rtu::kMaxFrameBytes];
        const size_t n = modbus::rtu::encode(static_cast<uint8_t>(unit), pdu, out);
        (void)!write(master_, out, n);
    }

    void run() {
        std::vector<uint8_t> buffer;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            // A silence ends a frame whose size its first bytes do not tell.
            if (poll(&p, 1, 20) <= 0) {
                if (!buffer.empty()) answer(buffer.data(), buffer.size());
                buffer.clear();
                continue;
            }
            uint8_t in[512];
            const ssize_t got = read(master_, in, sizeof in);
            if (got <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            buffer.insert(buffer.end(), in, in + got);
            while (!buffer.empty()) {
                const size_t size = modbus::rtu::requestSize(buffer.data(), buffer.size());
                if (size == modbus::rtu::kBySilence || size > buffer.size()) break;
                answer(buffer.data(), size);
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(size));
            }
        }
    }

    std::set<int> units_;
    speed_t speed_;
    char parity_;
    int master_ = -1;
    int other_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::pair<int, int>> log_;
    std::thread thread_;
};

// Two devices among silent units, at the last of four line settings tried: a route line for
// each, at that setting, with the stop bits its parity takes. Only reads go out, to the units
// asked and never to unit 0.
TEST(Scan, FindsUnitsOnALineAmongSilentOnesAtTheirSetting) {
    LineDevice device({3, 17}, B19200, 'N');
    RunResult r = zorix({"scan", "rtu:" + device.path(), "--units", "1-4,17,20", "--baud",
                         "9600,19200", "--parity", "E,N", "--timeout", "200"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<component::Route> routes = parsed(r.out);
    ASSERT_EQ(routes.size(), 2u) << r.out;
    for (size_t i = 0; i < routes.size(); ++i) {
        const component::Route& route = routes[i];
        EXPECT_EQ(route.unit, i == 0 ? 3 : 17);
        EXPECT_EQ(route.kind, component::RouteKind::Serial);
        EXPECT_EQ(route.serial.device, device.path());
        EXPECT_EQ(route.serial.baud, 19200);
        EXPECT_EQ(route.serial.parity, 'N');
        EXPECT_EQ(route.serial.stopBits, 2);
        EXPECT_EQ(route.timeoutMs, component::kDefaultTimeoutMs);
        EXPECT_EQ(route.netId, component::NetAddress{});
        EXPECT_EQ(route.port, 801);
    }
    EXPECT_TRUE(contains(r.err, "at 19200 8N2")) << r.err;
    EXPECT_TRUE(contains(r.err, "2 devices found")) << r.err;
    // Sparingly: a line to start, one a setting, one to end.
    EXPECT_EQ(lines(r.err).size(), 6u) << r.err;

    const std::set<int> asked = {1, 2, 3, 4, 17, 20};
    std::set<int> reached;
    for (const auto& [unit, function] : device.requests()) {
        EXPECT_EQ(function, 3) << "unit " << unit;
        EXPECT_TRUE(asked.count(unit)) << unit;
        reached.insert(unit);
    }
    EXPECT_EQ(reached, asked);
}

// A gateway's exception 10 or 11 says that no device is there: a device behind it is found,
// the rest are said to be the gateway's in one line, and a gateway with nothing behind it is
// no device at all. A scan of the route, not of an endpoint, keeps the route's options.
TEST(Scan, TellsAGatewayFromDevices) {
    testsupport::DeviceProcess simulator({"--unit", "4"});
    testsupport::TempDir dir("zorix-scan");
    const std::string routes = dir.file("routes");
    std::ofstream(routes) << "0.0.0.0.0.0 801 127.0.0.1:" << simulator.port()
                          << " unit=1 timeout=700 readonly max-registers=10\n";
    RunResult r = zorix({"--routes", routes, "scan", "--units", "1-6"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0.0.0.0.0.0 801 127.0.0.1:" + std::to_string(simulator.port()) +
                         " unit=4 timeout=700 readonly max-registers=10  # answers a read of "
                         "holding register 0\n");
    EXPECT_TRUE(contains(r.err, "(the route of " + routes + ":1)")) << r.err;
    EXPECT_TRUE(contains(r.err,
                         "zorix: units 1-3,5-6 answer exception 11 (gateway target "
                         "device failed to respond): they are behind a gateway that "
                         "answers for absent units\n"))
        << r.err;

    const struct {
        FaultMode mode;
        int status;
        size_t routeLines;
        const char* said;
    } cases[] = {
        {FaultMode::NoDeviceBehind, 1, 0,
         "answers every unit asked with exception 10 (gateway path unavailable): a gateway "
         "with no device behind it at these units"},
        {FaultMode::Correct, 0, 6, "every unit asked answered: this may be one device"},
        {FaultMode::Silent, 1, 0, "no device found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testsupport::faultName(c.mode));
        FaultDevice device(c.mode);
        r = zorix({"scan", "127.0.0.1:" + std::to_string(device.port()), "--units", "1-6",
                   "--timeout", "100"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(parsed(r.out).size(), c.routeLines) << r.out;
        EXPECT_TRUE(contains(r.err, c.said)) << r.err;
        EXPECT_EQ(device.requests(3), 6);
        EXPECT_EQ(device.requests(), 6);
        for (int function : kWriteFunctions) EXPECT_EQ(device.requests(function), 0) << function;
    }
}

// An endpoint that refuses the connection is said once and the scan ends.
TEST(Scan, ARefusedConnectionIsSaidOnce) {
    RunResult r = zorix({"scan", "127.0.0.1:" + std::to_string(testsupport::closedPort())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> said = lines(r.err);
    ASSERT_EQ(said.size(), 2u) << r.err;
    EXPECT_TRUE(contains(said[1], ": connection refused")) << r.err;
}

// Options that do not parse, or do not fit the endpoint, are said in one line that names
// them, and nothing is sent.
TEST(Scan, BadOptionsAreRefusedAndNothingIsSent) {
    FaultDevice device(FaultMode::Correct);
    const std::string tcp = "127.0.0.1:" + std::to_string(device.port());
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--units", "0"}, "--units: unit 0 is the broadcast address"},
        {{"--units", "1-248"}, "--units: unit 248 is beyond 247"},
        {{"--units", "5-3"}, "--units: '5-3' runs backwards"},
        {{"--units", "1,,3"}, "--units: expected units and ranges such as 1-10,17, got '1,,3'"},
        {{"--units", "x"}, "--units: expected"},
        {{"--units", "-5"}, "--units: expected"},
        {{"--units", ""}, "--units: expected"},
        {{"--units", "3 4"}, "--units: expected"},
        {{"--baud", "9600,fast"}, "--baud: 'fast': expected a rate in bits per second"},
        {{"--baud", "250"}, "--baud: '250': baud 250 cannot be set on this platform"},
        {{"--parity", "X"}, "--parity: 'X': expected E, O or N"},
        {{"--parity", "E,"}, "--parity: '': expected E, O or N"},
        {{"--timeout", "0"}, "--timeout: expected 1..60000"},
        {{"--baud", "9600", tcp}, "--baud: " + tcp + " is no serial line"},
        {{"--parity", "N", "rtu-tcp:" + tcp},
         "--parity: rtu-tcp:" + tcp + " is no serial line: the serial server sets its line"},
        {{"rtu:ttyUSB0"}, "ENDPOINT 'rtu:ttyUSB0': bad serial device"},
        {{"nohost"}, "ENDPOINT 'nohost': bad endpoint"},
        {{tcp + " unit=3"}, "ENDPOINT '" + tcp + " unit=3': expected one word"},
        {{""}, "ENDPOINT: an empty text names no endpoint"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"scan"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (args.size() == 3) args.push_back(tcp);
        SCOPED_TRACE(testing::PrintToString(args));
        RunResult r = zorix(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err.rfind("zorix: " + c.said, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(device.requests(), 0);
}

// SIGINT or SIGTERM ends a scan at once, also while a unit is given a long time to answer.
TEST(Scan, EndsOnAStopSignal) {
    FaultDevice device(FaultMode::Silent);
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        int err[2];
        testsupport::detail::makePipe(err);
        const int out = testsupport::detail::makeTempFile();
        const pid_t pid = testsupport::detail::spawn(
            {ZORIX_CLI, "scan", "127.0.0.1:" + std::to_string(device.port()), "--timeout", "200"},
            out, err[1]);
        close(err[1]);
        // Once the first line is out, the scan is asking.
        pollfd ready{err[0], POLLIN, 0};
        char buf[512];
        EXPECT_EQ(poll(&ready, 1, 5000), 1);
        ssize_t n = read(err[0], buf, sizeof buf);
        EXPECT_GT(n, 0);
        std::string said(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        kill(pid, signal);
        using Clock = std::chrono::steady_clock;
        int status = testsupport::detail::waitUntil(pid, Clock::now() + std::chrono::seconds(5));
        if (status < 0) {
            kill(pid, SIGKILL);
            testsupport::detail::waitUntil(pid, Clock::now() + std::chrono::seconds(5));
        }
        EXPECT_EQ(status, 1);
        while ((n = read(err[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
        EXPECT_TRUE(contains(said, "\nzorix: stopped\n")) << said;
        EXPECT_EQ(testsupport::detail::readWholeFile(out), "");
        close(err[0]);
        close(out);
    }
    EXPECT_LE(device.requests(), 2);
}

}  // namespace
