// A route with a register map against the fault device: each value at its place and in its
// byte order, only what the map names reached, and each device dialect met by its option.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/ZoRixRoute.h"
#include "tests/component/link_fixture.h"

namespace componenttest {
namespace {

constexpr int32_t G = ZO_INDEX_GROUP_MEMORY;
using Bytes = std::vector<uint8_t>;

std::string routeTo(const FaultDevice& device, const std::string& options,
                    const std::string& map = "") {
    return "1.2.3.4.5.6 801 127.0.0.1:" + std::to_string(device.port()) + " unit=1 " + options +
           "\n" + map;
}

// Sets register n of the device, as the wire has it.
void setReg(FaultDevice& device, int n, uint16_t value) {
    device.setBytes(2 * n, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
}

Bytes readOf(IZoRixSync* rix, int32_t offset, int32_t length, ZoStatus expected = ZO_OK) {
    Bytes out(static_cast<size_t>(length), 0xEE);
    int32_t cb = 0;
    EXPECT_EQ(rix->Read(G, offset, length, &cb, out.data()), expected) << "offset " << offset;
    return out;
}

const char* const kSixValues =
    "map 0   BOOL   coil:19\n"
    "map 1   BOOL   holding:30.3\n"
    "map 2   INT    holding:40 order=BADC\n"
    "map 4   DINT   input:50   order=CDAB skip-write\n"
    "map 8   REAL   holding:60 order=DCBA\n"
    "map 12  LREAL  holding:70\n"
    "map 20  LREAL  none\n"
    "map 100 STRING holding:80 size=8\n";

TEST(Map, EachValueIsReadFromItsPlaceInItsOrder) {
    FaultDevice device(FaultMode::Correct);
    device.setBytes(2, {0x80});  // coil 19: bit 3 of byte 2
    setReg(device, 30, 0x0008);  // bit 3
    setReg(device, 40, 0x3412);  // INT 0x1234, bytes swapped
    setReg(device, 50, 0x3344);  // DINT 0x11223344, registers reversed
    setReg(device, 51, 0x1122);
    setReg(device, 60, 0x0000);  // REAL 3.5 = 0x40600000, DCBA
    setReg(device, 61, 0x6040);
    setReg(device, 70, 0xC002);                                    // LREAL -2.25, ABCD
    device.setBytes(160, {'a', 'H', 'l', 'l', 0, 'o', 'X', 'X'});  // "Hallo", high byte first
    RoutesFile routes(routeTo(device, "", kSixValues));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    EXPECT_EQ(readOf(c.rix.get(), 0, 1),
              Bytes{0x00});  // bit 3 of byte 2 is coil 19, which is 0x80's 7
    device.setBytes(2, {0x08});
    EXPECT_EQ(readOf(c.rix.get(), 0, 1), Bytes{0xFF});
    EXPECT_EQ(readOf(c.rix.get(), 1, 1), Bytes{0xFF});
    EXPECT_EQ(readOf(c.rix.get(), 2, 2), (Bytes{0x34, 0x12}));
    EXPECT_EQ(readOf(c.rix.get(), 4, 4), (Bytes{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(readOf(c.rix.get(), 8, 4), (Bytes{0x00, 0x00, 0x60, 0x40}));
    EXPECT_EQ(readOf(c.rix.get(), 12, 8), (Bytes{0, 0, 0, 0, 0, 0, 0x02, 0xC0}));
    const int before = device.requests();
    EXPECT_EQ(readOf(c.rix.get(), 20, 8), Bytes(8, 0));  // none: zeros, nothing asked
    EXPECT_EQ(device.requests(), before);
    Bytes text = readOf(c.rix.get(), 100, 257);
    EXPECT_EQ(std::string(text.begin(), text.begin() + 6), std::string("Hallo\0", 6));
    EXPECT_EQ(text, [] {
        Bytes b(257, 0);
        std::memcpy(b.data(), "Hallo", 5);
        return b;
    }());
}

// A Read that fails leaves the caller's buffer as it was, whatever the value's type.
TEST(Map, AFailedReadLeavesTheBufferAsItWas) {
    FaultDevice device(FaultMode::Silent);
    RoutesFile routes(routeTo(device, "timeout=100", kSixValues));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    const struct {
        int32_t offset, length;
    } slots[] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {8, 4}, {12, 8}, {100, 257}};
    for (const auto& slot : slots) {
        const Bytes got = readOf(c.rix.get(), slot.offset, slot.length, ZO_E_TIMEOUT);
        EXPECT_EQ(got, Bytes(static_cast<size_t>(slot.length), 0xEE)) << "offset " << slot.offset;
    }
}

TEST(Map, EachValueIsWrittenToItsPlaceAndNothingElse) {
    FaultDevice device(FaultMode::Correct);
    const Bytes background = pattern(400, 7);
    device.setBytes(0, background);
    RoutesFile routes(routeTo(device, "", kSixValues));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    const uint8_t on = 0xFF, off = 0x00;
    ASSERT_EQ(c.rix->Write(G, 0, 1, &on), ZO_OK);
    ASSERT_EQ(c.rix->Write(G, 1, 1, &off), ZO_OK);
    const uint8_t int16[2] = {0x34, 0x12};
    ASSERT_EQ(c.rix->Write(G, 2, 2, int16), ZO_OK);
    const uint8_t int32[4] = {1, 2, 3, 4};
    ASSERT_EQ(c.rix->Write(G, 4, 4, int32), ZO_OK);  // skip-write: succeeds, sends nothing
    const uint8_t real[4] = {0x00, 0x00, 0x60, 0x40};
    ASSERT_EQ(c.rix->Write(G, 8, 4, real), ZO_OK);
    const uint8_t lreal[8] = {0, 0, 0, 0, 0, 0, 0x02, 0xC0};
    ASSERT_EQ(c.rix->Write(G, 12, 8, lreal), ZO_OK);
    ASSERT_EQ(c.rix->Write(G, 20, 8, lreal), ZO_OK);  // none
    Bytes text(257, 0);
    std::memcpy(text.data(), "Hi!", 3);
    ASSERT_EQ(c.rix->Write(G, 100, 257, text.data()), ZO_OK);

    Bytes expected = background;
    expected[2] |= 0x08;                          // coil 19
    expected[60] &= static_cast<uint8_t>(~0x08);  // holding 30, bit 3
    expected[80] = 0x12, expected[81] = 0x34;     // holding 40, swapped
    expected[120] = 0x00, expected[121] = 0x00;   // holding 60..61, DCBA
    expected[122] = 0x40, expected[123] = 0x60;
    for (int i = 0; i < 8; ++i) expected[140 + i] = 0;  // holding 70..73
    expected[140] = 0x02, expected[141] = 0xC0;
    expected[160] = 'i', expected[161] = 'H';  // holding 80: "Hi", "!\0"
    expected[162] = 0, expected[163] = '!';    // holding 82.. untouched
    EXPECT_EQ(testsupport::hex(device.bytes(0, 400)), testsupport::hex(expected));
    EXPECT_EQ(device.requests(0x05), 1);  // the coil, by function 5
}

TEST(Map, OnlyWhatTheMapNamesIsReachedAndNothingElseIsSent) {
    FaultDevice device(FaultMode::Correct);
    RoutesFile routes(routeTo(device, "max-registers=2", kSixValues));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    const int before = device.requests();
    uint8_t buffer[300] = {};
    int32_t cb = 0;
    const struct {
        const char* what;
        ZoStatus status;
        ZoStatus expected;
    } cases[] = {
        {"read off the map", c.rix->Read(G, 6, 2, &cb, buffer), ZO_E_BAD_ARGUMENT},
        {"read of a part", c.rix->Read(G, 4, 2, &cb, buffer), ZO_E_BAD_ARGUMENT},
        {"read beyond a value", c.rix->Read(G, 2, 4, &cb, buffer), ZO_E_BAD_ARGUMENT},
        {"read of a string too long", c.rix->Read(G, 100, 258, &cb, buffer), ZO_E_BAD_ARGUMENT},
        {"write off the map", c.rix->Write(G, 3, 1, buffer), ZO_E_BAD_ARGUMENT},
        {"write of two values", c.rix->Write(G, 0, 2, buffer), ZO_E_BAD_ARGUMENT},
        {"read-write", c.rix->ReadWrite(G, 2, 2, &cb, buffer, 2, 2, buffer), ZO_E_NOT_SUPPORTED},
        {"masked write", c.rix->WriteMasked(G, 2, 0xFF00, 0x0001), ZO_E_NOT_SUPPORTED},
        {"a text longer than size=", c.rix->Write(G, 100, 9, "123456789"), ZO_E_BAD_ARGUMENT},
    };
    for (const auto& k : cases) EXPECT_EQ(k.status, k.expected) << k.what;
    EXPECT_EQ(device.requests(), before);
}

TEST(Map, AnInputIsNotWrittenUnlessItsLineSaysSkipWrite) {
    FaultDevice device(FaultMode::Correct);
    RoutesFile routes(routeTo(device, "",
                              "map 0 BOOL discrete:3\n"
                              "map 2 INT input:4\n"
                              "map 4 INT input:5 skip-write\n"));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    const uint8_t two[2] = {1, 2};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.rix->Write(G, 0, 1, two), ZO_E_NOT_SUPPORTED);
    EXPECT_EQ(c.rix->Write(G, 2, 2, two), ZO_E_NOT_SUPPORTED);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.rix->Write(G, 4, 2, two), ZO_OK);
    EXPECT_EQ(device.requests(), 0);
    if (!getenv("ZORIX_TEST_COM_FORM")) {  // the local server's lines are its own
        EXPECT_NE(err.find("map line 3 (INT input:4) cannot be written"), std::string::npos) << err;
    }
}

TEST(Map, AReadonlyRouteRefusesEveryWriteWithNothingSent) {
    FaultDevice device(FaultMode::Correct);
    RoutesFile routes(routeTo(device, "readonly") +
                      routeTo(device, "readonly", kSixValues).replace(0, 15, "1.2.3.4.5.7 801"));
    for (const char* netId : {"1.2.3.4.5.6", "1.2.3.4.5.7"}) {
        SCOPED_TRACE(netId);
        Connection c = connectTo(netId);
        ASSERT_EQ(c.status, ZO_OK);
        uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        int32_t cb = 0;
        EXPECT_EQ(c.rix->Write(G, 2, 2, bytes), ZO_E_NOT_SUPPORTED);
        EXPECT_EQ(c.rix->Write(G, 0, 1, bytes), ZO_E_NOT_SUPPORTED);
        EXPECT_EQ(c.rix->ReadWrite(G, 0, 2, &cb, bytes, 2, 2, bytes), ZO_E_NOT_SUPPORTED);
        EXPECT_EQ(c.rix->WriteMasked(G, 2, 0xFF00, 1), ZO_E_NOT_SUPPORTED);
        const int before = device.requests();
        EXPECT_EQ(before, netId[10] == '6' ? 0 : 1);
        EXPECT_EQ(c.rix->Read(G, 2, 2, &cb, bytes), ZO_OK);
        EXPECT_EQ(device.requests(), before + 1);
    }
}

// A text is read piece by piece only up to the piece that holds its end, and written with
// zeros to the end of its register, never past size=.
TEST(Map, AStringStopsAtItsEndBothWays) {
    FaultDevice device(FaultMode::Correct);
    device.setBytes(0, Bytes(40, 'x'));
    device.setBytes(0, {'B', 'A', 'D', 'C', 'E', 0});  // "ABCD", then the end
    RoutesFile routes(routeTo(device, "max-registers=2", "map 100 STRING holding:0 size=16\n"));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    Bytes text = readOf(c.rix.get(), 100, 257);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text.data())), "ABCD");
    EXPECT_EQ(device.requests(0x03), 2);  // registers 0..1, then 2..3 with the zero
    device.setBytes(0, Bytes(16, 'y'));
    text = readOf(c.rix.get(), 100, 257);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text.data())), std::string(16, 'y'));
    EXPECT_EQ(device.requests(0x03), 2 + 4);

    const struct {
        const char* text;
        int registers;  // written
    } writes[] = {{"", 1}, {"a", 1}, {"ab", 2}, {"abcdefghijklmno", 8}, {"abcdefghijklmnop", 8}};
    for (const auto& w : writes) {
        SCOPED_TRACE(w.text);
        device.setBytes(0, Bytes(40, 'x'));
        const auto length = static_cast<int32_t>(std::strlen(w.text)) + 1;
        ASSERT_EQ(c.rix->Write(G, 100, length, w.text), ZO_OK);
        Bytes wire(40, 'x');
        for (size_t i = 0; i < size_t(2 * w.registers); ++i)
            wire[i ^ 1] = i < std::strlen(w.text) ? static_cast<uint8_t>(w.text[i]) : 0;
        EXPECT_EQ(testsupport::hex(device.bytes(0, 40)), testsupport::hex(wire));
    }
}

// A pause longer than the timeout still lets the call through, in process and as a local
// server, whose proxy waits as long as GetTimeout says.
TEST(Map, PausesComeOnTopOfTheTimeout) {
    FaultDevice device(FaultMode::Correct);
    RoutesFile routes(routeTo(device, "timeout=1000 pause=1200"));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    int32_t limit = 0;
    ASSERT_EQ(c.rix->GetTimeout(&limit), ZO_OK);
    EXPECT_EQ(limit, 1000 + 16 * 1200);
    readOf(c.rix.get(), 100, 257);  // two requests, a pause before the second
    const long long ms = millisecondsOf([&] { readOf(c.rix.get(), 100, 257); });
    EXPECT_GE(ms, 2 * 1200);  // a pause before each of its two requests, beyond 1000 + 1000
    EXPECT_EQ(device.requests(0x03), 4);
}

// A device whose function 15 writes whole bytes of coils, as a widely used soft PLC does: a
// BOOL on a coil changes that coil alone, unless the route forces function 15.
TEST(Map, ABoolOnACoilLeavesTheCoilsBesideItAlone) {
    const struct {
        const char* options;
        const char* coils;  // 16..23 after clearing coil 16
    } cases[] = {{"", "FE"}, {"write=multiple", "00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        FaultDevice device(FaultMode::WholeByteCoils);
        device.setBytes(2, {0xFF});
        RoutesFile routes(routeTo(device, c.options, "map 0 BOOL coil:16\n"));
        Connection conn = connectTo();
        ASSERT_EQ(conn.status, ZO_OK);
        const uint8_t off = 0;
        ASSERT_EQ(conn.rix->Write(G, 0, 1, &off), ZO_OK);
        EXPECT_EQ(testsupport::hex(device.bytes(2, 1)), c.coils);
    }
}

// Each dialect a real device was seen to have, and the route option that meets it. Without
// the option the window's Write or Read fails as the row says; with it, both work and the
// values come back.
// A count of registers a request given for one Read holds for that Read alone; the route's
// own count holds for the next.
TEST(Map, ARequestCountGivenForOneReadHoldsForItAlone) {
    FaultDevice device(FaultMode::AtMost29Registers);
    RoutesFile routes(routeTo(device, "", "map 100 STRING holding:50 size=64\n"));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    com::Ref<IZoRixRoute> route;
    c.rix->QueryInterface(IID_IZoRixRoute, reinterpret_cast<void**>(route.put()));
    if (!route) GTEST_SKIP() << "the link runs in another process";
    Bytes out(64);
    int32_t cb = 0;
    EXPECT_EQ(route->ReadInRequestsOf(29, 100, 64, &cb, out.data()), ZO_OK);
    readOf(c.rix.get(), 100, 64, zoDeviceException(3));
    EXPECT_EQ(route->ReadInRequestsOf(30, 100, 64, &cb, out.data()), zoDeviceException(3));
    for (int32_t registers : {0, 126}) {
        EXPECT_EQ(route->ReadInRequestsOf(registers, 100, 64, &cb, out.data()), ZO_E_BAD_ARGUMENT);
    }
    EXPECT_EQ(device.requests(), 3);
}

struct Dialect {
    FaultMode mode;
    const char* options;  // that meet it
    const char* map;      // where the device needs one
    bool failsWithout;
};

class Dialects : public ::testing::TestWithParam<Dialect> {};

// The window's six calls, writes first: the first failure's status.
ZoStatus windowWriteAndRead(IZoRixSync* rix, Bytes& readBack) {
    const int32_t offsets[] = {0, 2, 4, 8, 12, 100};
    const int32_t lengths[] = {1, 2, 4, 4, 8, 257};
    Bytes values = pattern(400, 3);
    values[0] = 0xFF;
    std::memcpy(&values[100], "Hallo", 6);
    std::memset(&values[106], 0, 257 - 6);
    for (int i = 0; i < 6; ++i)
        if (ZoStatus s = rix->Write(G, offsets[i], lengths[i], &values[offsets[i]]); s < 0)
            return s;
    readBack.assign(400, 0);
    for (int i = 0; i < 6; ++i) {
        int32_t cb = 0;
        ZoStatus s = rix->Read(G, offsets[i], lengths[i], &cb, &readBack[offsets[i]]);
        if (s < 0) return s;
    }
    for (int i = 0; i < 6; ++i)
        if (std::memcmp(&readBack[offsets[i]], &values[offsets[i]], lengths[i]) != 0) return 1;
    return ZO_OK;
}

TEST_P(Dialects, TheRouteOptionMeetsTheDevice) {
    const Dialect& d = GetParam();
    for (bool withOptions : {false, true}) {
        SCOPED_TRACE(withOptions ? "with the options" : "without them");
        FaultDevice device(d.mode, 1, std::chrono::milliseconds(150));
        RoutesFile routes(routeTo(device, withOptions ? d.options : "", withOptions ? d.map : ""));
        Connection c = connectTo();
        ASSERT_EQ(c.status, ZO_OK);
        Bytes back;
        const ZoStatus s = windowWriteAndRead(c.rix.get(), back);
        if (withOptions || !d.failsWithout) {
            EXPECT_EQ(s, ZO_OK);
        } else {
            EXPECT_LT(s, 0);
        }
    }
}

const char* const kLow32 =
    "map 0 BOOL holding:0\n"
    "map 2 INT holding:1\n"
    "map 4 DINT holding:2\n"
    "map 8 REAL holding:4\n"
    "map 12 LREAL holding:6\n"
    "map 100 STRING holding:16 size=32\n";

INSTANTIATE_TEST_SUITE_P(
    Map, Dialects,
    ::testing::Values(Dialect{FaultMode::AtMost29Registers, "max-registers=29", "", true},
                      Dialect{FaultMode::Only32Registers, "", kLow32, true},
                      Dialect{FaultMode::IgnoresMaskWrite, "mask-write=off", "", true},
                      Dialect{FaultMode::MultipleWritesOnly, "", "", false},
                      Dialect{FaultMode::SingleWritesOnly, "write=single", "", true},
                      Dialect{FaultMode::NeedsConnectPause, "connect-pause=200", "", true},
                      Dialect{FaultMode::NeedsPause, "pause=200", "", true},
                      Dialect{FaultMode::BusyEveryOther, "", "", false},
                      Dialect{FaultMode::HangsUpAfterEach, "reconnect=each", "", true}),
    [](const auto& info) { return std::string(testsupport::faultName(info.param.mode)); });

}  // namespace
}  // namespace componenttest
