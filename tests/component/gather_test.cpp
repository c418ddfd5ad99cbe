// Gathering: a Read of a place reads the places beside it in the same request, and the next
// Reads of those places get their values from it, each once and only while fresh. Requests are
// counted in the simulator's log (-v) and by the fault device.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/ZoRixValues.h"
#include "tests/component/link_fixture.h"
#include "tests/support/device_process.h"
#include "tests/support/stderr_capture.h"

namespace componenttest {
namespace {

constexpr int32_t G = ZO_INDEX_GROUP_MEMORY;
using Bytes = std::vector<uint8_t>;

// What the tests write to the six values, the STRING as long as it can be.
std::array<Bytes, 6> sixValues() {
    std::array<Bytes, 6> v = {Bytes{0xFF},
                              Bytes{0x34, 0x12},
                              Bytes{1, 2, 3, 4},
                              Bytes{0x00, 0x00, 0x60, 0x40},
                              Bytes{0, 0, 0, 0, 0, 0, 0x02, 0xC0},
                              Bytes(257, 0)};
    for (int i = 0; i < ZO_STRING_CHARS; ++i) v[5][size_t(i)] = static_cast<uint8_t>('a' + i % 26);
    return v;
}

void writeSix(IZoRixSync* rix, const std::array<Bytes, 6>& values) {
    for (size_t i = 0; i < ZO_VALUES.size(); ++i)
        ASSERT_EQ(rix->Write(G, ZO_VALUES[i].offset, ZO_VALUES[i].length, values[i].data()), ZO_OK)
            << ZO_VALUES[i].name;
}

// The window's six Reads, in its order.
std::array<Bytes, 6> readSix(IZoRixSync* rix) {
    std::array<Bytes, 6> out;
    for (size_t i = 0; i < ZO_VALUES.size(); ++i) {
        const ZoValue& v = ZO_VALUES[i];
        out[i].assign(size_t(v.length), 0xEE);
        int32_t cb = 0;
        EXPECT_EQ(rix->Read(G, v.offset, v.length, &cb, out[i].data()), ZO_OK) << v.name;
    }
    return out;
}

std::string routeTo(int port, const std::string& options, const std::string& map = "") {
    return "1.2.3.4.5.6 801 127.0.0.1:" + std::to_string(port) + " unit=1 " + options + "\n" + map;
}

// The requests the simulator logged while `body` ran, "read holding registers (3), register
// 0, count 10" each. The link's ReadState before and after marks where they begin and end.
template <class Body>
std::vector<std::string> loggedRequests(const testsupport::DeviceProcess& device, IZoRixSync* rix,
                                        Body body) {
    const std::string kMark = "report server id (17)";
    int32_t state = 0;
    EXPECT_EQ(rix->ReadState(&state), ZO_OK);
    body();
    EXPECT_EQ(rix->ReadState(&state), ZO_OK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::string> lines;
    for (int marks = 0; marks < 2 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines.clear();
        marks = 0;
        std::istringstream in(device.errorOutput());
        for (std::string line; std::getline(in, line) && marks < 2;) {
            const size_t unit = line.find(" unit 1: ");
            if (unit == std::string::npos) continue;
            std::string request = line.substr(unit + 9);
            if (request.ends_with(": ok")) request.resize(request.size() - 4);
            if (request.starts_with(kMark))
                ++marks;
            else if (marks == 1)
                lines.push_back(request);
        }
    }
    return lines;
}

std::string holding(int first, int count) {
    return "read holding registers (3), register " + std::to_string(first) + ", count " +
           std::to_string(count);
}

// The six in one stretch of holding registers, 0..29.
const char* const kTogether =
    "map 0   BOOL   holding:0.0\n"
    "map 2   INT    holding:1\n"
    "map 4   DINT   holding:2\n"
    "map 8   REAL   holding:4\n"
    "map 12  LREAL  holding:6\n"
    "map 100 STRING holding:10 size=40\n";

// Two coils side by side, registers 21..22 and 27..39 of nobody's, the LREAL and the STRING
// abutting.
const char* const kWithGaps =
    "map 0   BOOL   coil:16\n"
    "map 1   BOOL   coil:17\n"
    "map 2   INT    holding:20\n"
    "map 4   DINT   holding:23\n"
    "map 8   REAL   holding:25\n"
    "map 12  LREAL  holding:40\n"
    "map 100 STRING holding:44 size=8\n";

struct CountCase {
    const char* name;
    const char* options;
    const char* map;
    std::vector<std::string> requests;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class Requests : public ::testing::TestWithParam<CountCase> {};

TEST_P(Requests, AWindowsReadSendsWhatThePlacesAllowAndGivesTheSixValues) {
    const CountCase& c = GetParam();
    testsupport::DeviceProcess device({"-v"});
    RoutesFile routes(routeTo(device.port(), c.options, c.map));
    Connection link = connectTo();
    ASSERT_EQ(link.status, ZO_OK);
    std::array<Bytes, 6> values = sixValues();
    if (*c.map) values[5].assign(values[5].begin(), values[5].begin() + 6), values[5].resize(257);
    writeSix(link.rix.get(), values);
    std::array<Bytes, 6> got;
    EXPECT_EQ(loggedRequests(device, link.rix.get(), [&] { got = readSix(link.rix.get()); }),
              c.requests);
    EXPECT_EQ(got, values);
}

INSTANTIATE_TEST_SUITE_P(
    Gather, Requests,
    ::testing::Values(
        // Registers 0..9 hold five values side by side; the STRING's 50..178 are two requests.
        CountCase{"NoMap", "", "", {holding(0, 10), holding(50, 125), holding(175, 4)}},
        CountCase{"GatherOff",
                  "gather=off",
                  "",
                  {holding(0, 1), holding(1, 1), holding(2, 2), holding(4, 2), holding(6, 4),
                   holding(50, 125), holding(175, 4)}},
        CountCase{"MapThatKeepsTheSixTogether", "", kTogether, {holding(0, 30)}},
        CountCase{"MapTogetherInRequestsOf20",
                  "max-registers=20",
                  kTogether,
                  {holding(0, 10), holding(10, 20)}},
        CountCase{
            "MapWithGaps",
            "",
            kWithGaps,
            {"read coils (1), coil 16, count 2", holding(20, 1), holding(23, 4), holding(40, 8)}},
        CountCase{"MapWithGapsTheRouteLetsItReadAcross",
                  "gather-gap=2",
                  kWithGaps,
                  {"read coils (1), coil 16, count 2", holding(20, 7), holding(40, 8)}}),
    [](const auto& info) { return std::string(info.param.name); });

// What one case does between the BOOL's Read, which gathers the INT, and the INT's Read.
struct Between {
    const char* name;
    void (*what)(IZoRixSync* rix);
    uint16_t seen;  // the INT the second Read gives
    bool served;    // from a gathered request, with nothing sent
};

void PrintTo(const Between& c, std::ostream* os) { *os << c.name; }

class Fresh : public ::testing::TestWithParam<Between> {};

// The device's INT changes behind the link after the BOOL's Read: a Read of the INT that gets
// the gathered value shows the old one and sends nothing.
TEST_P(Fresh, AGatheredValueIsHandedOutOnceWhileFreshAndUntilSomethingElseHappens) {
    const Between& c = GetParam();
    FaultDevice device(FaultMode::Correct);
    device.setBytes(2, {0x11, 0x11});
    RoutesFile routes(routeTo(device.port(), "timeout=200"));
    Connection link = connectTo();
    ASSERT_EQ(link.status, ZO_OK);
    uint8_t value[2] = {};
    int32_t cb = 0;
    ASSERT_EQ(link.rix->Read(G, 0, 1, &cb, value), ZO_OK);
    device.setBytes(2, {0x22, 0x22});
    c.what(link.rix.get());
    const int before = device.requests();
    ASSERT_EQ(link.rix->Read(G, 2, 2, &cb, value), ZO_OK);
    EXPECT_EQ(value[0] | value[1] << 8, c.seen);
    EXPECT_EQ(device.requests() - before, c.served ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Gather, Fresh,
    ::testing::Values(
        Between{"NothingBetween", [](IZoRixSync*) {}, 0x1111, true},
        Between{"TheIntReadOnceAlready",
                [](IZoRixSync* rix) {
                    uint8_t v[2];
                    int32_t cb = 0;
                    ASSERT_EQ(rix->Read(G, 2, 2, &cb, v), ZO_OK);
                    EXPECT_EQ(v[0] | v[1] << 8, 0x1111);
                },
                0x2222, false},
        Between{"TheTimeoutPassed",
                [](IZoRixSync*) { std::this_thread::sleep_for(std::chrono::milliseconds(250)); },
                0x2222, false},
        Between{"AWriteOfAnotherValue",
                [](IZoRixSync* rix) {
                    const uint8_t real[4] = {0, 0, 0x80, 0x3F};
                    ASSERT_EQ(rix->Write(G, 8, 4, real), ZO_OK);
                },
                0x2222, false},
        Between{"AMaskWrite",
                [](IZoRixSync* rix) { ASSERT_EQ(rix->WriteMasked(G, 8, 0xFFFF, 0), ZO_OK); },
                0x2222, false},
        Between{"Disconnect", [](IZoRixSync* rix) { ASSERT_EQ(rix->Disconnect(), ZO_OK); }, 0x2222,
                false},
        Between{"AWriteOfTheIntItself",
                [](IZoRixSync* rix) {
                    const uint8_t v[2] = {0x33, 0x33};
                    ASSERT_EQ(rix->Write(G, 2, 2, v), ZO_OK);
                },
                0x3333, false},
        Between{"AFailedCall",
                [](IZoRixSync* rix) {
                    uint8_t v[2];
                    int32_t cb = 0;
                    testsupport::StderrCapture quiet;
                    ASSERT_LT(rix->Read(G + 1, 2, 2, &cb, v), 0);
                },
                0x2222, false},
        // Bytes 3..6 lie in the gathered registers, but are no place's.
        Between{"AReadOfOtherBytes",
                [](IZoRixSync* rix) {
                    uint8_t v[4];
                    int32_t cb = 0;
                    ASSERT_EQ(rix->Read(G, 3, 4, &cb, v), ZO_OK);
                    EXPECT_EQ(v[0], 0x22);
                },
                0x2222, false},
        // A fresh gathering, which holds the INT as it is now.
        Between{"TheBoolReadAgain",
                [](IZoRixSync* rix) {
                    uint8_t v[1];
                    int32_t cb = 0;
                    ASSERT_EQ(rix->Read(G, 0, 1, &cb, v), ZO_OK);
                },
                0x2222, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A request that waits for the route's pause may take longer than the timeout: the call's own
// value still comes, and the others' are too old to be handed out.
TEST(Gather, AValueIsFreshForTheTimeoutFromWhenItsRequestWasSent) {
    FaultDevice device(FaultMode::Correct);
    device.setBytes(2, {0x11, 0x11});
    RoutesFile routes(routeTo(device.port(), "timeout=100 pause=300"));
    Connection link = connectTo();
    ASSERT_EQ(link.status, ZO_OK);
    uint8_t value[8] = {};
    int32_t cb = 0;
    ASSERT_EQ(link.rix->Read(G, 20, 2, &cb, value), ZO_OK);  // no place: a request of its own
    device.setBytes(0, {0x5A});
    ASSERT_EQ(link.rix->Read(G, 0, 1, &cb, value), ZO_OK);  // after the pause: gathers 0..9
    EXPECT_EQ(value[0], 0x5A);
    device.setBytes(2, {0x22, 0x22});
    const int before = device.requests();
    ASSERT_EQ(link.rix->Read(G, 2, 2, &cb, value), ZO_OK);
    EXPECT_EQ(value[0] | value[1] << 8, 0x2222);
    EXPECT_EQ(device.requests() - before, 1);
}

// The six side by side in holding registers 4..17, across the device's blocks 0..7 and 8..:
// the gathered request is refused, and each value is read alone, from then on at once.
const char* const kAcrossTheBlocks =
    "map 0   BOOL   holding:4.0\n"
    "map 2   INT    holding:5\n"
    "map 4   DINT   holding:6\n"
    "map 8   REAL   holding:8\n"
    "map 12  LREAL  holding:10\n"
    "map 100 STRING holding:14 size=8\n";

class Refused : public ::testing::TestWithParam<FaultMode> {};

TEST_P(Refused, ADeviceThatRefusesTheGatheredRequestStillGivesTheSixValues) {
    FaultDevice device(GetParam());
    RoutesFile routes(routeTo(device.port(), "timeout=500", kAcrossTheBlocks));
    Connection link = connectTo();
    ASSERT_EQ(link.status, ZO_OK);
    std::array<Bytes, 6> values = sixValues();
    values[5].assign(values[5].begin(), values[5].begin() + 6), values[5].resize(257);
    writeSix(link.rix.get(), values);
    testsupport::StderrCapture err;
    for (const int sent : {7, 6}) {  // the refused request and the six; then the six alone
        const int before = device.requests();
        EXPECT_EQ(readSix(link.rix.get()), values);
        EXPECT_EQ(device.requests() - before, sent);
    }
    EXPECT_EQ(err.text(), "");  // a refusal is no failure: no reason line
}

INSTANTIATE_TEST_SUITE_P(Gather, Refused,
                         ::testing::Values(FaultMode::ExceptionAcross8, FaultMode::ShortAcross8),
                         [](const auto& info) { return std::string(faultName(info.param)); });

}  // namespace
}  // namespace componenttest
