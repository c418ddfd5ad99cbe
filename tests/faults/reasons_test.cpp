// Why a start or a command failed, on standard error: each failure the user meets writes its one
// reason line there and the window shows only its fixed message; a success writes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/device_process.h"
#include "tests/support/fault_device.h"
#include "tests/support/routes_file.h"
#include "tests/support/socket_io.h"
#include "tests/support/window_driver.h"

namespace faultstest {
namespace {

using testsupport::closedPort;
using testsupport::DeviceProcess;
using testsupport::FaultDevice;
using testsupport::FaultMode;
using testsupport::RoutesFile;
using testsupport::WindowDriver;

// The reasons expected below spell this out as "300 ms", so a change here needs the same change in
// those strings.
constexpr int kTimeoutMs = 300;

// The lines the link component wrote while `body` ran; the platform's own warnings left out.
std::vector<std::string> linkLinesOf(const std::function<void()>& body) {
    ::testing::internal::CaptureStderr();
    // GoogleTest allows one stderr capture at a time, so body must not call linkLinesOf itself. It
    // must also return normally, since an exception would skip the call that ends the capture.
    body();
    std::istringstream all(::testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    // rfind with position 0 matches only at the start of the line. The prefix stays in the kept
    // line, so expected texts have to include it.
    for (std::string line; std::getline(all, line);)
        if (line.rfind("zorixlink: ", 0) == 0) lines.push_back(line);
    return lines;
}

std::string route(const std::string& endpoint, const char* netId = "0.0.0.0.0.0") {
    return std::string(netId) + " 801 " + endpoint +
           " unit=1 timeout=" + std::to_string(kTimeoutMs) + "\n";
}

std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

// The window opened with the routes in force, and the link lines of its start.
struct Started {
    // The window is built inside the capture, which is why it is an optional and not a plain
    // member. The RoutesFile has to exist before this runs, because opening the window already
    // connects.
    Started() {
        lines = linkLinesOf([&] { window.emplace(); });
    }
    std::vector<std::string> lines;
    std::optional<WindowDriver> window;
};

TEST(Reasons, ConnectWithoutARouteNamesTheAddressAndTheFile) {
    // The only route is for another net id, so the lookup itself fails. The reason therefore names
    // the file without a line number, and the endpoint does not appear in it.
    RoutesFile routes(route(local(closedPort()), "1.2.3.4.5.6"));
    Started s;
    EXPECT_EQ(s.window->dialogs.messages, std::vector<QString>{"client.Connect() failed!"});
    EXPECT_EQ(s.lines, std::vector<std::string>{"zorixlink: Connect failed: " + routes.path() +
                                                ": no route for 0.0.0.0.0.0 801"});
}

TEST(Reasons, ConnectRefusedNamesTheRouteLineAndTheEndpoint) {
    const int port = closedPort();
    RoutesFile routes("# the device\n" + route(local(port)));
    Started s;
    EXPECT_EQ(s.window->dialogs.messages, std::vector<QString>{"client.Connect() failed!"});
    EXPECT_EQ(s.lines, std::vector<std::string>{"zorixlink: Connect failed: " + routes.path() +
                                                ":2: " + local(port) + ": connection refused"});
}

TEST(Reasons, ConnectToAHostThatDoesNotResolve) {
    RoutesFile routes(route("zorix-no-such-host.invalid:502"));
    Started s;
    EXPECT_EQ(s.window->dialogs.messages, std::vector<QString>{"client.Connect() failed!"});
    ASSERT_EQ(s.lines.size(), 1u);
    // The text inside the parenthesis comes from the system's resolver and can differ between
    // machines, so the comparison stops at the opening bracket.
    const std::string expected = "zorixlink: Connect failed: " + routes.path() +
                                 ":1: zorix-no-such-host.invalid:502: name not resolved (";
    EXPECT_EQ(s.lines[0].substr(0, expected.size()), expected) << s.lines[0];
}

// A Read or Write that fails: only the command's fixed message in the window, one line on
// standard error.
struct CommandCase {
    const char* what;
    FaultMode mode;
    bool write;
    // Only the part after the endpoint; the test puts the command, file, line number and endpoint
    // in front.
    std::string reason;
};

TEST(Reasons, FailedCommandWritesItsReasonAndShowsOnlyItsMessage) {
    const CommandCase cases[] = {
        {"silent device", FaultMode::Silent, false,
         "timed out after 300 ms, not a byte came (behind a serial server the route needs "
         "rtu-tcp:)"},
        {"other unit", FaultMode::WrongUnit, false, "answer did not match (unit id)"},
        {"exception 0", FaultMode::ExceptionZero, false,
         "device exception 0 (no standard meaning)"},
        {"write echoes another address", FaultMode::EchoOtherAddress, true,
         "answer did not match (echoed address or masks); the write may have been applied"},
        {"write to a silent device", FaultMode::Silent, true,
         "timed out after 300 ms, not a byte came (behind a serial server the route needs "
         "rtu-tcp:); no answer to the mask write (function 22), so it is not sent "
         "again: add mask-write=off to the route; the write may have been applied"},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.what);
        FaultDevice device(c.mode);
        RoutesFile routes(route(local(device.port())));
        Started s;
        // The fault must first show in the command: a message left from the start would also end
        // up in the exact comparison of messages below.
        ASSERT_TRUE(s.window->dialogs.messages.empty());
        EXPECT_TRUE(s.lines.empty());
        WindowDriver& w = *s.window;
        std::vector<std::string> lines =
            linkLinesOf([&] { c.write ? w.clickWrite() : w.clickRead(); });
        EXPECT_EQ(w.dialogs.messages, std::vector<QString>{c.write ? "rix.Write(...) failed!"
                                                                   : "rix.Read(...) failed!"});
        // Comparing with a one-element list also checks that the command stops at its first
        // failure, as a second failed request with its own line would break the equality.
        EXPECT_EQ(lines, std::vector<std::string>{
                             (c.write ? "zorixlink: Write failed: " : "zorixlink: Read failed: ") +
                             routes.path() + ":1: " + local(device.port()) + ": " + c.reason});
    }
}

// An exception with a name: the simulator's memory ends before the STRING slot.
TEST(Reasons, DeviceExceptionIsNamed) {
    DeviceProcess device({"--size", "200"});
    RoutesFile routes(route(local(device.port())));
    Started s;
    ASSERT_TRUE(s.window->dialogs.messages.empty());
    std::vector<std::string> lines = linkLinesOf([&] { s.window->clickRead(); });
    EXPECT_EQ(s.window->dialogs.messages, std::vector<QString>{"rix.Read(...) failed!"});
    EXPECT_EQ(lines, std::vector<std::string>{"zorixlink: Read failed: " + routes.path() +
                                              ":1: " + local(device.port()) +
                                              ": device exception 2 (illegal data address)"});
}

TEST(Reasons, SuccessWritesNothing) {
    FaultDevice device(FaultMode::Correct);
    RoutesFile routes(route(local(device.port())));
    Started s;
    // Both commands share one capture, while the start's lines are already held in s.lines and
    // checked separately.
    std::vector<std::string> lines = linkLinesOf([&] {
        s.window->clickWrite();
        s.window->clickRead();
    });
    EXPECT_TRUE(s.lines.empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(s.window->dialogs.messages.empty());
    // Without this lower bound of 6 + 2 requests, clicks that never reached the device would pass
    // as silent successes.
    EXPECT_GE(device.requests(), 8);  // the Write's six, the Read's two (five numbers, STRING)
}

}  // namespace
}  // namespace faultstest
