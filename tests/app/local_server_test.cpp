// The window with the link in a local server: a fault inside the link's Read fails that
// command and every later one, and never ends the window itself; in-process the same fault
// ends the program, which is what the local form is for.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "com/apartment.h"
#include "com/local/proxy.h"
#include "link/ZoRixDll_TLB.h"
#include "tests/servers/temp_registry.h"
#include "tests/servers/test_servers.h"
#include "tests/support/local_servers.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/window_driver.h"

namespace {

using namespace std::chrono_literals;
using testservers::TempRegistry;
using testsupport::WindowDriver;

const QString kReadFailed = QStringLiteral("rix.Read(...) failed!");
const QString kWriteFailed = QStringLiteral("rix.Write(...) failed!");

struct LinkCase {
    const char* name;
    const char* server;
    // The bound of each of the link's calls: the timeout the link names and the margin, or
    // the default bound when it names none.
    long long callBoundMs;
    // Whether the server dies in the first Read: every command's call then says so.
    bool serverDies;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LocalLinkWindow : public ::testing::TestWithParam<LinkCase> {};

// What a command cut off at its bound may take beyond it until its message is shown.
constexpr long long kShownAfterMs = 500;

TEST_P(LocalLinkWindow, ReadFailsWithinTheBoundTheWindowStaysUsableAndClosingEndsTheServer) {
    com::ApartmentScope apartment;
    TempRegistry registry;
    registry.registerSurrogate(CLSID_ZoClient, GetParam().server);
    const int sockets = testsupport::openSockets();
    auto window = std::make_unique<WindowDriver>();
    ASSERT_TRUE(window->dialogs.messages.empty()) << "the connection start failed";
    EXPECT_EQ(testsupport::localServers().size(), 1u);

    auto err = std::make_unique<testsupport::StderrCapture>();
    // A Read that hangs takes the whole bound; the window shows its message just after.
    EXPECT_LE(window->clickRead(), GetParam().callBoundMs + kShownAfterMs);
    EXPECT_EQ(window->dialogs.messages, std::vector<QString>{kReadFailed});
    // The window goes on: each later command shows its own message, and none of them waits
    // past its call's bound for a server that is gone or stuck.
    EXPECT_LE(window->clickRead(), GetParam().callBoundMs);
    EXPECT_LE(window->clickWrite(), GetParam().callBoundMs);
    EXPECT_EQ(window->dialogs.messages,
              (std::vector<QString>{kReadFailed, kReadFailed, kWriteFailed}));
    // One line for each of those commands' failed call, from the component layer alone.
    std::istringstream said(err->text());
    err.reset();
    int lines = 0;
    for (std::string line; std::getline(said, line); ++lines)
        EXPECT_EQ(line.rfind("zorixcom: a call failed: the local server is gone: ", 0), 0u) << line;
    EXPECT_EQ(lines, GetParam().serverDies ? 3 : 0);

    window.reset();
    EXPECT_EQ(testsupport::openSockets(), sockets)
        << "a proxy or its connection outlived the window";
    EXPECT_TRUE(testsupport::localServers().empty()) << "the local server outlived the window";
}

// The stand-in whose Read refuses names no timeout; the faulty ones name theirs.
constexpr long long kDefaultBoundMs = ZO_MAX_TIMEOUT_MS + com::marshal::kCallMargin.count();
constexpr long long kFaultyBoundMs =
    testservers::kFaultyLinkTimeoutMs + com::marshal::kCallMargin.count();

INSTANTIATE_TEST_SUITE_P(
    Links, LocalLinkWindow,
    ::testing::Values(LinkCase{"ReadRefuses", TEST_SERVER_LINK_OK, kDefaultBoundMs, false},
                      LinkCase{"ReadAborts", TEST_SERVER_LINK_READ_ABORTS, kFaultyBoundMs, true},
                      LinkCase{"ReadHangs", TEST_SERVER_LINK_READ_HANGS, kFaultyBoundMs, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InProcessLinkWindow, AnAbortInsideReadEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            com::ApartmentScope apartment;
            TempRegistry registry;
            registry.registerServer(CLSID_ZoClient, TEST_SERVER_LINK_READ_ABORTS);
            WindowDriver window;
            window.clickRead();
        },
        "");
}

}  // namespace
