// The zorix command as a user runs it: against the simulator, against a soft PLC on pymodbus
// through a map, and against the fault device that counts what it is sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/certificates.h"
#include "tests/support/child_process.h"
#include "tests/support/device_memory.h"
#include "tests/support/device_process.h"
#include "tests/support/fault_device.h"
#include "tests/support/locale_scope.h"
#include "tests/support/socket_io.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trace_file.h"

namespace {

using testsupport::Bytes;
using testsupport::DeviceMemory;
using testsupport::DeviceProcess;
using testsupport::lines;
using testsupport::RunResult;

// A routes file of its own for each test, given to zorix with --routes.
class Routes {
public:
    explicit Routes(const std::string& text) { write(text); }
    void write(const std::string& text) { std::ofstream(path_) << text; }
    const std::string& path() const { return path_; }

private:
    testsupport::TempDir dir_{"zorix-cli"};
    std::string path_ = dir_.file("routes");
};

std::string routeTo(int port, const std::string& options = "timeout=500") {
    return "0.0.0.0.0.0 801 127.0.0.1:" + std::to_string(port) + " unit=1 " + options + "\n";
}

RunResult zorix(const Routes& routes, std::vector<std::string> args, int timeoutMs = 10000) {
    args.insert(args.begin(), {ZORIX_CLI, "--routes", routes.path()});
    return testsupport::runCommand(args, timeoutMs);
}

TEST(Cli, ReadShowsTheSlotsInTheWindowsTextForms) {
    DeviceProcess device;
    Routes routes(routeTo(device.port()));
    ASSERT_EQ(zorix(routes, {"write", "BOOL=True", "INT=-1234", "DINT=100000", "REAL=3.5",
                             "LREAL=-2.25", "STRING=Hallo\nWelt"})
                  .status,
              0);
    RunResult all = zorix(routes, {"read"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(lines(all.out),
              (std::vector<std::string>{"BOOL=True", "INT=-1234", "DINT=100000", "REAL=3.5",
                                        "LREAL=-2.25", "STRING=Hallo\\nWelt"}));
    EXPECT_EQ(all.err, "");
    RunResult some = zorix(routes, {"read", "real", "INT"});
    EXPECT_EQ(some.out, "REAL=3.5\nINT=-1234\n");
    RunResult json = zorix(routes, {"read", "--json"});
    EXPECT_EQ(json.out,
              "{\"BOOL\":true,\"INT\":-1234,\"DINT\":100000,\"REAL\":3.5,\"LREAL\":-2.25,"
              "\"STRING\":\"Hallo\\nWelt\"}\n");
}

// The six values over Modbus/TCP Security: the simulator's --tls listener and the soft PLC
// on pymodbus's TLS server; a device whose certificate another authority signed is refused.
TEST(Cli, ReadsAndWritesOverTls) {
    testsupport::TempDir dir{"zorix-tls"};
    const testsupport::Authority ca{dir, "ca"}, other{dir, "other"};
    const std::string device = ca.sign("device"), client = ca.sign("client", {"zorix", "op"});
    const auto tlsRoute = [&](int port, const std::string& trust) {
        return "0.0.0.0.0.0 801 tls:127.0.0.1:" + std::to_string(port) + " cert=" + client +
               " key=" + ca.key("client") + " ca=" + trust + " timeout=2000\n";
    };
    const std::vector<std::string> six = {"BOOL=True", "INT=-1234",   "DINT=100000",
                                          "REAL=3.5",  "LREAL=-2.25", "STRING=sicher"};

    const int simulatorTls = testsupport::closedPort();
    DeviceProcess simulator({"--tls", "127.0.0.1:" + std::to_string(simulatorTls), "--tls-cert",
                             device, "--tls-key", ca.key("device"), "--tls-ca", ca.certificate(),
                             "--tls-write-role", "op"});
    Routes routes(tlsRoute(simulatorTls, ca.certificate()));
    std::vector<std::string> write = {"write"};
    write.insert(write.end(), six.begin(), six.end());
    RunResult r = zorix(routes, write);
    EXPECT_EQ(r.status, 0) << r.err << simulator.errorOutput();
    r = zorix(routes, {"read"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), six);

    const int plcTls = testsupport::closedPort();
    DeviceProcess plc(
        testsupport::ServerCommand{{"/usr/bin/python3", ZORIX_SOFT_PLC}},
        {"--tls", std::to_string(plcTls), device, ca.key("device"), ca.certificate()});
    std::ifstream example(std::string(ZORIX_EXAMPLES_DIR) + "/routes/soft-plc.routes");
    std::stringstream maps;
    for (std::string line; std::getline(example, line);)
        if (line.find("  map ") == 0) maps << line << "\n";
    routes.write(tlsRoute(plcTls, ca.certificate()) + maps.str());
    r = zorix(routes, {"read"});
    EXPECT_EQ(r.status, 0) << r.err << plc.errorOutput();
    EXPECT_EQ(lines(r.out),
              (std::vector<std::string>{"BOOL=True", "INT=-1234", "DINT=100000", "REAL=3.5",
                                        "LREAL=-2.25", "STRING=Linie 3 bereit"}));
    r = zorix(routes, write);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(zorix(routes, {"read"}).out), six);

    routes.write(tlsRoute(plcTls, other.certificate()) + maps.str());
    r = zorix(routes, {"write", "INT=1"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("does not verify against ca=" + other.certificate()), std::string::npos)
        << r.err;
    routes.write(tlsRoute(plcTls, ca.certificate()) + maps.str());
    EXPECT_EQ(zorix(routes, {"read", "INT"}).out, "INT=-1234\n");
}

// scan of a tls: route asks over TLS and names the endpoint so, not as plain TCP.
TEST(Cli, ScanNamesATlsEndpointAsOne) {
    testsupport::TempDir dir{"zorix-tls"};
    const testsupport::Authority ca{dir, "ca"};
    const std::string device = ca.sign("device"), client = ca.sign("client");
    const int port = testsupport::closedPort();
    DeviceProcess simulator({"--tls", "127.0.0.1:" + std::to_string(port), "--tls-cert", device,
                             "--tls-key", ca.key("device"), "--tls-ca", ca.certificate()});
    const std::string endpoint = "tls:127.0.0.1:" + std::to_string(port);
    Routes routes("0.0.0.0.0.0 801 " + endpoint + " cert=" + client + " key=" + ca.key("client") +
                  " ca=" + ca.certificate() + " timeout=2000\n");
    const RunResult r = zorix(routes, {"scan", "--units", "1", "--timeout", "2000"});
    EXPECT_EQ(r.status, 0) << r.err << simulator.errorOutput();
    EXPECT_NE(r.out.find(" 801 " + endpoint + " "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("asking unit 1 of " + endpoint + " (the route of"), std::string::npos)
        << r.err;
}

// A point in every locale, in what zorix reads and prints; a comma is refused.
TEST(Cli, NumbersHaveAPointInEveryLocale) {
    DeviceProcess device;
    Routes routes(routeTo(device.port()));
    testsupport::LocaleScope german("de_DE.UTF-8");
    RunResult r = zorix(routes, {"write", "REAL=3.25", "LREAL=-0.5", "BOOL=0.5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(zorix(routes, {"read", "REAL", "LREAL", "BOOL"}).out,
              "REAL=3.25\nLREAL=-0.5\nBOOL=True\n");
    r = zorix(routes, {"watch", "--csv", "--count", "1", "REAL"});
    EXPECT_EQ(lines(r.out).at(1).substr(24), ",3.25,") << r.out;
    r = zorix(routes, {"write", "REAL=3,5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(zorix(routes, {"read", "REAL"}).out, "REAL=3.25\n");
}

// Only the slots named are written; every other byte of the device stays as it was.
TEST(Cli, WriteChangesOnlyTheSlotsNamed) {
    DeviceProcess device;
    Routes routes(routeTo(device.port()));
    DeviceMemory memory(device.port());
    const Bytes background = testsupport::pattern(400, 9);
    memory.put(0, background);
    RunResult r = zorix(routes, {"write", "INT=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes expected = background;
    expected[2] = 1;
    expected[3] = 0;
    EXPECT_EQ(testsupport::differences(expected, memory.bytes(0, 400)), "");

    r = zorix(routes, {"write", "STRING=ab", "BOOL=False"});
    ASSERT_EQ(r.status, 0) << r.err;
    expected[100] = 'a', expected[101] = 'b', expected[102] = 0;
    expected[0] = 0;
    EXPECT_EQ(testsupport::differences(expected, memory.bytes(0, 400)), "");
}

TEST(Cli, ARefusedTextSendsNothingAndBadArgumentsAreStatusTwo) {
    testsupport::FaultDevice device(testsupport::FaultMode::Correct);
    Routes routes(routeTo(device.port()));
    const struct {
        std::vector<std::string> args;
        int status;
        const char* err;  // a part of what standard error says
    } cases[] = {
        {{"write", "INT=1", "DINT=abc"}, 1, "zorix: DINT: 'abc' is not an integer in "},
        {{"write", "INT=40000"},
         1,
         "zorix: INT: '40000' is out of range -32768..32767 (and $8000..$FFFF as a 16-bit "
         "pattern)\n"},
        {{"write", "INT=4x"}, 1, "zorix: INT: '4x' is not an integer"},
        {{"write", "REAL=1e39"}, 1, "zorix: REAL: '1e39' is beyond the range of REAL\n"},
        {{"write", "LREAL=2,5"}, 1, "zorix: LREAL: '2,5' is not a number"},
        {{"write", "BOOL=yes"}, 1, "zorix: BOOL: 'yes' is not True, False or a number\n"},
        {{"write", "STRING=" + std::string(257, 'x')},
         1,
         "zorix: STRING: 257 characters after conversion, at most 256 fit\n"},
        {{"write", "INT"}, 2, "expected SLOT=TEXT"},
        {{"write", "INT=1", "int=2"}, 2, "named twice"},
        {{"read", "WORD"}, 2, "unknown slot"},
        {{"read", "INT", "INT"}, 2, "named twice"},
        {{"watch", "--interval", "0"}, 2, "--interval"},
        {{"watch", "--json", "--csv"}, 2, "excludes"},
        {{"dump", "131071", "2"}, 2, "LEN"},
        {{"dump", "x", "2"}, 2, "OFFSET"},
        {{"write", "--dry-run", "INT=40000"}, 1, "zorix: INT: '40000' is out of range"},
        {{"write", "--verify", "DINT=abc"}, 1, "zorix: DINT: 'abc' is not an integer"},
        {{"write", "--dry-run", "--verify", "INT=1"}, 2, "excludes"},
        {{"info", "INT"}, 2, "zorix: "},
        {{"frobnicate"}, 2, "zorix: unknown command 'frobnicate'"},
        {{"check", "--expect", "INT=abc"}, 1, "zorix: INT: 'abc' is not an integer"},
        {{"check", "--expect", "STRING=" + std::string(257, 'x')}, 1, "at most 256 fit\n"},
        {{"check", "--expect", "INT"}, 2, "expected SLOT=TEXT"},
        {{"check", "--expect"}, 2, "--expect"},
        {{"check", "--expect", "INT=1", "int=2"}, 2, "named twice"},
        {{"check", "--expect", "WORD=1"}, 2, "unknown slot"},
        {{}, 2, "zorix: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front() + " " + c.args.back());
        RunResult r = zorix(routes, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Said once, in one line of zorix's own.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("zorix: ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(device.requests(), 0);
}

// An empty --routes names no file: refused, and nothing goes to the routes file that
// $ZORIX_ROUTES names nor to the built-in route. A file that cannot be read is refused too.
TEST(Cli, AnEmptyOrUnreadableRoutesOptionIsRefused) {
    testsupport::FaultDevice device(testsupport::FaultMode::Correct);
    Routes routes(routeTo(device.port()));
    setenv("ZORIX_ROUTES", routes.path().c_str(), 1);
    RunResult empty = testsupport::runCommand({ZORIX_CLI, "--routes", "", "write", "DINT=13"});
    RunResult missing = testsupport::runCommand(
        {ZORIX_CLI, "--routes", routes.path() + ".missing", "write", "DINT=13"});
    unsetenv("ZORIX_ROUTES");
    EXPECT_EQ(empty.status, 2) << empty.err;
    EXPECT_NE(empty.err.find("zorix: --routes"), std::string::npos) << empty.err;
    EXPECT_EQ(missing.status, 1) << missing.err;
    EXPECT_NE(missing.err.find(".missing"), std::string::npos) << missing.err;
    EXPECT_EQ(device.requests(), 0);
}

// --trace FILE sets what $ZORIX_TRACE sets, in its place: a line for each frame, to a file or
// ('-') standard error. A file that cannot be written stops zorix with status 2 before
// anything is sent; through the variable, Connect fails (status 1), naming the file.
TEST(Cli, TraceWritesEachFrameAndAFileThatCannotBeWrittenSendsNothing) {
    testsupport::FaultDevice device(testsupport::FaultMode::Correct);
    Routes routes(routeTo(device.port()));
    testsupport::TraceFile trace;
    const std::string missing = trace.path() + ".missing/trace";
    // The INT's read, gathered with the values beside it: registers 0..9.
    const testsupport::Bytes request{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};

    setenv("ZORIX_TRACE", missing.c_str(), 1);
    RunResult r = zorix(routes, {"--trace", trace.path(), "read", "INT"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "INT=0\n");
    auto frames = trace.frames();
    ASSERT_EQ(frames.size(), 2u) << trace.text();
    EXPECT_EQ(testsupport::hex(frames[0].bytes), testsupport::hex(request));
    EXPECT_EQ(frames[1].reading, "transaction 1, unit 1, read holding registers, count 10");

    r = zorix(routes, {"--trace", "-", "read", "INT"});
    EXPECT_EQ(r.status, 0) << r.err;
    frames = testsupport::parseTrace(r.err);
    ASSERT_EQ(frames.size(), 2u) << r.err;
    EXPECT_EQ(frames[0].direction, '>');
    EXPECT_EQ(testsupport::hex(frames[0].bytes), testsupport::hex(request));

    const size_t received = device.bytesReceived();
    r = zorix(routes, {"write", "INT=7"});
    unsetenv("ZORIX_TRACE");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "zorixlink: Connect failed: " + missing +
                  ": cannot open the trace file (No such file or directory), nothing sent\n");
    r = zorix(routes, {"--trace", missing, "write", "INT=7"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zorix: --trace: cannot open " + missing +
                         " for writing: No such file or directory\n");
    EXPECT_EQ(zorix(routes, {"--trace", "", "read"}).status, 2);
    EXPECT_EQ(device.bytesReceived(), received);
    EXPECT_EQ(device.requests(), 2);
}

// check keeps the link's reason lines for the slots that fail to itself, and the trace on
// standard error still has every request the device received, in order.
TEST(Cli, CheckTracesEveryRequestOnStandardError) {
    testsupport::FaultDevice device(testsupport::FaultMode::Correct);
    Routes routes(routeTo(device.port()));
    const RunResult r = zorix(routes, {"--trace", "-", "check"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto frames = testsupport::parseTrace(r.err);
    const auto sent = std::count_if(frames.begin(), frames.end(),
                                    [](const auto& f) { return f.direction == '>'; });
    EXPECT_EQ(sent, device.requests()) << r.err;
    for (size_t i = 0; i < frames.size(); i += 2)
        EXPECT_NE(frames[i].reading.find("transaction " + std::to_string(i / 2 + 1) + ","),
                  std::string::npos)
            << frames[i].reading;
}

// The link's reason line is the one line on standard error: the window's message after it
// would say nothing more.
TEST(Cli, ALinkFailureIsStatusOneWithTheLinksReasonAndNoValue) {
    Routes routes(routeTo(testsupport::closedPort()));
    RunResult r = zorix(routes, {"read"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("zorixlink: Connect failed:", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

    routes.write("this is no route\n");
    r = zorix(routes, {"write", "INT=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(":1: "), std::string::npos) << r.err;

    // The device answers the first request, which gathers the five numbers, and then stops:
    // those come, the STRING does not.
    testsupport::FaultDevice device(testsupport::FaultMode::Silent, 2);
    routes.write(routeTo(device.port(), "timeout=300"));
    r = zorix(routes, {"read"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "BOOL=False\nINT=0\nDINT=0\nREAL=0\nLREAL=0\n");
    EXPECT_EQ(r.err.rfind("zorixlink: Read failed:", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("rix.Read(...) failed!"), std::string::npos) << r.err;
    // As JSON, the same slots and the link's reason, in one object. A link in another
    // process gives no reason to this one: its status stands for it.
    const struct {
        const char* registry;  // $ZORIX_COM_REGISTRY, or null for the build's own
        const char* error;
    } forms[] = {
        {nullptr,
         "STRING: timed out after 300 ms, not a byte came (behind a serial server the route "
         "needs rtu-tcp:)"},
        {ZORIX_TEST_LOCAL_REGISTRY, "STRING: status -2"},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.error);
        testsupport::FaultDevice again(testsupport::FaultMode::Silent, 2);
        routes.write(routeTo(again.port(), "timeout=300"));
        if (form.registry) setenv("ZORIX_COM_REGISTRY", form.registry, 1);
        r = zorix(routes, {"read", "--json"});
        unsetenv("ZORIX_COM_REGISTRY");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  "{\"BOOL\":false,\"INT\":0,\"DINT\":0,\"REAL\":0,\"LREAL\":0,\"error\":\"" +
                      std::string(form.error) + "\"}\n");
    }
}

TEST(Cli, DumpShowsTheBytesInHex) {
    DeviceProcess device;
    Routes routes(routeTo(device.port()));
    DeviceMemory(device.port()).put(100, {'H', 'i', 0, 0xFF});
    RunResult r = zorix(routes, {"dump", "0x64", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "00000064  48 69 00 ff                                      Hi..\n");
}

// Watching goes on while the device is away, reports those rounds as failed, never with old
// values, and goes on when it is back, also when it was away at the start.
TEST(Cli, WatchReportsFailedRoundsAndGoesOnWhenTheDeviceIsBack) {
    DeviceProcess device;
    Routes routes(routeTo(device.port(), "timeout=200"));
    DeviceMemory(device.port()).put(2, {7, 0});
    device.kill();
    RunResult r;
    std::thread watcher([&] {
        r = zorix(routes, {"watch", "--json", "--interval", "100", "--count", "40", "INT"}, 20000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    device.restart();  // a fresh memory: INT is 0
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    device.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    device.restart();
    watcher.join();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rounds = lines(r.out);
    ASSERT_EQ(rounds.size(), 40u) << r.out;
    // Failed, good, failed, good: four runs, each line one object with its time.
    std::vector<char> runs;
    for (const std::string& line : rounds) {
        ASSERT_EQ(line.rfind("{\"time\":\"2", 0), 0u) << line;
        const char kind = line.find("\"error\":") != std::string::npos ? 'E' : 'V';
        if (kind == 'V') {
            EXPECT_NE(line.find("\"INT\":0}"), std::string::npos) << line;
        }
        if (runs.empty() || runs.back() != kind) runs.push_back(kind);
    }
    EXPECT_EQ(std::string(runs.begin(), runs.end()), "EVEV") << r.out;
}

// The exit status of a program started with spawn, or -1 when it was still running after 5 s
// and had to be killed.
int endsWithin5s(pid_t pid) {
    using Clock = std::chrono::steady_clock;
    const int status = testsupport::detail::waitUntil(pid, Clock::now() + std::chrono::seconds(5));
    if (status < 0) {
        kill(pid, SIGKILL);
        testsupport::detail::waitUntil(pid, Clock::now() + std::chrono::seconds(5));
    }
    return status;
}

// watch ends on SIGINT and on SIGTERM, between two rounds, with the status of its last one.
TEST(Cli, WatchEndsOnAStopSignal) {
    DeviceProcess device;
    Routes routes(routeTo(device.port()));
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        int out[2];
        testsupport::detail::makePipe(out);
        const int err = testsupport::detail::makeTempFile();
        const pid_t pid = testsupport::detail::spawn(
            {ZORIX_CLI, "--routes", routes.path(), "watch", "--interval", "50", "INT"}, out[1],
            err);
        close(out[1]);
        // Once the first round is out, watch is in its loop.
        pollfd ready{out[0], POLLIN, 0};
        char buf[256];
        EXPECT_EQ(poll(&ready, 1, 5000), 1);
        EXPECT_GT(read(out[0], buf, sizeof buf), 0);
        kill(pid, signal);
        EXPECT_EQ(endsWithin5s(pid), 0) << testsupport::detail::readWholeFile(err);
        close(out[0]);
        close(err);
    }
}

// On a terminal, the table's failed round says why.
TEST(Cli, WatchTableShowsWhyARoundFailed) {
    testsupport::FaultDevice device(testsupport::FaultMode::Silent, 0);
    Routes routes(routeTo(device.port(), "timeout=200"));
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const int side = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(side, 0);
    const int err = testsupport::detail::makeTempFile();
    const pid_t pid = testsupport::detail::spawn(
        {ZORIX_CLI, "--routes", routes.path(), "watch", "--count", "1", "INT"}, side, err);
    close(side);
    std::string shown;
    pollfd ready{terminal, POLLIN, 0};
    char buf[512];
    // The terminal reports an error once the program has closed its side.
    while (poll(&ready, 1, 5000) == 1) {
        const ssize_t n = read(terminal, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, static_cast<size_t>(n));
    }
    const int status = endsWithin5s(pid);
    close(terminal);
    close(err);
    EXPECT_EQ(status, 1);
    EXPECT_NE(shown.find("  error: INT: timed out after 200 ms"), std::string::npos) << shown;
}

TEST(Cli, WatchPrintsATimedLineOrCsvARound) {
    DeviceProcess device;
    Routes routes(routeTo(device.port()));
    RunResult text = zorix(routes, {"watch", "--interval", "20", "--count", "3", "BOOL", "INT"});
    EXPECT_EQ(text.status, 0) << text.err;
    const auto rounds = lines(text.out);
    ASSERT_EQ(rounds.size(), 3u);
    for (const std::string& line : rounds) {
        EXPECT_EQ(line.size(), 24 + std::string(" BOOL=False INT=0").size()) << line;
        EXPECT_EQ(line.substr(24), " BOOL=False INT=0");
    }
    RunResult csv = zorix(routes, {"watch", "--csv", "--interval", "20", "--count", "2", "INT"});
    const auto rows = lines(csv.out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "time,INT,error");
    EXPECT_EQ(rows[1].substr(24), ",0,");
}

// check reads, and never sends a write function, whatever the route.
TEST(Cli, CheckShowsTheRouteAndEachSlotAndWritesNothing) {
    testsupport::FaultDevice device(testsupport::FaultMode::Correct);
    device.setBytes(4, {0xA0, 0x86, 0x01, 0x00});  // DINT 100000
    Routes routes(routeTo(device.port()));
    RunResult r = zorix(routes, {"check"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("route   " + routes.path() + ":1: 127.0.0.1:"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("DINT    holding:2..3 (40003..40004), no map"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("value 100000; as ABCD -2036334591 CDAB 100000"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("a Read of the six took "), std::string::npos) << r.out;
    EXPECT_EQ(device.requests(), device.requests(3));

    // A device that takes fewer registers a request: check says how many, in its table
    // alone, and times no Read that failed. Through map lines too, where the STRING's 32
    // registers are more than it takes.
    for (const char* map : {"",
                            "map 0 BOOL holding:0\nmap 2 INT holding:1\nmap 4 DINT holding:2\n"
                            "map 8 REAL holding:4\nmap 12 LREAL holding:6\n"
                            "map 100 STRING holding:50 size=64\n"}) {
        SCOPED_TRACE(map);
        testsupport::FaultDevice small(testsupport::FaultMode::AtMost29Registers);
        routes.write(routeTo(small.port()) + map);
        r = zorix(routes, {"check"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("STRING  "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("cannot be read (device exception 3 (illegal data value)): the "
                             "device takes fewer registers a request: add max-registers=29 to "
                             "the route\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("a Read of the six stops at STRING\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("took"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }

    // A device whose memory ends early: no count of registers helps, and there is no map line
    // to check.
    testsupport::FaultDevice shortMemory(testsupport::FaultMode::Only32Registers);
    routes.write(routeTo(shortMemory.port()));
    r = zorix(routes, {"check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("cannot be read (device exception 2 (illegal data address)): the "
                         "device has no such address: its memory ends before the slot does"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("max-registers"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("the map line"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// The shipped example's routes, to a device on `port` of 127.0.0.1.
std::string softPlcRoutes(int port) {
    std::ifstream example(ZORIX_EXAMPLES_DIR "/routes/soft-plc.routes");
    std::string text((std::istreambuf_iterator<char>(example)), std::istreambuf_iterator<char>());
    const std::string endpoint = "192.168.0.20:502";
    if (text.find(endpoint) == std::string::npos)
        ADD_FAILURE() << "no " << endpoint;
    else
        text.replace(text.find(endpoint), endpoint.size(), "127.0.0.1:" + std::to_string(port));
    return text;
}

// A soft PLC laid out otherwise than the simulator, through the shipped example's map.
TEST(Cli, ThroughAMapTheSoftPlcShowsItsValues) {
    DeviceProcess plc{testsupport::ServerCommand{{"/usr/bin/python3", ZORIX_SOFT_PLC}}};
    Routes routes(softPlcRoutes(plc.port()));
    RunResult r = zorix(routes, {"read", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"BOOL\":true,\"INT\":-1234,\"DINT\":100000,\"REAL\":3.5,\"LREAL\":-2.25,"
              "\"STRING\":\"Linie 3 bereit\"}\n");
    r = zorix(routes, {"check"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("LREAL   map line 16 (LREAL holding:4096): holding:4096..4099 "
                         "(44097..44100) order=ABCD; a Write changes holding:4096..4099 "
                         "(44097..44100)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("BOOL    map line 12 (BOOL coil:16): coil:16 (00017)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("value 100000; as ABCD 100000 CDAB -2036334591"), std::string::npos)
        << r.out;
    r = zorix(routes, {"write", "INT=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(zorix(routes, {"read", "INT"}).out, "INT=1\n");
    r = zorix(routes, {"watch", "--csv", "--interval", "50", "--count", "2", "INT", "REAL"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 3u) << r.out;
    EXPECT_EQ(rows[2].substr(24), ",1,3.5,");
    r = zorix(routes, {"dump", "4", "4"});  // the DINT, as the map gives it: little-endian
    EXPECT_EQ(r.out, "00000004  a0 86 01 00                                      ....\n");
}

// The lines check --expect gives to paste under the route, as they stand.
std::string pasted(const std::string& out) {
    const size_t heading = out.find("\nMap lines for the route");
    if (heading == std::string::npos) return {};
    std::string text;
    for (const std::string& line : lines(out.substr(heading + 1)))
        if (line.starts_with("  ")) text += line + "\n";
    return text;
}

// Those lines without their comments at the end: "map 2 INT input:1025", "# or map ...".
std::vector<std::string> pastedLines(const std::string& out) {
    std::vector<std::string> words;
    for (std::string line : lines(pasted(out))) {
        line = line.substr(2, line.find(" # ", 3) - 2);
        line.erase(line.find_last_not_of(' ') + 1);
        words.push_back(line);
    }
    return words;
}

// A device whose values lie one register off, in the other order and in the other table from
// where the route's map says: check --expect finds each one's line, and the route with the
// lines it printed, pasted as they stand, reads the six values.
TEST(Cli, CheckExpectFindsTheLinesOfAMisplacedDevice) {
    DeviceProcess plc{testsupport::ServerCommand{{"/usr/bin/python3", ZORIX_MISPLACED_PLC}}};
    const std::string text = softPlcRoutes(plc.port());
    Routes routes(text);
    const std::string values =
        "{\"BOOL\":true,\"INT\":-1234,\"DINT\":100000,\"REAL\":21.5,\"LREAL\":-2.25,"
        "\"STRING\":\"Linie 3 bereit\"}\n";
    EXPECT_NE(zorix(routes, {"read", "--json"}).out, values);
    RunResult r = zorix(routes, {"check", "--expect", "BOOL=True", "INT=-1234", "DINT=100000",
                                 "REAL=21.5", "LREAL=-2.25", "STRING=Linie 3 bereit"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("INT     expect -1234\n        fits input:1025 (31026) order=ABCD\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("        fits holding:4096..4099 (44097..44100) order=ABCD, the "
                         "route's line\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(pastedLines(r.out),
              (std::vector<std::string>{
                  "map 0 BOOL discrete:16", "map 2 INT input:1025", "map 4 DINT holding:2047",
                  "map 8 REAL holding:2050 order=CDAB", "map 12 LREAL holding:4096",
                  "map 100 STRING holding:1100 order=BADC size=32"}))
        << r.out;
    routes.write(text.substr(0, text.find("\n  map")) + "\n" + pasted(r.out));
    r = zorix(routes, {"read", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, values);
}

// On a route without map lines each slot is its bytes of the image. The slots looked for
// are found there, the route's own place first and the other table after it; the others get
// the lines that read them where the image has them, so that with the lines pasted the route
// reads all six as before.
TEST(Cli, CheckExpectGivesLinesForAllSixOnARouteWithoutMapLines) {
    DeviceProcess device;
    Routes routes(routeTo(device.port()));
    ASSERT_EQ(zorix(routes, {"write", "BOOL=True", "INT=-1234", "DINT=100000", "REAL=3.5",
                             "LREAL=-2.25", "STRING=Hallo"})
                  .status,
              0);
    const RunResult before = zorix(routes, {"read"});
    RunResult r = zorix(routes, {"check", "--expect", "DINT=100000", "STRING=Hallo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("DINT    expect 100000\n"
                         "        fits holding:2..3 (40003..40004) order=CDAB, the route's place\n"
                         "        fits input:2..3 (30003..30004) order=CDAB\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(
        pastedLines(r.out),
        (std::vector<std::string>{
            "map 0 BOOL holding:0", "map 2 INT holding:1", "map 4 DINT holding:2 order=CDAB",
            "# or map 4 DINT input:2 order=CDAB", "map 8 REAL holding:4 order=CDAB",
            "map 12 LREAL holding:6 order=CDAB", "map 100 STRING holding:50 order=BADC size=256",
            "# or map 100 STRING input:50 order=BADC size=256"}))
        << r.out;
    routes.write(routeTo(device.port()) + pasted(r.out));
    r = zorix(routes, {"read"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, before.out);
}

// Only read functions leave zorix. Where the device ends inside the places tried, each is
// asked for alone, and what it refused is said where no place gives the value.
TEST(Cli, CheckExpectOnlyReadsAndAsksAgainWhereTheDeviceEnds) {
    testsupport::FaultDevice device(testsupport::FaultMode::Only32Registers);
    device.setBytes(62, {0x2E, 0xFB});  // holding register 31: -1234
    Routes routes(routeTo(device.port()) + "map 2 INT holding:31\n");
    RunResult r = zorix(routes, {"check", "--expect", "INT=-1234"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("        fits holding:31 (40032) order=ABCD, the route's line\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(pastedLines(r.out),
              (std::vector<std::string>{
                  "# BOOL: the route has no line for it", "map 2 INT holding:31",
                  "# or map 2 INT input:31", "# DINT: the route has no line for it",
                  "# REAL: the route has no line for it", "# LREAL: the route has no line for it",
                  "# STRING: the route has no line for it"}))
        << r.out;
    EXPECT_NE(r.out.find("Still without a line: BOOL, DINT, REAL, LREAL, STRING"),
              std::string::npos)
        << r.out;

    r = zorix(routes, {"check", "--expect", "INT=5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("INT     expect 5: no place tried gives it\n"
                         "        saw holding:31 (40032): ABCD -1234 BADC 12027\n"
                         "        saw holding:30 (40031): ABCD 0 BADC 0\n"
                         "        saw holding:32 (40033): not read (device exception 2 (illegal "
                         "data address))\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  # INT: no place tried gives 5; it still needs a line\n"),
              std::string::npos)
        << r.out;
    EXPECT_GT(device.requests(3), 0);
    EXPECT_GT(device.requests(4), 0);
    EXPECT_EQ(device.requests(), device.requests(3) + device.requests(4));
}

// A BOOL in a register's bit is looked for in the bits beside it, of the registers beside it,
// and in the coils and discrete inputs; all by reads.
TEST(Cli, CheckExpectLooksForABoolInTheBitsBesideItsOwn) {
    testsupport::FaultDevice device(testsupport::FaultMode::Correct);
    device.setBytes(10, {0x10});  // bit 4 of holding register 5
    Routes routes(routeTo(device.port()) + "map 0 BOOL holding:5.3\n");
    RunResult r = zorix(routes, {"check", "--expect", "BOOL=True"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("BOOL    expect True\n"
                         "        fits bit 4 of holding:5 (40006.4)\n"
                         "        fits bit 4 of input:5 (30006.4)\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(pastedLines(r.out).at(0), "map 0 BOOL holding:5.4") << r.out;
    for (int function : {1, 2, 3, 4}) EXPECT_EQ(device.requests(function), 1) << function;
    EXPECT_EQ(device.requests(), 4);
}

// Without map lines the route reads a BOOL as the low byte of holding register 0, a map line
// as the whole register. The whole register is called the route's place only where the
// route, as it stands, reads the value there too.
TEST(Cli, CheckExpectCallsABoolTheRoutesOnlyWhereTheRouteReadsIt) {
    testsupport::FaultDevice device(testsupport::FaultMode::Correct);
    Routes routes(routeTo(device.port()));
    const struct {
        std::vector<uint8_t> bytes;  // of holding register 0, low byte first
        const char* read;
        const char* fits;
    } cases[] = {
        {{0xFF, 0x00}, "BOOL=True\n", "        fits holding:0 (40001), the route's place\n"},
        {{0x00, 0x01},
         "BOOL=False\n",
         "        fits holding:0 (40001), the route's register, but the route reads its low "
         "byte alone, which does not give it\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read);
        device.setBytes(0, c.bytes);
        EXPECT_EQ(zorix(routes, {"read", "BOOL"}).out, c.read);
        const RunResult r = zorix(routes, {"check", "--expect", "BOOL=True"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("BOOL    expect True\n" + std::string(c.fits)), std::string::npos)
            << r.out;
    }
}

// Lines found for two slots that would write the same register are said not to stand
// together: pasted as they are, the routes file would be refused.
TEST(Cli, CheckExpectSaysWhenTheLinesFoundCannotStandTogether) {
    testsupport::FaultDevice device(testsupport::FaultMode::Correct);
    device.setBytes(4, {5, 0});  // holding register 2: 5, and 327680 with register 3
    Routes routes(routeTo(device.port()) + "map 2 INT holding:1\nmap 4 DINT holding:2\n");
    RunResult r = zorix(routes, {"check", "--expect", "INT=5", "DINT=327680"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  # map 2 INT holding:2 and map 4 DINT holding:2 cannot stand "
                         "together: take another place for one of them\n"),
              std::string::npos)
        << r.out;
}

// What the route does not reach, or holds in fewer bytes than the text, is refused before
// anything is sent.
TEST(Cli, CheckExpectRefusesWhatTheRouteDoesNotReach) {
    testsupport::FaultDevice device(testsupport::FaultMode::Correct);
    Routes routes(routeTo(device.port()) +
                  "map 2 INT holding:1\nmap 12 LREAL none\nmap 100 STRING holding:50 size=4\n");
    const struct {
        std::vector<std::string> expect;
        const char* err;
    } cases[] = {
        {{"DINT=1"},
         "zorix: --expect DINT: the route has no map line for DINT, so there is no "
         "place to start from"},
        {{"INT=1", "DINT=1"}, "zorix: --expect DINT: the route has no map line"},
        {{"LREAL=1"},
         "zorix: --expect LREAL: map line 3 (LREAL none) says the device has no "
         "such value\n"},
        {{"STRING=hallo"},
         "zorix: --expect STRING: 5 characters, more than size=4 of map line 4 "
         "(STRING holding:50) holds\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expect.back());
        std::vector<std::string> args{"check", "--expect"};
        args.insert(args.end(), c.expect.begin(), c.expect.end());
        RunResult r = zorix(routes, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(device.requests(), 0);
}

// info against the simulator and a soft PLC on pymodbus, which offers the regular objects too.
TEST(Cli, InfoShowsTheDevicesIdentification) {
    DeviceProcess device;
    Routes routes(routeTo(device.port()));
    RunResult r = zorix(routes, {"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "VendorName: zorix\nProductCode: zorix-device\nMajorMinorRevision: " +
                         std::string(ZORIX_VERSION) + "\n");
    EXPECT_EQ(r.err, "");

    DeviceProcess plc{testsupport::ServerCommand{{"/usr/bin/python3", ZORIX_SOFT_PLC}}};
    routes.write(routeTo(plc.port()));
    r = zorix(routes, {"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out),
              (std::vector<std::string>{"VendorName: Soft PLC Works", "ProductCode: SP-3",
                                        "MajorMinorRevision: 3.0", "VendorUrl: http://127.0.0.1/",
                                        "ProductName: Soft PLC", "ModelName: SP-3 on pymodbus",
                                        "UserApplicationName: Linie 3"}));
}

// A device without function 43 answers function 17 instead; one whose answer to 43 does not
// match is refused, and nothing else is asked of it.
TEST(Cli, InfoFallsBackToFunction17OnlyWhereFunction43IsMissing) {
    testsupport::FaultDevice no43(testsupport::FaultMode::Correct);
    Routes routes(routeTo(no43.port()));
    RunResult r = zorix(routes, {"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out),
              (std::vector<std::string>{
                  "function 43/14: device exception 1 (illegal function); function 17 reports:",
                  "bytes: 01 ff", "text: \\x01\\xff", "run indicator: on (byte 2)"}));
    EXPECT_EQ(no43.requests(0x2B), 1);
    EXPECT_EQ(no43.requests(0x11), 1);

    testsupport::FaultDevice malformed(testsupport::FaultMode::DeviceIdOtherCode);
    routes.write(routeTo(malformed.port()));
    r = zorix(routes, {"info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zorix: info: " + routes.path() +
                         ":1: 127.0.0.1:" + std::to_string(malformed.port()) +
                         ": answer did not match (read device id code)\n");
    EXPECT_EQ(malformed.requests(), 1);
}

const std::vector<std::string> kSixWrites = {"BOOL=True",   "INT=1234",
                                             "DINT=100000", "REAL=0.1",
                                             "LREAL=-2.25", "STRING=" + std::string(60, 'x')};

bool isWriteFunction(uint8_t function) {
    return function == 5 || function == 6 || function == 15 || function == 16 || function == 22 ||
           function == 23;
}

// The frames a device got, without their transaction ids, from the `from`th on: the writes or
// the rest.
std::vector<Bytes> framesOf(const testsupport::FaultDevice& device, size_t from, bool writes) {
    std::vector<Bytes> out;
    const auto frames = device.frames();
    for (size_t i = from; i < frames.size(); ++i)
        if (isWriteFunction(frames[i][7]) == writes)
            out.emplace_back(frames[i].begin() + 2, frames[i].end());
    return out;
}

// The frames a dry run printed ("frame xx xx 00 00 ..."), without the transaction id.
std::vector<Bytes> printedFrames(const std::string& out) {
    std::vector<Bytes> frames;
    for (const std::string& line : lines(out)) {
        const std::string prefix = "        frame xx xx ";
        if (line.rfind(prefix, 0) != 0) continue;
        std::istringstream hex(line.substr(prefix.size()));
        Bytes frame;
        for (std::string byte; hex >> byte;)
            frame.push_back(static_cast<uint8_t>(std::stoi(byte, nullptr, 16)));
        frames.push_back(frame);
    }
    return frames;
}

// The dry run prints exactly the write requests a write then sends, after the same reads,
// whatever the route makes of the six: mask write, read and write back, single or multiple
// writes, coils, a STRING in pieces. The device gets no write from it.
TEST(Cli, DryRunShowsTheRequestsAWriteSendsAndSendsNone) {
    const std::string map =
        "map 0 BOOL coil:3\nmap 2 INT holding:10\nmap 4 DINT holding:20\n"
        "map 8 REAL holding:30\nmap 12 LREAL holding:40\nmap 100 STRING holding:100 size=64\n";
    const struct {
        const char* options;
        std::string map;
        std::vector<int> functions;  // of the writes, in order
    } routesTried[] = {
        {"", "", {22, 16, 16, 16, 16, 16}},
        {"mask-write=off", "", {16, 16, 16, 16, 16, 16}},
        // BOOL read and written back, then 1, 2, 2, 4 and 31 registers one at a time.
        {"write=single mask-write=off", "", std::vector<int>(41, 6)},
        {"max-registers=8", "", {22, 16, 16, 16, 16, 16, 16, 16, 16}},
        {"", map, {5, 16, 16, 16, 16, 16}},
        {"write=multiple", map, {15, 16, 16, 16, 16, 16}},
    };
    for (const auto& route : routesTried) {
        SCOPED_TRACE(std::string(route.options) + (route.map.empty() ? "" : " with map lines"));
        testsupport::FaultDevice device(testsupport::FaultMode::Correct);
        device.setBytes(0, testsupport::pattern(400, 5));
        Routes routes(routeTo(device.port(), std::string("timeout=500 ") + route.options) +
                      route.map);
        std::vector<std::string> args = {"write", "--dry-run"};
        args.insert(args.end(), kSixWrites.begin(), kSixWrites.end());
        RunResult dry = zorix(routes, args);
        ASSERT_EQ(dry.status, 0) << dry.err;
        EXPECT_EQ(dry.err, "");
        EXPECT_EQ(framesOf(device, 0, true), std::vector<Bytes>{});
        EXPECT_EQ(device.bytes(0, 400), testsupport::pattern(400, 5));
        const std::vector<Bytes> shown = printedFrames(dry.out);
        const std::vector<Bytes> dryReads = framesOf(device, 0, false);
        const size_t before = device.frames().size();

        args.erase(args.begin() + 1);
        RunResult real = zorix(routes, args);
        ASSERT_EQ(real.status, 0) << real.err;
        EXPECT_EQ(shown, framesOf(device, before, true));
        EXPECT_EQ(dryReads, framesOf(device, before, false));
        std::vector<int> functions;
        for (const Bytes& frame : shown) functions.push_back(frame[5]);
        EXPECT_EQ(functions, route.functions);
    }
}

// Each slot alone and the six together: the simulator's memory is as it was, and each slot's
// requests are shown under its name.
TEST(Cli, DryRunLeavesTheSimulatorsMemoryAsItWas) {
    DeviceProcess device;
    Routes routes(routeTo(device.port()));
    DeviceMemory memory(device.port());
    const Bytes background = testsupport::pattern(400, 3);
    memory.put(0, background);
    std::vector<std::vector<std::string>> runs;
    for (const std::string& write : kSixWrites) runs.push_back({write});
    runs.push_back(kSixWrites);
    for (const auto& writes : runs) {
        SCOPED_TRACE(writes.front());
        std::vector<std::string> args = {"write", "--dry-run"};
        args.insert(args.end(), writes.begin(), writes.end());
        RunResult r = zorix(routes, args);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string& write : writes) {
            std::string name = write.substr(0, write.find('='));
            name.resize(8, ' ');
            EXPECT_NE(("\n" + r.out).find("\n" + name), std::string::npos) << r.out;
        }
        EXPECT_EQ(printedFrames(r.out).size(), lines(r.out).size() / 2) << r.out;
        EXPECT_EQ(r.out.find("sends nothing"), std::string::npos) << r.out;
        EXPECT_EQ(testsupport::differences(background, memory.bytes(0, 400)), "");
    }
    // A route that takes no write refuses as a write does, with nothing sent.
    routes.write(routeTo(device.port(), "timeout=500 readonly"));
    RunResult r = zorix(routes, {"write", "--dry-run", "INT=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the route is readonly, nothing sent"), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::differences(background, memory.bytes(0, 400)), "");
}

// --verify reads each slot back: a REAL compares by the bits it was converted to, a STRING
// by its text; a device that confirms a write and keeps its old value fails it, named.
TEST(Cli, VerifySaysWhichSlotReadsBackOtherwise) {
    DeviceProcess device;
    Routes routes(routeTo(device.port()));
    std::vector<std::string> args = {"write", "--verify"};
    args.insert(args.end(), kSixWrites.begin(), kSixWrites.end());
    RunResult r = zorix(routes, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");

    testsupport::FaultDevice keeps(testsupport::FaultMode::KeepsOldValues);
    keeps.setBytes(8, {0, 0, 0x80, 0x3F});  // REAL 1
    routes.write(routeTo(keeps.port()));
    r = zorix(routes, {"write", "INT=5"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = zorix(routes, {"write", "--verify", "INT=5", "REAL=0.1", "STRING=ab"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "zorix: INT: reads back '0' after writing '5'\n"
              "zorix: REAL: reads back '1' after writing '0.100000001490116'\n"
              "zorix: STRING: reads back '' after writing 'ab'\n");
}

}  // namespace
