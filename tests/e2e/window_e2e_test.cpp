// The Read and Write buttons of the real window, through the real link component, against a
// simulator each test starts; what lands on the device is checked with a second client of
// its own.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QString>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "com/apartment.h"
#include "tests/support/device_memory.h"
#include "tests/support/device_process.h"
#include "tests/support/field_image.h"
#include "tests/support/fp_traps.h"
#include "tests/support/local_servers.h"
#include "tests/support/routes_file.h"
#include "tests/support/window_driver.h"

namespace e2etest {
namespace {

using testsupport::Bytes;
using testsupport::bytesOf;
using testsupport::DeviceMemory;
using testsupport::differences;
using testsupport::hex;
using testsupport::Texts;
using testsupport::WindowDriver;

// The part of the device's memory the tests look at: every slot, the bytes between them and
// a stretch beyond the end of the STRING slot (100 + 257).
constexpr int kImageBytes = 400;

// A fill that is not what any test writes, and that differs from byte to byte, so that a
// stray or shifted write shows.
Bytes fill() {
    Bytes b(kImageBytes);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x11 + 7 * i);
    return b;
}

// A simulator, the route of the all-zero address and port 801 to it, and its memory filled.
class WindowOnDevice : public ::testing::Test {
protected:
    void SetUp() override {
        memory.put(0, fill());
        before = memory.bytes(0, kImageBytes);
    }

    // The window's connection start found the simulator.
    std::unique_ptr<WindowDriver> openWindow() {
        auto w = std::make_unique<WindowDriver>();
        EXPECT_TRUE(w->dialogs.messages.empty()) << w->dialogs.messages.front().toStdString();
        return w;
    }

    // The image as it should be after a Write of these slot bytes over `before`.
    Bytes withSlots(const std::vector<std::pair<int, Bytes>>& written) const {
        Bytes b = before;
        for (const auto& [offset, bytes] : written)
            std::copy(bytes.begin(), bytes.end(), b.begin() + offset);
        return b;
    }

    com::ApartmentScope apartment;
    testsupport::DeviceProcess device;
    testsupport::RoutesFile routes{testsupport::routeLine(device.port(), 2000, "0.0.0.0.0.0")};
    DeviceMemory memory{device.port()};
    Bytes before;
};

const Texts kExample = {"TRUE", "-1", "100000", "0.5", "2.25", "abc"};

TEST_F(WindowOnDevice, WriteSendsTheSixSlotsAndAFreshWindowReadsThemBack) {
    auto w = openWindow();
    w->type(kExample);
    w->clickWrite();

    EXPECT_TRUE(w->dialogs.messages.empty());
    EXPECT_TRUE(w->dialogs.errors.empty());
    EXPECT_EQ(w->texts(), kExample) << "a Write does not refresh the fields";

    // The comparison that shows the untouched bytes below sees the changed ones, too.
    ASSERT_NE(differences(before, memory.bytes(0, kImageBytes)), "");
    EXPECT_EQ(hex(memory.bytes(0, 1)), "FF");
    EXPECT_EQ(hex(memory.bytes(2, 2)), "FF FF");
    EXPECT_EQ(hex(memory.bytes(4, 4)), "A0 86 01 00");
    EXPECT_EQ(hex(memory.bytes(8, 4)), "00 00 00 3F");
    EXPECT_EQ(hex(memory.bytes(12, 8)), "00 00 00 00 00 00 02 40");
    EXPECT_EQ(hex(memory.bytes(100, 4)), "61 62 63 00");
    // Byte 1, bytes 20..99 and everything after the string's zero byte stay as they were.
    EXPECT_EQ(differences(withSlots({{0, {0xFF}},
                                     {2, {0xFF, 0xFF}},
                                     {4, {0xA0, 0x86, 0x01, 0x00}},
                                     {8, {0x00, 0x00, 0x00, 0x3F}},
                                     {12, {0, 0, 0, 0, 0, 0, 0x02, 0x40}},
                                     {100, {0x61, 0x62, 0x63, 0x00}}}),
                          memory.bytes(0, kImageBytes)),
              "");

    w.reset();
    auto r = openWindow();
    r->type({"", "", "", "", "", ""});
    r->clickRead();
    EXPECT_TRUE(r->dialogs.messages.empty());
    EXPECT_TRUE(r->dialogs.errors.empty());
    EXPECT_EQ(r->texts(), (Texts{"True", "-1", "100000", "0.5", "2.25", "abc"}));
}

// The longest text the STRING slot takes: 256 characters and the zero byte in its last byte,
// which shares a register with byte 357; a Read shows all 256 again.
TEST_F(WindowOnDevice, StringOf256CharactersFillsTheSlotToItsLastByte) {
    QString longest(256, u'z');
    longest[0] = u'\u00e9';  // one byte in the code page: E9
    auto w = openWindow();
    w->type({"0", "0", "0", "0", "0", longest});
    w->clickWrite();
    EXPECT_TRUE(w->dialogs.errors.empty());
    EXPECT_TRUE(w->dialogs.messages.empty());

    Bytes text(256, 'z');
    text[0] = 0xE9;
    text.push_back(0);
    EXPECT_EQ(differences(withSlots({{0, {0}},
                                     {2, Bytes(2)},
                                     {4, Bytes(4)},
                                     {8, Bytes(4)},
                                     {12, Bytes(8)},
                                     {100, text}}),
                          memory.bytes(0, kImageBytes)),
              "");

    w->type({"", "", "", "", "", ""});
    w->clickRead();
    EXPECT_TRUE(w->dialogs.messages.empty());
    EXPECT_EQ(w->texts(), (Texts{"False", "0", "0", "0", "0", longest}));
}

// Numbers wider than their fields, after a Read: drawn with their start and exponent in
// sight, the whole text in the tooltip, and a Write sends the whole text back.
TEST_F(WindowOnDevice, ALongNumberShowsItsExponentAfterAReadAndWritesBackWhole) {
    memory.put(8, bytesOf(0.0001f));
    memory.put(12, bytesOf(-1.23456789012345E300));
    auto w = openWindow();
    w->clickRead();
    ASSERT_TRUE(w->dialogs.messages.empty());
    const Texts texts = w->texts();
    EXPECT_EQ(texts[3], "9.99999974737875E-5");
    EXPECT_EQ(texts[4], "-1.23456789012345E300");
    for (const auto& [edit, start, exponent] :
         {std::tuple{4, "9.99", "E-5"}, std::tuple{5, "-1.23", "E300"}}) {
        SCOPED_TRACE(edit);
        const QString& text = texts[size_t(edit - 1)];
        const QString drawn = testsupport::drawnShortening(w->edit(edit), text);
        EXPECT_TRUE(drawn.startsWith(start) && drawn.endsWith(exponent) &&
                    drawn.contains(u'\u2026'))
            << drawn.toStdString();
        EXPECT_EQ(testsupport::toolTipShown(w->edit(edit)), text);
    }

    const Bytes numbers = memory.bytes(8, 12);
    memory.put(8, Bytes(12));
    w->clickWrite();
    EXPECT_TRUE(w->dialogs.errors.empty()) << w->dialogs.errors.front().second.toStdString();
    EXPECT_EQ(hex(memory.bytes(8, 12)), hex(numbers));
}

// Two windows with the link in a local server, opened one after the other with different
// routes: each reaches its own device, for Write and for Read.
class LocalWindows : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = getenv("ZORIX_COM_REGISTRY")) registry = old;
        setenv("ZORIX_COM_REGISTRY", ZORIX_TEST_LOCAL_REGISTRY, 1);
    }
    void TearDown() override { setenv("ZORIX_COM_REGISTRY", registry.c_str(), 1); }

    std::string registry;
    com::ApartmentScope apartment;
};

TEST_F(LocalWindows, TwoWindowsWithDifferentRoutesEachReachTheirOwnDevice) {
    testsupport::DeviceProcess firstDevice, secondDevice;
    DeviceMemory firstMemory{firstDevice.port()}, secondMemory{secondDevice.port()};
    firstMemory.put(0, fill());
    secondMemory.put(0, fill());
    WindowDriver first(firstDevice.port(), 2000);
    WindowDriver second(secondDevice.port(), 2000);
    ASSERT_TRUE(first.dialogs.messages.empty());
    ASSERT_TRUE(second.dialogs.messages.empty());
    EXPECT_EQ(testsupport::localServers().size(), 2u) << "the windows do not use the local form";

    first.type({"TRUE", "1", "111", "0.5", "1.5", "first"});
    first.clickWrite();
    second.type({"FALSE", "2", "222", "0.25", "2.5", "second"});
    second.clickWrite();
    EXPECT_TRUE(first.dialogs.messages.empty());
    EXPECT_TRUE(second.dialogs.messages.empty());
    EXPECT_EQ(hex(firstMemory.bytes(4, 4)), "6F 00 00 00");
    EXPECT_EQ(hex(secondMemory.bytes(4, 4)), "DE 00 00 00");
    EXPECT_EQ(hex(firstMemory.bytes(100, 6)), "66 69 72 73 74 00");
    EXPECT_EQ(hex(secondMemory.bytes(100, 7)), "73 65 63 6F 6E 64 00");

    firstMemory.put(4, bytesOf(int32_t{-5}));
    secondMemory.put(4, bytesOf(int32_t{-6}));
    first.clickRead();
    second.clickRead();
    EXPECT_EQ(first.texts()[2], "-5");
    EXPECT_EQ(second.texts()[2], "-6");
    EXPECT_EQ(first.texts()[5], "first");
    EXPECT_EQ(second.texts()[5], "second");
}

// Texts the Write refuses before any call: the error report shows why, and the device is
// untouched although the other five texts are valid and differ from what it holds.
struct Refused {
    const char* name;
    int edit;
    QString text;
    QString report;
};
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class RefusedWrite : public WindowOnDevice, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedWrite, ReportsTheErrorAndSendsNothing) {
    const Refused& c = GetParam();
    Texts texts = kExample;
    texts[size_t(c.edit - 1)] = c.text;
    auto w = openWindow();
    w->type(texts);
    w->clickWrite();

    ASSERT_EQ(w->dialogs.errors.size(), 1u);
    EXPECT_EQ(w->dialogs.errors[0].second, c.report);
    EXPECT_TRUE(w->dialogs.messages.empty());
    EXPECT_EQ(w->texts(), texts);
    EXPECT_EQ(differences(before, memory.bytes(0, kImageBytes)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RefusedWrite,
    ::testing::Values(
        Refused{"IntBeyond16Bits", 2, "40000",
                QString::fromUtf8("''40000'' ist kein gültiger Integer-Wert.")},
        Refused{"StringOf257Characters", 6, QString(257, u's'),
                "The STRING text is 257 characters long after conversion; the STRING slot holds "
                "at most 256 characters."},
        // Refused after two texts that were accepted: those are not sent either.
        Refused{"DintNotANumber", 3, "abc",
                QString::fromUtf8("''abc'' ist kein gültiger Integer-Wert.")}),
    [](const auto& info) { return std::string(info.param.name); });

// The INT field's texts, through the window to the device: the two bytes stored, or the
// text's report with nothing sent. Hex digits without a minus are the 16-bit pattern.
struct IntText {
    QString text;
    std::string bytes;  // empty: refused
};
void PrintTo(const IntText& c, std::ostream* os) { *os << c.text.toStdString(); }

class IntWrite : public WindowOnDevice, public ::testing::WithParamInterface<IntText> {};

TEST_P(IntWrite, StoresThe16BitsOrReportsTheText) {
    const IntText& c = GetParam();
    Texts texts = kExample;
    texts[1] = c.text;
    auto w = openWindow();
    w->type(texts);
    w->clickWrite();
    EXPECT_TRUE(w->dialogs.messages.empty());
    if (c.bytes.empty()) {
        ASSERT_EQ(w->dialogs.errors.size(), 1u);
        EXPECT_EQ(w->dialogs.errors[0].second,
                  "''" + c.text + QString::fromUtf8("'' ist kein gültiger Integer-Wert."));
        EXPECT_EQ(differences(before, memory.bytes(0, kImageBytes)), "");
    } else {
        EXPECT_TRUE(w->dialogs.errors.empty()) << w->dialogs.errors.front().second.toStdString();
        EXPECT_EQ(hex(memory.bytes(2, 2)), c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, IntWrite,
                         ::testing::Values(IntText{"$8000", "00 80"}, IntText{"$FFFF", "FF FF"},
                                           IntText{"0x7fff", "FF 7F"}, IntText{"x1F", "1F 00"},
                                           IntText{"-32768", "00 80"}, IntText{"32767", "FF 7F"},
                                           IntText{"40000", ""}, IntText{"65535", ""},
                                           IntText{"-$1", "FF FF"}, IntText{"$10000", ""},
                                           IntText{"$FFFFFFFF", "FF FF"},
                                           IntText{"-0X0169", "97 FE"}, IntText{"$FFFF7FFF", ""}));

// A signalling not-a-number in the REAL or LREAL slot, put there on the device directly, shows
// as a not-a-number with its sign, and the fields after it are refreshed too.
struct SignallingNan {
    const char* name;
    uint32_t real;
    uint64_t lreal;
    QString realText, lrealText;
};
void PrintTo(const SignallingNan& c, std::ostream* os) { *os << c.name; }

class SignallingNanRead : public WindowOnDevice,
                          public ::testing::WithParamInterface<SignallingNan> {};

TEST_P(SignallingNanRead, ShowsNanAndRefreshesTheLaterFields) {
    const SignallingNan& c = GetParam();
    memory.put(0, {0x01});
    memory.put(2, bytesOf(int16_t{-2}));
    memory.put(4, bytesOf(int32_t{7}));
    memory.put(8, bytesOf(c.real));
    memory.put(12, bytesOf(c.lreal));
    memory.put(100, {'l', 'a', 't', 'e', 'r', 0});
    auto w = openWindow();
    w->type({"stale", "stale", "stale", "stale", "stale", "stale"});
    {
        // With the invalid-operation trap on, as the runtime's settings have it, widening the
        // signalling value as it is would end the process right here.
        testsupport::FloatingPointTraps trap(FE_INVALID);
        w->clickRead();
    }

    EXPECT_TRUE(w->dialogs.errors.empty()) << w->dialogs.errors.front().second.toStdString();
    EXPECT_TRUE(w->dialogs.messages.empty());
    EXPECT_EQ(w->texts(), (Texts{"True", "-2", "7", c.realText, c.lrealText, "later"}));
}

INSTANTIATE_TEST_SUITE_P(Slots, SignallingNanRead,
                         ::testing::Values(SignallingNan{"PositiveRealNegativeLReal", 0x7F800001u,
                                                         0xFFF0000000000001ull, "NAN", "-NAN"},
                                           SignallingNan{"NegativeRealPositiveLReal", 0xFFBFFFFFu,
                                                         0x7FF7FFFFFFFFFFFFull, "-NAN", "NAN"}),
                         [](const auto& info) { return std::string(info.param.name); });

// No simulator behind the route: the window still opens, after the Connect failure, and both
// commands report their own failure.
TEST(WindowWithoutDevice, OpensAfterConnectFailureAndReportsEachCommand) {
    com::ApartmentScope apartment;
    int port;
    {
        testsupport::DeviceProcess gone;
        port = gone.port();
    }
    testsupport::RoutesFile routes(testsupport::routeLine(port, 1000, "0.0.0.0.0.0"));
    WindowDriver w;
    EXPECT_EQ(w.dialogs.messages, std::vector<QString>{"client.Connect() failed!"});
    EXPECT_FALSE(w.dialogs.shownWhileVisible) << "the window was open before the message";
    EXPECT_EQ(w.texts(), (Texts{"0", "0", "0", "0", "0", "abc"}));

    w.clickRead();
    EXPECT_EQ(w.dialogs.messages,
              (std::vector<QString>{"client.Connect() failed!", "rix.Read(...) failed!"}));
    EXPECT_EQ(w.texts(), (Texts{"False", "0", "0", "0", "0", ""}));

    w.type(kExample);
    w.clickWrite();
    EXPECT_EQ(w.dialogs.messages.back(), "rix.Write(...) failed!");
    EXPECT_EQ(w.dialogs.messages.size(), 3u);
    EXPECT_TRUE(w.dialogs.errors.empty());
}

}  // namespace
}  // namespace e2etest
