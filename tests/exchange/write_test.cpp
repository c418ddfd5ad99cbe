// The Write command against a fake link: the bytes sent, the texts refused before anything
// is sent, and what a failing call leaves behind.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "runtime/convert.h"
#include "runtime/errors.h"
#include "tests/exchange/command_fixture.h"
#include "tests/support/throws.h"

namespace exchange::testing {
namespace {

// Runs writeCommand() with texts placed in the view and checks the bytes FakeLink recorded, the
// variables in the state and the events in the view. The command works in two phases: it converts
// the fields into the variables in order, then makes the six Write calls. A conversion error
// therefore escapes as an exception before anything is sent, while a failing call ends in a
// message with all variables already converted. Set-up gives the variables old values that differ
// from the example texts, so an assignment can be detected.
class WriteCommand : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        view.setTexts({u"TRUE", u"-1", u"100000", u"0.5", u"2.25", u"abc"});
        setOldValues();
    }

    // Which of the six variables still hold the old values set by setOldValues().
    std::vector<bool> oldValues() const {
        // The entries follow Edit1 to Edit6, so index i - 1 belongs to Edit i. Comparing with ==
        // is exact here because 1.5 and 3.25 have exact binary forms.
        return {state.valBool == 0,     state.valInt == 7,
                state.valDint == 8,     state.valReal == 1.5f,
                state.valLReal == 3.25, state.valString == rtl::AnsiString("old")};
    }
    // The order matches oldValues(), so a test can pick from either list by the same index. A true
    // BOOL is stored as 0xFF, not 1.
    std::vector<bool> exampleValues() const {
        return {state.valBool == 0xFF,   state.valInt == -1,
                state.valDint == 100000, state.valReal == 0.5f,
                state.valLReal == 2.25,  state.valString == rtl::AnsiString("abc")};
    }
    // The STRING is the sixth call. at() throws when fewer calls were made, so callers assert the
    // count first.
    const LinkCall& stringCall() const { return link->calls.at(5); }
};

TEST_F(WriteCommand, SendsTheExampleBytesAndLeavesTheFieldsAlone) {
    writeCommand(state, view);

    struct Expected {
        int32_t offset;
        Bytes bytes;
    };
    // Values go out little-endian: 100000 is 0x000186A0 and becomes A0 86 01 00. The STRING call
    // sends its characters and one zero, four bytes for "abc", rather than the whole slot.
    const std::vector<Expected> expected{
        {0, {0xFF}},
        {2, {0xFF, 0xFF}},
        {4, {0xA0, 0x86, 0x01, 0x00}},
        {8, {0x00, 0x00, 0x00, 0x3F}},
        {12, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x40}},
        {100, {0x61, 0x62, 0x63, 0x00}},
    };
    ASSERT_EQ(link->calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i + 1));
        const LinkCall& call = link->calls[i];
        EXPECT_TRUE(call.write);
        EXPECT_EQ(call.group, 0x4020);
        EXPECT_EQ(call.offset, expected[i].offset);
        EXPECT_EQ(call.length, int32_t(expected[i].bytes.size()));
        EXPECT_EQ(call.bytes, expected[i].bytes);
    }
    EXPECT_TRUE(view.events.empty()) << "no message and no refresh after a Write";
    EXPECT_EQ(view.texts(), (Texts{"TRUE", "-1", "100000", "0.5", "2.25", "abc"}));
    EXPECT_EQ(link->unexpectedCalls, 0);
}

TEST_F(WriteCommand, PositiveStatusIsSuccess) {
    link->okStatus = 1;
    writeCommand(state, view);
    EXPECT_EQ(link->calls.size(), 6u);
    EXPECT_TRUE(view.events.empty());
}

TEST_F(WriteCommand, TypedTextsStayAsTyped) {
    // Covers a number as BOOL, hexadecimal with $, a leading space, a REAL that underflows to zero
    // and a negative zero. The last keeps its sign, so the top byte sent is 0x80. -12 is
    // 0xFFFFFFF4, sent as F4 FF FF FF.
    view.setTexts({u"1", u"$7FFF", u" -12", u"1e-50", u"-0", u"x"});
    writeCommand(state, view);
    ASSERT_EQ(link->calls.size(), 6u);
    EXPECT_EQ(link->calls[0].bytes, Bytes{0xFF});
    EXPECT_EQ(link->calls[1].bytes, (Bytes{0xFF, 0x7F}));
    EXPECT_EQ(link->calls[2].bytes, (Bytes{0xF4, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(link->calls[3].bytes, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(link->calls[4].bytes, (Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}));
    EXPECT_TRUE(view.events.empty());
    EXPECT_EQ(view.texts(), (Texts{"1", "$7FFF", " -12", "1e-50", "-0", "x"}));
}

// The INT slot goes through the 16-bit conversion (its range table is the runtime's): one text
// it accepts, one it refuses.
struct IntCase {
    const char16_t* text;
    Bytes bytes;  // empty: refused
    friend void PrintTo(const IntCase& c, std::ostream* os) { *os << rtl::toUtf8(c.text); }
};

class WriteInt : public WriteCommand, public ::testing::WithParamInterface<IntCase> {};

TEST_P(WriteInt, SendsOrRefuses) {
    const IntCase& c = GetParam();
    // edits is numbered from 1 and calls from 0, so Edit2 corresponds to calls[1] below.
    view.edits[2] = c.text;
    if (c.bytes.empty()) {
        EXPECT_THROWS_MESSAGE(writeCommand(state, view), rtl::EConvertError,
                              u"''" + rtl::UString(c.text) + u"'' ist kein gültiger Integer-Wert");
        EXPECT_TRUE(link->calls.empty());
        EXPECT_EQ(state.valInt, 7);
    } else {
        writeCommand(state, view);
        ASSERT_EQ(link->calls.size(), 6u);
        EXPECT_EQ(link->calls[1].bytes, c.bytes);
    }
}

// Both texts stand for 32768, but the hexadecimal form is taken as a 16-bit pattern and sent as 00
// 80, while the decimal form is out of range for a signed INT.
INSTANTIATE_TEST_SUITE_P(Range, WriteInt,
                         ::testing::Values(IntCase{u"$8000", {0x00, 0x80}}, IntCase{u"32768", {}}));

// A refused text ends the command with its error: the variables before it have their new
// values, it and those after keep the old ones, and nothing is sent or shown. One refusal of
// each conversion a field goes through; the conversions' own tables are the runtime's.
struct Refusal {
    const char* name;
    int edit;
    rtl::UString text;
    rtl::UString message;
    bool overflow;  // EOverflow rather than EConvertError
    friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }
};

class WriteRefuses : public WriteCommand, public ::testing::WithParamInterface<Refusal> {};

TEST_P(WriteRefuses, TheTextAndSendsNothing) {
    const Refusal& c = GetParam();
    // The other five fields keep their valid example texts, so the error can only come from this
    // one.
    view.edits[size_t(c.edit)] = c.text;
    // The expected exception is a type, not a value, so it has to be chosen by a branch at compile
    // time rather than passed in from the row.
    if (c.overflow)
        EXPECT_THROWS_MESSAGE(writeCommand(state, view), rtl::EOverflow, c.message);
    else
        EXPECT_THROWS_MESSAGE(writeCommand(state, view), rtl::EConvertError, c.message);
    EXPECT_TRUE(link->calls.empty());
    EXPECT_TRUE(view.events.empty());
    const auto before = exampleValues();
    const auto old = oldValues();
    for (int i = 1; i <= 6; ++i) {
        SCOPED_TRACE("variable of Edit" + std::to_string(i));
        // Conversion stops at the refused field. With c.edit = 4, variables 1 to 3 must hold the
        // example values and 4 to 6 the old ones.
        EXPECT_TRUE(i < c.edit ? before[size_t(i - 1)] : old[size_t(i - 1)]);
    }
}

// The unit is a string rather than a character because one character outside the BMP takes two
// UTF-16 units.
rtl::UString repeat(const rtl::UString& unit, size_t n) {
    rtl::UString s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// The limits differ by field: 40000 exceeds INT but would fit DINT, and 1e39 exceeds REAL but
// would fit LREAL, which needs something like -1e309 to overflow. "1,5" is refused because the
// comma is not the separator in force here.
INSTANTIATE_TEST_SUITE_P(
    EachField, WriteRefuses,
    ::testing::Values(
        Refusal{"BoolWord", 1, u"yes", u"'yes' ist kein gültiger boolescher Wert", false},
        Refusal{"IntOutOfRange", 2, u"40000", u"''40000'' ist kein gültiger Integer-Wert", false},
        Refusal{"DintLetters", 3, u"abc", u"''abc'' ist kein gültiger Integer-Wert", false},
        Refusal{"RealOverflow", 4, u"1e39", u"Gleitkommaüberlauf", true},
        Refusal{"RealOtherSeparator", 4, u"1,5", u"'1,5' ist kein gültiger Gleitkommawert", false},
        Refusal{"LRealOverflow", 5, u"-1e309", u"Gleitkommaüberlauf", true},
        Refusal{"LRealLetters", 5, u"x", u"'x' ist kein gültiger Gleitkommawert", false},
        Refusal{"String257", 6, repeat(u"a", 257),
                u"The STRING text is 257 characters long after conversion; the STRING slot "
                u"holds at most 256 characters",
                false},
        // Counted after conversion: 257 characters outside the BMP are 514 UTF-16 units but
        // 257 bytes.
        Refusal{"String257Supplementary", 6, repeat(u"\U0001F600", 257),
                u"The STRING text is 257 characters long after conversion; the STRING slot "
                u"holds at most 256 characters",
                false}),
    [](const auto& info) { return std::string(info.param.name); });

struct StringCase {
    const char* name;
    rtl::UString text;
    Bytes bytes;  // what the sixth call sends, the zero byte included
    friend void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }
};

class WriteString : public WriteCommand, public ::testing::WithParamInterface<StringCase> {};

TEST_P(WriteString, SendsTheConvertedBytes) {
    const StringCase& c = GetParam();
    view.edits[6] = c.text;
    writeCommand(state, view);
    ASSERT_EQ(link->calls.size(), 6u);
    EXPECT_EQ(stringCall().offset, 100);
    EXPECT_EQ(stringCall().length, int32_t(c.bytes.size()));
    EXPECT_EQ(stringCall().bytes, c.bytes);
    // The field keeps what was typed even where the bytes sent contain '?' for characters the code
    // page lacks.
    EXPECT_EQ(view.texts()[5], rtl::toUtf8(c.text));
}

// The parameter is taken by value, so the zero is appended to a copy.
Bytes withZero(Bytes b) {
    b.push_back(0);
    return b;
}

// An empty text sends two zero bytes, not one. Each unmapped character becomes a single 0x3F, even
// the emoji that takes two UTF-16 units. The full cases reach the limit of 256 characters, which
// makes 257 bytes with the zero.
INSTANTIATE_TEST_SUITE_P(
    Texts, WriteString,
    ::testing::Values(StringCase{"Empty", u"", {0x00, 0x00}},
                      StringCase{"CodePage", u"\u00E9\u20AC", {0xE9, 0x80, 0x00}},
                      StringCase{"Unmapped", u"a\u4E2D\U0001F600b", {0x61, 0x3F, 0x3F, 0x62, 0x00}},
                      StringCase{"Full256", repeat(u"z", 256), withZero(Bytes(256, 'z'))},
                      StringCase{"Full256Unmapped", repeat(u"\u4E2D", 256),
                                 withZero(Bytes(256, '?'))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteCommand, RefusedStringKeepsThePreviousWrittenValue) {
    writeCommand(state, view);
    ASSERT_EQ(state.valString, rtl::AnsiString("abc"));
    // Without this, the six calls of the first, successful command would still be in the list and
    // the final check for no calls would fail.
    link->calls.clear();
    view.edits[6] = repeat(u"b", 300);
    EXPECT_THROW(writeCommand(state, view), rtl::EConvertError);
    EXPECT_EQ(state.valString, rtl::AnsiString("abc"));
    EXPECT_TRUE(link->calls.empty());
}

// Call k fails: calls 1..k were made, then the message, once; the fields are not touched.
struct WriteFailure {
    int k;
    FailMode mode;
    friend void PrintTo(const WriteFailure& c, std::ostream* os) { *os << "call " << c.k; }
};

class WriteFailsAtCall : public WriteCommand, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(WriteFailsAtCall, StopsThereWithOneMessage) {
    const auto [k, mode] = GetParam();
    link->failAt = k;
    link->failMode = mode;
    writeCommand(state, view);

    ASSERT_EQ(link->calls.size(), size_t(k));
    const int32_t offsets[] = {0, 2, 4, 8, 12, 100};
    for (int i = 0; i < k; ++i) EXPECT_EQ(link->calls[size_t(i)].offset, offsets[i]);
    EXPECT_EQ(view.messages(), Texts{"rix.Write(...) failed!"});
    EXPECT_EQ(view.events.size(), 1u) << "no refresh after a Write";
    EXPECT_EQ(view.texts(), (Texts{"TRUE", "-1", "100000", "0.5", "2.25", "abc"}));
    // Holds even for k = 1: all six texts were converted before the first call, so a failing link
    // does not leave variables at their old values.
    EXPECT_EQ(exampleValues(), std::vector<bool>(6, true));
}

std::vector<WriteFailure> writeFailures() {
    std::vector<WriteFailure> out;
    // FillThenStatus is left out because it differs from Status only in filling a Read buffer;
    // FakeLink::Write treats the two alike. That gives 2 x 6 = 12 cases.
    for (FailMode mode : {FailMode::Status, FailMode::Throw})
        for (int k = 1; k <= 6; ++k) out.push_back({k, mode});
    return out;
}

INSTANTIATE_TEST_SUITE_P(EachCall, WriteFailsAtCall, ::testing::ValuesIn(writeFailures()),
                         [](const auto& info) {
                             // The two-way choice fits the two modes listed in writeFailures(). A
                             // third would also be named "Status" and produce duplicate test
                             // names, which GoogleTest rejects.
                             return std::string(info.param.mode == FailMode::Throw ? "Throw"
                                                                                   : "Status") +
                                    "_call" + std::to_string(info.param.k);
                         });

TEST_F(WriteCommand, WithoutALinkShowsOnlyTheMessage) {
    // The fixture's link outlives this reset, so its call list can still show that nothing reached
    // it.
    state.rix.reset();
    writeCommand(state, view);
    EXPECT_EQ(view.messages(), Texts{"rix.Write(...) failed!"});
    EXPECT_EQ(view.events.size(), 1u);
    EXPECT_EQ(view.texts(), (Texts{"TRUE", "-1", "100000", "0.5", "2.25", "abc"}));
    EXPECT_TRUE(link->calls.empty());
}

TEST_F(WriteCommand, UsesTheDecimalSeparatorInForce) {
    const testsupport::LocaleScope german("de_DE.UTF-8");
    // The BOOL text "0,0" is read as a number with the local separator, and zero gives False.
    // "-2,25e1" is -2.25 times 10, hence -22.5.
    view.setTexts({u"0,0", u"0", u"0", u"0,5", u"-2,25e1", u""});
    writeCommand(state, view);
    ASSERT_EQ(link->calls.size(), 6u);
    EXPECT_EQ(link->calls[0].bytes, Bytes{0x00});
    EXPECT_EQ(state.valReal, 0.5f);
    EXPECT_EQ(state.valLReal, -22.5);

    // With the comma in force the point is refused, the mirror image of "1,5" in the refusal
    // table.
    view.edits[4] = u"0.5";
    EXPECT_THROW(writeCommand(state, view), rtl::EConvertError);
}

}  // namespace
}  // namespace exchange::testing
