// The connection start, run by the window's creation, against stand-ins for the link component
// registered under its class identifier: what is shown, what Connect is given, and the order
// in which the window lets go of link and client.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "link/ZoRixDll_TLB.h"
#include "tests/app/support.h"
#include "tests/servers/test_servers.h"
#include "tests/support/stderr_capture.h"

namespace apptest {
namespace {

using testservers::TempRegistry;

// The events a link stand-in logged so far, one per line; empty when it was never loaded.
std::vector<std::string> serverLog(const char* server) {
    void* handle = dlopen(server, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return {};
    auto fn = reinterpret_cast<testservers::LinkLogFn>(dlsym(handle, testservers::kLinkLogSymbol));
    dlclose(handle);
    if (!fn) return {"(no log)"};
    std::vector<std::string> lines;
    std::istringstream in(fn());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The component layer's lines in what standard error took.
std::vector<std::string> layerLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("zorixcom: ", 0) == 0) lines.push_back(line);
    return lines;
}

// The lines a server logs from now on (a server stays loaded, and its log with it, for the
// rest of the process).
class LogSince {
public:
    explicit LogSince(const char* server) : server_(server), skip_(serverLog(server).size()) {}
    std::vector<std::string> lines() const {
        auto all = serverLog(server_);
        return {all.begin() + std::min(skip_, all.size()), all.end()};
    }

private:
    const char* server_;
    size_t skip_;
};

using Log = std::vector<std::string>;
const std::string kConnect = "connect 0 0 0 0 0 0 port 801";

struct StartCase {
    const char* name;
    const char* server;  // registered under the link's class, or none
    std::vector<QString> messages;
    const char* reason;  // a part of the component layer's one line; null: no line
    Log logAfterStart;
    Log logAfterClose;  // what the window's destruction adds
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class ConnectionStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ConnectionStart, ShowsAtMostOneMessageAndReleasesLinkBeforeClient) {
    const StartCase& c = GetParam();
    com::ApartmentScope apartment;
    TempRegistry registry;
    if (c.server) registry.registerServer(CLSID_ZoClient, c.server);
    std::optional<LogSince> log;
    if (c.server) log.emplace(c.server);
    RecordingDialogs dialogs;
    std::optional<testsupport::StderrCapture> err(std::in_place);

    auto form = std::make_unique<TForm1>(&dialogs, 1.0);

    // A failed creation says why in one line; the window itself writes nothing.
    const std::vector<std::string> lines = layerLines(err->text());
    err.reset();
    if (c.reason) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("zorixcom: CoZoClient.Create failed: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    } else {
        EXPECT_EQ(lines, std::vector<std::string>{});
    }
    EXPECT_EQ(dialogs.messages, c.messages);
    EXPECT_TRUE(dialogs.errors.empty());
    EXPECT_FALSE(dialogs.shownWhileVisible) << "the message came after the window was shown";
    // The window opens in every case, with its initial texts.
    EXPECT_EQ(form->editText(1), u"0");
    EXPECT_EQ(form->editText(6), u"abc");
    if (!c.server) return;
    EXPECT_EQ(log->lines(), c.logAfterStart);

    form.reset();
    Log expected = c.logAfterStart;
    expected.insert(expected.end(), c.logAfterClose.begin(), c.logAfterClose.end());
    EXPECT_EQ(log->lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ConnectionStart,
    ::testing::Values(StartCase{"NothingRegistered",
                                nullptr,
                                {"CoZoClient.Create() failed!"},
                                ".server: class not registered",
                                {},
                                {}},
                      StartCase{"ObjectIsNoClient",
                                TEST_SERVER_LINK_NOT_A_CLIENT,
                                {"CoZoClient.Create() failed!"},
                                "the object is not a client (no IZoClient)",
                                // Created and let go of during creation; Connect never reached.
                                {"final release stranger"},
                                {}},
                      StartCase{"ConnectFails",
                                TEST_SERVER_LINK_CONNECT_FAILS,
                                {"client.Connect() failed!"},
                                nullptr,
                                {kConnect},
                                {"final release client"}},
                      StartCase{"ConnectSucceeds",
                                TEST_SERVER_LINK_OK,
                                {},
                                nullptr,
                                {kConnect},
                                {"final release link", "final release client"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionStart, NothingRegisteredLoadsNoServer) {
    com::ApartmentScope apartment;
    TempRegistry registry;
    const char* servers[] = {TEST_SERVER_LINK_OK, TEST_SERVER_LINK_CONNECT_FAILS,
                             TEST_SERVER_LINK_NOT_A_CLIENT};
    std::vector<LogSince> logs(std::begin(servers), std::end(servers));
    RecordingDialogs dialogs;
    TForm1 form(&dialogs, 1.0);
    EXPECT_EQ(dialogs.messages, std::vector<QString>{"CoZoClient.Create() failed!"});
    for (const LogSince& log : logs) EXPECT_EQ(log.lines(), Log{});
}

TEST(ConnectionStart, OutsideAnApartmentTheCreationFails) {
    TempRegistry registry;
    registry.registerServer(CLSID_ZoClient, TEST_SERVER_LINK_OK);
    LogSince log(TEST_SERVER_LINK_OK);
    RecordingDialogs dialogs;
    TForm1 form(&dialogs, 1.0);
    EXPECT_EQ(dialogs.messages, std::vector<QString>{"CoZoClient.Create() failed!"});
    EXPECT_EQ(log.lines(), Log{});
}

}  // namespace
}  // namespace apptest
