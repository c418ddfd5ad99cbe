/*
 * Pins down which texts convert to 32-bit and 16-bit integers, and the error raised for the rest.
 * Each table row becomes one test: accepted rows compare the converted value, refused rows expect
 * an EConvertError whose message quotes the text. strToInt has separate suites for accepted and
 * refused texts, while strToSmallint takes both from one row type with a flag. The rows sit on the
 * edges of each range, so a change in sign, width or blank handling shows up as a single named
 * text.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/convert.h"
#include "runtime/errors.h"
#include "tests/runtime/printers.h"
#include "tests/support/throws.h"

namespace {

using rtl::UString;

struct Accepted {
    UString text;
    int32_t value;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Accepted; a failing row then shows its text and value.
void PrintTo(const Accepted& c, std::ostream* os) {
    *os << rtl::toUtf8(c.text) << " -> " << c.value;
}

class IntegerAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(IntegerAccepted, ConvertsToTheValue) {
    const auto& c = GetParam();
    EXPECT_EQ(rtl::strToInt(c.text), c.value);
}

// Leading blanks and any run of leading zeros are accepted here: the last row has far more digits
// than a 32-bit number needs and still gives INT32_MIN.
INSTANTIATE_TEST_SUITE_P(
    Decimal, IntegerAccepted,
    testing::Values(Accepted{u"0", 0}, Accepted{u"+0", 0}, Accepted{u"-0", 0},
                    Accepted{u"123", 123}, Accepted{u" -12", -12}, Accepted{u"   +7", 7},
                    Accepted{u"2147483647", INT32_MAX}, Accepted{u"-2147483648", INT32_MIN},
                    Accepted{u"0002147483647", INT32_MAX},
                    Accepted{u"-000000000000000000000000000002147483648", INT32_MIN}));

// Up to eight hex digits form a 32-bit pattern, and a minus then negates it within 32 bits:
// $FFFFFFFF is -1, so -$FFFFFFFF is 1, while -$80000000 wraps back to INT32_MIN.
INSTANTIATE_TEST_SUITE_P(Hex, IntegerAccepted,
                         testing::Values(Accepted{u"$7FFF", 32767}, Accepted{u"$ffffffff", -1},
                                         Accepted{u"$80000000", INT32_MIN},
                                         Accepted{u"$00000000", 0}, Accepted{u"-$10", -16},
                                         Accepted{u"-$80000000", INT32_MIN},
                                         Accepted{u"-$FFFFFFFF", 1}, Accepted{u"+$A", 10},
                                         Accepted{u"x1F", 31}, Accepted{u"X1f", 31},
                                         Accepted{u"0x1F", 31}, Accepted{u"0X7fffffff", INT32_MAX},
                                         Accepted{u"  -0x1", -1}));

class IntegerRefused : public testing::TestWithParam<UString> {};

// The message must hold the text unchanged, blanks included, between doubled single quotes.
TEST_P(IntegerRefused, RaisesTheIntegerErrorNamingTheText) {
    const UString& text = GetParam();
    EXPECT_THROWS_MESSAGE(rtl::strToInt(text), rtl::EConvertError,
                          u"''" + text + u"'' ist kein gültiger Integer-Wert");
}

// Blanks may only lead: one after the digits or after the sign is refused, as are a tab, a
// no-break space and digits outside ASCII.
INSTANTIATE_TEST_SUITE_P(Syntax, IntegerRefused,
                         testing::Values(u"", u" ", u"+", u"-", u"12 ", u" 12 ", u"1 2", u"\t12",
                                         u"- 1", u"--1", u"+-1", u"1.0", u"1e3", u"12a", u"0b1",
                                         u"\u0661\u0662", u"\uFF11", u"\u00A012"));

// The last row is 2^64 + 1, which would come out as 1 if the digits were summed in 64 bits without
// an overflow check.
INSTANTIATE_TEST_SUITE_P(Range, IntegerRefused,
                         testing::Values(u"2147483648", u"-2147483649", u"99999999999999999999",
                                         u"18446744073709551617"));

// Unlike in decimal, leading zeros count towards the length: $000000001 has nine digits and is
// refused although its value is 1.
INSTANTIATE_TEST_SUITE_P(HexSyntax, IntegerRefused,
                         testing::Values(u"$", u"x", u"0x", u"$123456789", u"$000000001", u"$G",
                                         u"$-1", u"0x-1", u"$ 1", u"0x 1", u"$1 ", u"$$1", u"0$1"));

// INT: the text read as a 32-bit value (hexadecimal as a 32-bit pattern, the sign applied to
// it), accepted when that value fits 16 bits; hexadecimal $8000..$FFFF without a minus is the
// 16-bit pattern. Anything else would lose bits.
struct Small {
    UString text;
    bool accepted;
    // Compared only when accepted is true; refused rows carry a 0 that nothing reads.
    int16_t value;
};
void PrintTo(const Small& c, std::ostream* os) {
    *os << rtl::toUtf8(c.text) << (c.accepted ? " -> " + std::to_string(c.value) : " refused");
}

class SmallintText : public testing::TestWithParam<Small> {};

TEST_P(SmallintText, AcceptsOnlyWhatFits16Bits) {
    const auto& c = GetParam();
    if (c.accepted) {
        EXPECT_EQ(rtl::strToSmallint(c.text), c.value);
        return;
    }
    EXPECT_THROWS_MESSAGE(rtl::strToSmallint(c.text), rtl::EConvertError,
                          u"''" + c.text + u"'' ist kein gültiger Integer-Wert");
}

// Decimal text gets no pattern reading: 65535 is refused here, while $FFFF in the next table gives
// -1.
INSTANTIATE_TEST_SUITE_P(Decimal, SmallintText,
                         testing::Values(Small{u"32767", true, 32767},
                                         Small{u"-32768", true, -32768}, Small{u"-1", true, -1},
                                         Small{u" +12", true, 12}, Small{u"32768", false, 0},
                                         Small{u"-32769", false, 0}, Small{u"40000", false, 0},
                                         Small{u"-40000", false, 0}, Small{u"65535", false, 0},
                                         Small{u"70000", false, 0}, Small{u"1 ", false, 0},
                                         Small{u"", false, 0}));

// $FFFF8000 is -32768 as a 32-bit pattern and fits, but $FFFF7FFF is -32769 and does not. With a
// minus the 16-bit reading is off: -$8000 is -32768 and fits, while -$FFFF is -65535 and is
// refused instead of becoming 1.
INSTANTIATE_TEST_SUITE_P(Hexadecimal, SmallintText,
                         testing::Values(Small{u"$7FFF", true, 32767},
                                         Small{u"$8000", true, -32768}, Small{u"$FFFF", true, -1},
                                         Small{u"0xffff", true, -1}, Small{u"X8001", true, -32767},
                                         Small{u" 0x10", true, 16}, Small{u"+$FFFF", true, -1},
                                         Small{u"$0000FFFF", true, -1}, Small{u"$0", true, 0},
                                         Small{u"$FFFFFFFF", true, -1},
                                         Small{u"$FFFF8000", true, -32768}, Small{u"-$1", true, -1},
                                         Small{u"-$8000", true, -32768},
                                         Small{u"-0X0169", true, -361}, Small{u"-0x0", true, 0},
                                         Small{u"$10000", false, 0}, Small{u"$FFFF7FFF", false, 0},
                                         Small{u"-$8001", false, 0}, Small{u"-$FFFF", false, 0},
                                         Small{u"$FFFF ", false, 0}, Small{u"$", false, 0}));

}  // namespace
