// The component against peers that misbehave on purpose, and the failures of Connect.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/component/link_fixture.h"

namespace componenttest {
namespace {

constexpr int32_t G = ZO_INDEX_GROUP_MEMORY;

TEST(Connect, UnknownRouteGivesNoLink) {
    RoutesFile routes(routeLine(closedPort()));
    Connection other = connectTo("1.2.3.4.5.7", 801);
    EXPECT_EQ(other.status, ZO_E_UNKNOWN_ROUTE);
    EXPECT_FALSE(other.rix);
    Connection wrongPort = connectTo("1.2.3.4.5.6", 802);
    EXPECT_EQ(wrongPort.status, ZO_E_UNKNOWN_ROUTE);
    EXPECT_FALSE(wrongPort.rix);
}

TEST(Connect, ClosedPortIsUnreachableAndGivesNoLink) {
    RoutesFile routes(routeLine(closedPort(), 500));
    Connection c;
    long long ms = millisecondsOf([&] { c = connectTo(); });
    EXPECT_EQ(c.status, ZO_E_UNREACHABLE);
    EXPECT_FALSE(c.rix);
    EXPECT_LT(ms, 500 + 1500);
}

TEST(Connect, BadRoutesFileFailsAndNamesFileAndLine) {
    RoutesFile routes("# bench\n" + routeLine(closedPort()) +
                      "1.2.3.4.5.9 801 127.0.0.1:502 unit=300\n");
    ::testing::internal::CaptureStderr();
    Connection c = connectTo();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.status, ZO_E_ROUTES_FILE);
    EXPECT_FALSE(c.rix);
    EXPECT_NE(err.find(routes.path() + ":3: bad unit"), std::string::npos) << err;
}

// Thousands of bad lines: a few dozen diagnostics, the count of the rest, the one failure line.
TEST(Connect, ManyBadLinesGiveAFewDozenDiagnosticsAndACount) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "not a route\n";
    RoutesFile routes(text);
    ::testing::internal::CaptureStderr();
    Connection c = connectTo();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.status, ZO_E_ROUTES_FILE);
    std::vector<std::string> lines;
    for (size_t at = 0, next; at < err.size(); at = next + 1) {
        next = err.find('\n', at);
        if (next == std::string::npos) next = err.size();
        lines.push_back(err.substr(at, next - at));
    }
    ASSERT_EQ(lines.size(), 32u) << err;
    EXPECT_EQ(lines[0].rfind(routes.path() + ":1: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[29].rfind(routes.path() + ":30: ", 0), 0u) << lines[29];
    EXPECT_EQ(lines[30], routes.path() + ": 1970 more bad lines not shown");
    EXPECT_EQ(lines[31],
              "zorixlink: Connect failed: " + routes.path() + ": 2000 bad lines, no route used");
}

// The reason goes to a standard error that is a pipe nobody reads: the host process goes on,
// with no SIGPIPE left for it.
TEST(Connect, AStandardErrorNobodyReadsDoesNotEndTheProcess) {
    RoutesFile routes(routeLine(closedPort(), 300));
    const int saved = dup(STDERR_FILENO);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
    Connection c = connectTo();
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(c.status, ZO_E_UNREACHABLE);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Connect, RoutesAreReadAgainAtEachConnect) {
    FaultDevice peer(FaultMode::Silent);
    RoutesFile routes(routeLine(closedPort(), 300));
    EXPECT_EQ(connectTo().status, ZO_E_UNREACHABLE);
    routes.rewrite(routeLine(peer.port(), 300));
    Connection c = connectTo();
    EXPECT_EQ(c.status, ZO_OK);
    EXPECT_TRUE(c.rix);
}

TEST(Connect, NamedRoutesFileThatIsMissingIsAnErrorNotTheBuiltInRoute) {
    RoutesFile routes("");
    std::string missing = routes.path() + ".absent";
    setenv("ZORIX_ROUTES", missing.c_str(), 1);
    ::testing::internal::CaptureStderr();
    Connection c = connectTo("0.0.0.0.0.0", 801);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.status, ZO_E_ROUTES_FILE);
    EXPECT_NE(err.find(missing), std::string::npos) << err;
}

TEST(Connect, NullArgumentsAreRefused) {
    RoutesFile routes(routeLine(closedPort()));
    IZoClientPtr client = CoZoClient::Create();
    NemNetId id = netIdOf("1.2.3.4.5.6");
    EXPECT_EQ(client->Connect(&id, 801, nullptr), ZO_E_BAD_ARGUMENT);
    IZoRixSyncPtr rix;
    EXPECT_EQ(client->Connect(nullptr, 801, rix.put()), ZO_E_BAD_ARGUMENT);
    EXPECT_FALSE(rix);
}

// Calls refused before anything goes on the wire: the peer must not receive a byte.
TEST(Arguments, BadCallsSendNothing) {
    FaultDevice peer(FaultMode::Silent);
    RoutesFile routes(routeLine(peer.port(), 300));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    IZoRixSync* rix = c.rix.get();

    // As large as the longest length named below: a proxy of the link in a local server sends
    // (and reads back into) as many bytes as the call names, before the link can refuse them.
    uint8_t buffer[256];
    std::memset(buffer, 0xEE, sizeof buffer);
    int32_t cb = 12345;
    struct Case {
        const char* what;
        ZoStatus got;
        ZoStatus expected;
    };
    const Case cases[] = {
        {"read other group", rix->Read(0x4021, 0, 2, &cb, buffer), ZO_E_UNSUPPORTED_GROUP},
        {"read group 0", rix->Read(0, 0, 2, &cb, buffer), ZO_E_UNSUPPORTED_GROUP},
        {"write other group", rix->Write(0xF020, 0, 2, buffer), ZO_E_UNSUPPORTED_GROUP},
        {"read null buffer", rix->Read(G, 0, 2, &cb, nullptr), ZO_E_BAD_ARGUMENT},
        {"read null count", rix->Read(G, 0, 2, nullptr, buffer), ZO_E_BAD_ARGUMENT},
        {"read negative length", rix->Read(G, 0, -1, &cb, buffer), ZO_E_BAD_ARGUMENT},
        {"read negative offset", rix->Read(G, -2, 2, &cb, buffer), ZO_E_BAD_ARGUMENT},
        {"read past the address space", rix->Read(G, 131071, 2, &cb, buffer), ZO_E_BAD_ARGUMENT},
        {"read wrapping length", rix->Read(G, 8, INT32_MAX, &cb, buffer), ZO_E_BAD_ARGUMENT},
        {"write null data", rix->Write(G, 0, 2, nullptr), ZO_E_BAD_ARGUMENT},
        {"write negative length", rix->Write(G, 0, -5, buffer), ZO_E_BAD_ARGUMENT},
        {"write negative offset", rix->Write(G, -1, 1, buffer), ZO_E_BAD_ARGUMENT},
        {"write past the address space", rix->Write(G, 131072, 1, buffer), ZO_E_BAD_ARGUMENT},
        {"readwrite odd offset", rix->ReadWrite(G, 1, 2, &cb, buffer, 0, 2, buffer),
         ZO_E_BAD_ARGUMENT},
        {"readwrite odd length", rix->ReadWrite(G, 0, 2, &cb, buffer, 0, 3, buffer),
         ZO_E_BAD_ARGUMENT},
        {"readwrite too long", rix->ReadWrite(G, 0, 252, &cb, buffer, 0, 2, buffer),
         ZO_E_BAD_ARGUMENT},
        {"readwrite write too long", rix->ReadWrite(G, 0, 2, &cb, buffer, 0, 244, buffer),
         ZO_E_BAD_ARGUMENT},
        {"readwrite other group", rix->ReadWrite(1, 0, 2, &cb, buffer, 0, 2, buffer),
         ZO_E_UNSUPPORTED_GROUP},
        {"masked odd offset", rix->WriteMasked(G, 3, 0, 0), ZO_E_BAD_ARGUMENT},
        {"masked mask too wide", rix->WriteMasked(G, 2, 0x10000, 0), ZO_E_BAD_ARGUMENT},
        {"masked negative mask", rix->WriteMasked(G, 2, 0, -1), ZO_E_BAD_ARGUMENT},
        {"state null", rix->ReadState(nullptr), ZO_E_BAD_ARGUMENT},
        {"device id negative", rix->ReadDeviceId(-1, &cb, buffer), ZO_E_BAD_ARGUMENT},
        {"timeout zero", rix->SetTimeout(0), ZO_E_BAD_ARGUMENT},
        {"timeout too long", rix->SetTimeout(60001), ZO_E_BAD_ARGUMENT},
        {"timeout null", rix->GetTimeout(nullptr), ZO_E_BAD_ARGUMENT},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    // Nothing requested, nothing sent, and a success.
    cb = 77;
    EXPECT_EQ(rix->Read(G, 40, 0, &cb, buffer), ZO_OK);
    EXPECT_EQ(cb, 0);
    EXPECT_EQ(rix->Write(G, 40, 0, buffer), ZO_OK);

    for (uint8_t b : buffer) EXPECT_EQ(b, 0xEE);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.bytesReceived(), 0u);
}

TEST(Timeout, SetTimeoutIsWhatGetTimeoutReports) {
    FaultDevice peer(FaultMode::Silent);
    RoutesFile routes(routeLine(peer.port(), 750));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    int32_t ms = 0;
    EXPECT_EQ(c.rix->GetTimeout(&ms), ZO_OK);
    EXPECT_EQ(ms, 750);
    EXPECT_EQ(c.rix->SetTimeout(200), ZO_OK);
    EXPECT_EQ(c.rix->GetTimeout(&ms), ZO_OK);
    EXPECT_EQ(ms, 200);
    // And it is the one in force.
    uint8_t b[2];
    int32_t cb = 0;
    long long took = millisecondsOf([&] { EXPECT_EQ(c.rix->Read(G, 0, 2, &cb, b), ZO_E_TIMEOUT); });
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 750);
}

struct MisbehaviourCase {
    FaultMode mode;
    ZoStatus expected;
    const char* what;
};

// The bound on a call is the route's timeout however the answer fails to come; a generous
// margin keeps this a test of behaviour, not of speed.
TEST(Timeout, MisbehavingDeviceReturnsWithinTheTimeout) {
    const MisbehaviourCase cases[] = {
        {FaultMode::Silent, ZO_E_TIMEOUT, "accepts and never answers"},
        {FaultMode::HalfFrame, ZO_E_TIMEOUT, "stops half-way through the answer"},
        {FaultMode::Trickle, ZO_E_TIMEOUT, "sends one byte every 100 ms"},
    };
    constexpr int kTimeoutMs = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FaultDevice peer(c.mode);
        RoutesFile routes(routeLine(peer.port(), kTimeoutMs));
        Connection conn = connectTo();
        ASSERT_EQ(conn.status, ZO_OK);
        // 20 registers: a correct answer trickled out would take 4.9 s.
        uint8_t buffer[40];
        std::memset(buffer, 0xEE, sizeof buffer);
        int32_t cb = -1;
        ZoStatus status = ZO_OK;
        long long ms = millisecondsOf([&] { status = conn.rix->Read(G, 0, 40, &cb, buffer); });
        EXPECT_EQ(status, c.expected);
        EXPECT_GE(ms, kTimeoutMs - 50);
        EXPECT_LT(ms, kTimeoutMs + 1000);
        EXPECT_EQ(cb, -1);
        for (uint8_t b : buffer) ASSERT_EQ(b, 0xEE);
    }
}

// A longer timeout set on a live link is the one in force for its next call, although the
// connection's receive was last bounded by the shorter one.
TEST(Timeout, ALongerTimeoutHoldsOnTheSameConnection) {
    // The first request is answered at once, every later one after 400 ms.
    FaultDevice peer(FaultMode::Late, 2, std::chrono::milliseconds(400));
    RoutesFile routes(routeLine(peer.port(), 200));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    uint8_t b[2];
    int32_t cb = 0;
    ASSERT_EQ(c.rix->Read(G, 0, 2, &cb, b), ZO_OK);
    ASSERT_EQ(c.rix->SetTimeout(1500), ZO_OK);
    long long took = millisecondsOf([&] { EXPECT_EQ(c.rix->Read(G, 0, 2, &cb, b), ZO_OK); });
    EXPECT_GE(took, 350);
    EXPECT_EQ(peer.requests(), 2) << "the answer came on the same connection, asked once";
}

// The timeout bounds a whole call, not each of its requests: a read that needs two requests
// from a device taking most of the timeout for each must not keep the caller for two.
TEST(Timeout, BoundsTheWholeCallNotEachRequest) {
    constexpr int kTimeoutMs = 1000;
    FaultDevice peer(FaultMode::Late, 1, std::chrono::milliseconds(600));
    RoutesFile routes(routeLine(peer.port(), kTimeoutMs));
    Connection conn = connectTo();
    ASSERT_EQ(conn.status, ZO_OK);

    uint8_t one[40];
    int32_t cb = -1;
    EXPECT_EQ(conn.rix->Read(G, 0, sizeof one, &cb, one), ZO_OK) << "one request fits the timeout";

    // 150 registers: 125 and then 25, each answered after 600 ms.
    std::vector<uint8_t> two(300, 0xEE);
    cb = -1;
    ZoStatus status = ZO_OK;
    long long ms = millisecondsOf([&] { status = conn.rix->Read(G, 0, 300, &cb, two.data()); });
    EXPECT_EQ(status, ZO_E_TIMEOUT);
    EXPECT_LT(ms, kTimeoutMs + 400);
    EXPECT_EQ(cb, -1);
    for (uint8_t b : two) ASSERT_EQ(b, 0xEE);
}

TEST(Protocol, AnswerToAnotherRequestIsAProtocolErrorAndLeavesTheBuffer) {
    FaultDevice peer(FaultMode::WrongTransaction);
    RoutesFile routes(routeLine(peer.port(), 500));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    uint8_t buffer[4] = {1, 2, 3, 4};
    int32_t cb = -1;
    EXPECT_EQ(c.rix->Read(G, 0, 4, &cb, buffer), ZO_E_PROTOCOL);
    EXPECT_EQ(cb, -1);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
}

// A device without function 22: single bytes still go out without touching their neighbour,
// by reading the register and writing it back.
TEST(MaskWrite, RefusedMaskWriteFallsBackToReadModifyWrite) {
    FaultDevice device(FaultMode::NoMaskWrite);
    RoutesFile routes(routeLine(device.port(), 1000));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    std::vector<uint8_t> background = pattern(128, 3);
    ASSERT_EQ(c.rix->Write(G, 0, 128, background.data()), ZO_OK);

    const uint8_t one = 0xA5;
    ASSERT_EQ(c.rix->Write(G, 0, 1, &one), ZO_OK);  // low byte of register 0
    // High byte of register 4, register 5 whole, low byte of register 6: the edges are read
    // and the three registers go in one write.
    const uint8_t four[4] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(c.rix->Write(G, 9, 4, four), ZO_OK);

    std::vector<uint8_t> expected = background;
    expected[0] = one;
    expected[9] = 0x11;
    expected[10] = 0x22;
    expected[11] = 0x33;
    expected[12] = 0x44;
    std::vector<uint8_t> got(128);
    int32_t cb = 0;
    ASSERT_EQ(c.rix->Read(G, 0, 128, &cb, got.data()), ZO_OK);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(device.requests(0x16), 1);  // asked once, then not again on this connection
    EXPECT_EQ(device.requests(0x03), 1 + 2 + 1);
    EXPECT_EQ(device.requests(0x10), 1 + 1 + 1);
    EXPECT_EQ(device.requests(0x06), 0);

    // The explicit atomic operation does not fall back: it reports the refusal.
    EXPECT_EQ(c.rix->WriteMasked(G, 0, 0xFF00, 0x0001), zoDeviceException(1));
}

}  // namespace
}  // namespace componenttest
