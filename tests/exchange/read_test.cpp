// The Read command against a fake link: the six calls, what a failing call leaves behind, and
// the texts the six fields get.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "runtime/convert.h"
#include "tests/exchange/command_fixture.h"
#include "tests/support/fp_traps.h"

namespace exchange::testing {
namespace {

// Runs readCommand() once per test against a FakeLink and compares three records afterwards: the
// calls the link logged, the events and texts in the view, and the variables in the state. Tests
// first put bytes into the link's memory image and, where it matters, give the variables old
// values. Device and old texts differ in all six positions, so a field's text shows which source
// it came from.
class ReadCommand : public CommandTest {
protected:
    // A device holding a value in every slot, each different from the variables' old ones.
    void fillDevice() {
        link->put<uint8_t>(0, 0x01);
        link->put<int16_t>(2, -2);
        link->put<int32_t>(4, 100000);
        link->put<float>(8, 0.5f);
        link->put<double>(12, -2.5);
        // The length is passed explicitly because the data contains a zero byte: four characters,
        // the zero, then "junk". The field must show "café", with 0xE9 converted and nothing from
        // after the zero.
        link->put(100, "caf\xE9\0junk", 9);
    }
    static inline const Texts kDeviceTexts{"True", "-2", "100000", "0.5", "-2.5", "café"};
    static inline const Texts kOldTexts{"False", "7", "8", "1.5", "3.25", "old"};
};

TEST_F(ReadCommand, MakesTheSixCallsAndShowsTheDeviceValues) {
    fillDevice();
    readCommand(state, view);

    struct Expected {
        int32_t offset, length;
    };
    // The last length is 256 characters plus one byte for the terminating zero; the gap between
    // offsets 0 and 2 is never read.
    const std::vector<Expected> expected{{0, 1}, {2, 2}, {4, 4}, {8, 4}, {12, 8}, {100, 257}};
    ASSERT_EQ(link->calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i + 1));
        EXPECT_FALSE(link->calls[i].write);
        EXPECT_EQ(link->calls[i].group, 0x4020);
        EXPECT_EQ(link->calls[i].offset, expected[i].offset);
        EXPECT_EQ(link->calls[i].length, expected[i].length);
    }
    // Successful calls overwrite cbRead, so the last length remains. valString keeps all 256
    // characters although the field shows just the four before the zero.
    EXPECT_EQ(state.cbRead, 257);
    EXPECT_EQ(state.valString.length(), 256u);
    EXPECT_TRUE(view.messages().empty());
    EXPECT_EQ(view.texts(), kDeviceTexts);
    EXPECT_EQ(link->unexpectedCalls, 0);
}

TEST_F(ReadCommand, PositiveStatusIsSuccess) {
    fillDevice();
    // A status counts as failure only when negative, so 5 must not end the sequence after the
    // first call.
    link->okStatus = 5;
    readCommand(state, view);
    EXPECT_EQ(link->calls.size(), 6u);
    EXPECT_TRUE(view.messages().empty());
    EXPECT_EQ(view.texts(), kDeviceTexts);
}

// Call k fails: the calls after it are not made, the message comes once and before the
// refresh, and every field is refreshed: from the device up to the failed call (including
// it when the component filled its buffer anyway), from the old values after it.
struct ReadFailure {
    int k;
    FailMode mode;
    friend void PrintTo(const ReadFailure& c, std::ostream* os) { *os << "call " << c.k; }
};

class ReadFailsAtCall : public ReadCommand, public ::testing::WithParamInterface<ReadFailure> {};

TEST_P(ReadFailsAtCall, StopsThereAndStillRefreshesAllFields) {
    const auto [k, mode] = GetParam();
    fillDevice();
    setOldValues();
    link->failAt = k;
    link->failMode = mode;

    readCommand(state, view);

    EXPECT_EQ(link->calls.size(), size_t(k));
    EXPECT_EQ(view.messages(), Texts{"rix.Read(...) failed!"});
    ASSERT_EQ(view.events.size(), 7u);
    EXPECT_EQ(view.events[0].edit, 0) << "the message comes before the refresh";
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(view.events[size_t(i)].edit, i);

    // FakeLink copies into the buffer before failing only in FillThenStatus. With k = 3, Status
    // and Throw leave two fields from the device and four old ones; FillThenStatus leaves three
    // and three.
    const int fromDevice = mode == FailMode::FillThenStatus ? k : k - 1;
    Texts expected;
    for (int i = 0; i < 6; ++i)
        expected.push_back(i < fromDevice ? kDeviceTexts[size_t(i)] : kOldTexts[size_t(i)]);
    EXPECT_EQ(view.texts(), expected);
}

std::vector<ReadFailure> readFailures() {
    std::vector<ReadFailure> out;
    for (FailMode mode : {FailMode::Status, FailMode::Throw, FailMode::FillThenStatus})
        for (int k = 1; k <= 6; ++k) out.push_back({k, mode});
    return out;
}

std::string readFailureName(const ::testing::TestParamInfo<ReadFailure>& info) {
    // Indexed by the enum's numeric value, so the order must follow FailMode. Call 2 in mode Throw
    // becomes "Throw_call2".
    static const char* const mode[] = {"Status", "Throw", "FillThenStatus"};
    return std::string(mode[int(info.param.mode)]) + "_call" + std::to_string(info.param.k);
}

INSTANTIATE_TEST_SUITE_P(EachCall, ReadFailsAtCall, ::testing::ValuesIn(readFailures()),
                         readFailureName);

TEST_F(ReadCommand, WithoutALinkShowsTheMessageThenTheZeroValues) {
    // This drops the state's reference; the fixture's own link stays alive, so its empty call list
    // can still be checked at the end.
    state.rix.reset();
    readCommand(state, view);

    EXPECT_EQ(view.messages(), Texts{"rix.Read(...) failed!"});
    ASSERT_FALSE(view.events.empty());
    EXPECT_EQ(view.events.front().edit, 0);
    EXPECT_EQ(view.texts(), (Texts{"False", "0", "0", "0", "0", ""}));
    EXPECT_EQ(state.valString.length(), 256u);
    EXPECT_TRUE(link->calls.empty());
}

// What the device's bytes look like in the fields, slot by slot.
struct SlotCase {
    const char* name;
    size_t offset;
    Bytes bytes;
    int edit;
    std::string text;
    friend void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }
};

class ReadShows : public ReadCommand, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(ReadShows, DeviceBytesAsText) {
    const SlotCase& c = GetParam();
    // The rest of the memory image stays zero, so a string case without its own terminator would
    // still end there. The edit number is 1-based, hence the minus one when looking up the text.
    link->put(c.offset, c.bytes.data(), c.bytes.size());
    readCommand(state, view);
    EXPECT_TRUE(view.messages().empty());
    EXPECT_EQ(view.texts().at(size_t(c.edit - 1)), c.text);
}

std::string repeatAlphabet(size_t n) {
    std::string s;
    // Changing letters make a shifted or shortened text visible, which a single repeated character
    // could hide. For n = 256 the last index is 255, and 255 % 26 = 21 gives 'V'.
    for (size_t i = 0; i < n; ++i) s += char('A' + i % 26);
    return s;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Bytes are little-endian: {0x00, 0x80} is 0x8000, the lowest INT. Any nonzero BOOL byte shows
// True, not just 0xFF. bytesOf() keeps the zero inside "Hello\0junk" because the std::string is
// built with an explicit length of 10.
INSTANTIATE_TEST_SUITE_P(
    Slots, ReadShows,
    ::testing::Values(
        SlotCase{"Bool00", 0, {0x00}, 1, "False"}, SlotCase{"Bool01", 0, {0x01}, 1, "True"},
        SlotCase{"Bool7F", 0, {0x7F}, 1, "True"}, SlotCase{"BoolFF", 0, {0xFF}, 1, "True"},
        SlotCase{"IntMin", 2, {0x00, 0x80}, 2, "-32768"},
        SlotCase{"DintMin", 4, {0x00, 0x00, 0x00, 0x80}, 3, "-2147483648"},
        // 0.1f widened exactly, not re-rounded through double.
        SlotCase{"RealTenth", 8, {0xCD, 0xCC, 0xCC, 0x3D}, 4, "0.100000001490116"},
        SlotCase{"RealMinusInf", 8, {0x00, 0x00, 0x80, 0xFF}, 4, "-INF"},
        SlotCase{"LRealTiny", 12, {0xF1, 0x68, 0xE3, 0x88, 0xB5, 0xF8, 0xE4, 0x3E}, 5, "1E-5"},
        SlotCase{"StringStopsAtZero", 100, bytesOf(std::string("Hello\0junk", 10)), 6, "Hello"},
        // No zero in the 256 characters: all of them show, the 257th byte does not.
        SlotCase{"String256", 100, bytesOf(repeatAlphabet(256) + "#"), 6, repeatAlphabet(256)},
        SlotCase{"StringCodePage", 100, {0x80, 0xE4, 0x9F, 0x00}, 6, "€äŸ"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadCommand, ZeroAreaShowsZeroValues) {
    setOldValues();
    readCommand(state, view);
    EXPECT_TRUE(view.messages().empty());
    EXPECT_EQ(view.texts(), (Texts{"False", "0", "0", "0", "0", ""}));
}

struct NanCase {
    const char* name;
    // The patterns are kept as integers so that no floating-point load or conversion can quieten a
    // signalling NaN before the command reads it.
    uint32_t real;
    uint64_t lreal;
    std::string realText, lrealText;
    friend void PrintTo(const NanCase& c, std::ostream* os) { *os << c.name; }
};

class ReadNotANumber : public ReadCommand, public ::testing::WithParamInterface<NanCase> {};

TEST_P(ReadNotANumber, ShowsNanAndRefreshesTheLaterFields) {
    const NanCase& c = GetParam();
    link->put<uint32_t>(8, c.real);
    link->put<uint64_t>(12, c.lreal);
    link->put(100, "after", 6);
    {
        testsupport::FloatingPointTraps traps;
        readCommand(state, view);
    }
    EXPECT_TRUE(view.messages().empty());
    EXPECT_EQ(view.texts(), (Texts{"False", "0", "0", c.realText, c.lrealText, "after"}));
}

// A NaN is signalling when the top mantissa bit is clear, as in 0x7F800001, and quiet when it is
// set, as in 0xFFC00000. The sign bit decides between "NAN" and "-NAN". The mixed rows pair a NaN
// with 2.5 to test each width separately.
INSTANTIATE_TEST_SUITE_P(
    Patterns, ReadNotANumber,
    ::testing::Values(
        NanCase{"Signalling", 0x7F800001u, 0x7FF0000000000001ull, "NAN", "NAN"},
        NanCase{"SignallingNegative", 0xFFA00000u, 0xFFF4000000000000ull, "-NAN", "-NAN"},
        NanCase{"SignallingRealOnly", 0x7FBFFFFFu, 0x4004000000000000ull, "NAN", "2.5"},
        NanCase{"SignallingLRealOnly", 0x40200000u, 0xFFF0000000000001ull, "2.5", "-NAN"},
        NanCase{"Quiet", 0xFFC00000u, 0x7FF8000000000000ull, "-NAN", "NAN"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadCommand, UsesTheDecimalSeparatorInForce) {
    // The scope object needs a name: an unnamed temporary would be destroyed at the end of this
    // statement, before the command runs.
    const testsupport::LocaleScope german("de_DE.UTF-8");
    link->put<float>(8, 2.5f);
    link->put<double>(12, -0.25);
    readCommand(state, view);
    EXPECT_EQ(view.texts()[3], "2,5");
    EXPECT_EQ(view.texts()[4], "-0,25");
}

}  // namespace
}  // namespace exchange::testing
