/*
 * Checks how text becomes a Boolean and how a Boolean is written. Text counts as a number in the
 * given settings, where nonzero is true, or as one of two English words in any letter case. One
 * table feeds the accepted texts to a value check, and another feeds refused texts to a check of
 * the exception and its message. Settings are passed along with each text because the decimal
 * separator decides whether it is a number.
 */
#include <gtest/gtest.h>

#include "runtime/convert.h"
#include "runtime/errors.h"
#include "tests/runtime/printers.h"
#include "tests/support/throws.h"

namespace {

using rtl::FormatSettings;
using rtl::UString;
using runtimetest::kComma;
using runtimetest::kDot;

struct BoolCase {
    UString text;
    FormatSettings fs;
    bool value;
};
// GoogleTest finds this through the argument's namespace, so it has to stay beside BoolCase.
void PrintTo(const BoolCase& c, std::ostream* os) {
    *os << rtl::toUtf8(c.text) << (c.value ? " -> true" : " -> false");
}

class BoolAccepted : public testing::TestWithParam<BoolCase> {};

TEST_P(BoolAccepted, NumberFirstThenTheWords) {
    EXPECT_EQ(rtl::strToBool(GetParam().text, GetParam().fs), GetParam().value);
}

// 1e-4000 is true because extended precision still holds it as nonzero; in a double it would
// already have become 0 and read as false.
INSTANTIATE_TEST_SUITE_P(
    Numbers, BoolAccepted,
    testing::Values(BoolCase{u"1", kDot, true}, BoolCase{u"-3.5", kDot, true},
                    BoolCase{u" 1 ", kDot, true}, BoolCase{u"1e-4000", kDot, true},
                    BoolCase{u"0", kDot, false}, BoolCase{u"0.0", kDot, false},
                    BoolCase{u"-0", kDot, false}, BoolCase{u"0e5", kDot, false},
                    // Below the extended range: read as zero, hence false.
                    BoolCase{u"1e-5000", kDot, false}, BoolCase{u"0,5", kComma, true},
                    BoolCase{u"0,0", kComma, false}));

INSTANTIATE_TEST_SUITE_P(
    Words, BoolAccepted,
    testing::Values(BoolCase{u"True", kDot, true}, BoolCase{u"tRuE", kDot, true},
                    BoolCase{u"TRUE", kDot, true}, BoolCase{u"false", kDot, false},
                    BoolCase{u"FALSE", kDot, false}, BoolCase{u"fAlSe", kComma, false}));

class BoolRefused : public testing::TestWithParam<std::pair<UString, FormatSettings>> {};

TEST_P(BoolRefused, RaisesTheBooleanErrorNamingTheText) {
    const auto& [text, fs] = GetParam();
    EXPECT_THROWS_MESSAGE(rtl::strToBool(text, fs), rtl::EConvertError,
                          u"'" + text + u"' ist kein gültiger boolescher Wert");
}

// Blanks are tolerated around a number but not around a word, so " 1 " passes and " true" does
// not. 1e5000 is too large for a number and is no word either, and it gets the Boolean message,
// not the one for floats.
INSTANTIATE_TEST_SUITE_P(
    Texts, BoolRefused,
    testing::Values(std::pair{UString(u"yes"), kDot}, std::pair{UString(u""), kDot},
                    std::pair{UString(u" true"), kDot}, std::pair{UString(u"true "), kDot},
                    std::pair{UString(u"truee"), kDot}, std::pair{UString(u"t"), kDot},
                    std::pair{UString(u"1e5000"), kDot}, std::pair{UString(u"0.5"), kComma},
                    // Only ASCII letters fold: the long s is no s here.
                    std::pair{UString(u"fal\u017Fe"), kDot},
                    std::pair{UString(u"TRU\u0112"), kDot}));

TEST(BoolForm, EnglishWords) {
    EXPECT_EQ(rtl::boolToStr(true), u"True");
    EXPECT_EQ(rtl::boolToStr(false), u"False");
}

}  // namespace
