/*
 * Checks the path from text to floating point: first to extended precision, then narrowed to
 * single or double. Tables of accepted and refused texts run through both the throwing and the
 * Boolean-returning conversion, which have to agree. The narrowing tests then probe the halfway
 * points at the top of each range, denormals, signed zeros, infinities and NaN. Throughout, a
 * value too small becomes a signed zero without complaint, while a finite value too large is an
 * error.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "runtime/convert.h"
#include "runtime/errors.h"
#include "tests/runtime/printers.h"
#include "tests/support/throws.h"

namespace {

using rtl::FormatSettings;
using rtl::UString;
using runtimetest::kComma;
using runtimetest::kDot;

struct Accepted {
    UString text;
    FormatSettings fs;
    long double value;
};
void PrintTo(const Accepted& c, std::ostream* os) {
    *os << rtl::toUtf8(c.text) << " -> " << c.value;
}

// A NaN would fail the first comparison, so this is for numbers and infinities.
void expectSameBits(long double actual, long double expected) {
    // Equal values and equal signs: -0 is not 0 here.
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(std::signbit(actual), std::signbit(expected));
}

class FloatAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(FloatAccepted, ConvertsExactlyToExtended) {
    const auto& c = GetParam();
    expectSameBits(rtl::strToFloat(c.text, c.fs), c.value);
    // The variable starts at zero, so for nonzero cases a call that returned true without storing
    // its result would be noticed.
    long double v = 0;
    EXPECT_TRUE(rtl::tryStrToFloat(c.text, v, c.fs));
    expectSameBits(v, c.value);
}

// The expected values are the compiler's correctly rounded extended literals, so "0.1" must
// become 0.1L and not the double 0.1 widened.
INSTANTIATE_TEST_SUITE_P(
    Forms, FloatAccepted,
    testing::Values(Accepted{u"0", kDot, 0.0L}, Accepted{u"-0", kDot, -0.0L},
                    Accepted{u"1", kDot, 1.0L}, Accepted{u"0.1", kDot, 0.1L},
                    Accepted{u" 1.5 ", kDot, 1.5L}, Accepted{u"+1.5", kDot, 1.5L},
                    Accepted{u"-1.5", kDot, -1.5L}, Accepted{u".5", kDot, 0.5L},
                    Accepted{u"5.", kDot, 5.0L}, Accepted{u".", kDot, 0.0L},
                    Accepted{u"-.", kDot, -0.0L}, Accepted{u"1e3", kDot, 1000.0L},
                    Accepted{u"1E+3", kDot, 1000.0L}, Accepted{u"1e-3", kDot, 1e-3L},
                    Accepted{u"  -2.5e1  ", kDot, -25.0L},
                    Accepted{u"3.14159265358979323846264338327950288", kDot,
                             3.14159265358979323846264338327950288L},
                    Accepted{u"1e0000000000000000000000000001", kDot, 10.0L}));

// The grammar stays the same and just the separator changes, so blanks, signs, exponents and a
// missing whole part work as they do with the point.
INSTANTIATE_TEST_SUITE_P(CommaSeparator, FloatAccepted,
                         testing::Values(Accepted{u"0,5", kComma, 0.5L},
                                         Accepted{u" -2,5E1 ", kComma, -25.0L},
                                         Accepted{u",25", kComma, 0.25L},
                                         Accepted{u"1e2", kComma, 100.0L}));

// The first text has enough digits to round to the largest extended value and the third to the
// smallest denormal. The exponent in the last text does not fit in 64 bits, so the reader must not
// let it wrap into a small or positive one.
INSTANTIATE_TEST_SUITE_P(
    RangeEnds, FloatAccepted,
    testing::Values(Accepted{u"1.18973149535723176502e4932", kDot, LDBL_MAX},
                    Accepted{u"-1e4932", kDot, -1e4932L},
                    Accepted{u"3.6451995318824746025e-4951", kDot, LDBL_TRUE_MIN},
                    // Below the smallest denormal: zero, silently, sign kept.
                    Accepted{u"1e-5000", kDot, 0.0L}, Accepted{u"-1e-5000", kDot, -0.0L},
                    Accepted{u"1e-99999999999999999999", kDot, 0.0L}));

// Each text has to fail in both forms: as an exception quoting the text unchanged, blanks
// included, and as a plain false. What the output variable holds after a false is not checked.
class FloatRefused : public testing::TestWithParam<std::pair<UString, FormatSettings>> {};

TEST_P(FloatRefused, RaisesTheFloatErrorNamingTheText) {
    const auto& [text, fs] = GetParam();
    EXPECT_THROWS_MESSAGE(rtl::strToFloat(text, fs), rtl::EConvertError,
                          u"'" + text + u"' ist kein gültiger Gleitkommawert");
    long double v = 0;
    EXPECT_FALSE(rtl::tryStrToFloat(text, v, fs));
}

// Several of these would pass elsewhere: strtold takes "inf", "NAN" and "0x10", and the integer
// conversion takes "$10". Blanks are dropped at the ends but tabs are not, and a blank inside the
// number is an error. A lone sign is refused although "-." counts as negative zero. The last text
// is a digit outside ASCII.
INSTANTIATE_TEST_SUITE_P(
    Syntax, FloatRefused,
    testing::Values(std::pair{UString(u""), kDot}, std::pair{UString(u"  "), kDot},
                    std::pair{UString(u"+"), kDot}, std::pair{UString(u"-"), kDot},
                    std::pair{UString(u"e5"), kDot}, std::pair{UString(u"1e"), kDot},
                    std::pair{UString(u"1e+"), kDot}, std::pair{UString(u"1e 5"), kDot},
                    std::pair{UString(u"1.5.5"), kDot}, std::pair{UString(u"1 .5"), kDot},
                    std::pair{UString(u"- 1"), kDot}, std::pair{UString(u"++1"), kDot},
                    std::pair{UString(u"\t1"), kDot}, std::pair{UString(u"1\t"), kDot},
                    std::pair{UString(u"1e5.5"), kDot}, std::pair{UString(u"1d5"), kDot},
                    std::pair{UString(u"0x10"), kDot}, std::pair{UString(u"inf"), kDot},
                    std::pair{UString(u"NAN"), kDot}, std::pair{UString(u"1,5"), kDot},
                    std::pair{UString(u"$10"), kDot}, std::pair{UString(u"\u0661"), kDot}));

// With ',' as the separator a '.' is an ordinary foreign character.
INSTANTIATE_TEST_SUITE_P(CommaSyntax, FloatRefused,
                         testing::Values(std::pair{UString(u"1.5"), kComma},
                                         std::pair{UString(u"0,5,"), kComma},
                                         std::pair{UString(u"1,5.0"), kComma}));

// The largest extended value is about 1.19e4932, so 1.2e4932 is just past it. The last text has no
// exponent at all and overflows by its length: a 1 with 5000 zeros is 1e5000.
INSTANTIATE_TEST_SUITE_P(BeyondExtended, FloatRefused,
                         testing::Values(std::pair{UString(u"1.2e4932"), kDot},
                                         std::pair{UString(u"-1.2e4932"), kDot},
                                         std::pair{UString(u"1e99999999999999999999"), kDot},
                                         std::pair{UString(u"1") + UString(5000, u'0'), kDot}));

// Long texts are read whole: a digit after 10,000 zeros still decides the rounding.
TEST(FloatLongText, EveryDigitCounts) {
    // 1 + 2^-64 exactly: halfway between 1 and the next extended value.
    const UString midpoint = u"1.0000000000000000000542101086242752217003726400434970855712890625";
    // Far longer than any fixed digit buffer of ordinary size, so a reader that cuts its input
    // short would lose the final digit.
    const UString zeros(10000, u'0');
    EXPECT_EQ(rtl::strToFloat(midpoint + zeros, kDot), 1.0L);  // tie to even
    // The single 1 at the far end lifts the value off the tie, so it has to round up instead of to
    // even.
    EXPECT_EQ(rtl::strToFloat(midpoint + zeros + u"1", kDot), std::nextafter(1.0L, 2.0L));
    EXPECT_EQ(rtl::strToFloat(zeros + u"7", kDot), 7.0L);
    // Leading zeros do not add to the size of an exponent: this is 7e-1.
    EXPECT_EQ(rtl::strToFloat(u"7e-" + zeros + u"1", kDot), 0.7L);
}

// ---------------------------------------------------------------------------------------------
// Narrowing to REAL and LREAL

TEST(NarrowToSingle, RoundsToNearestAndRaisesOverflowBeyondRange) {
    // The extended 0.1 is not a tie between singles, so it has to land on the single nearest to
    // 0.1.
    EXPECT_EQ(rtl::toSingle(0.1L), 0.1f);
    EXPECT_EQ(rtl::toSingle(FLT_MAX), FLT_MAX);
    // Just below the halfway point to 2^128 still rounds down to the largest single.
    EXPECT_EQ(rtl::toSingle(0x1.fffffefffffffffep127L), FLT_MAX);
    // The range check has to be symmetric, so the negative side stops at the same magnitude.
    EXPECT_EQ(rtl::toSingle(-0x1.fffffefffffffffep127L), -FLT_MAX);
    EXPECT_EQ(rtl::toSingle(1e-40L), 1e-40f);  // denormal
    EXPECT_EQ(rtl::toSingle(0x1p-149L), 0x1p-149f);
    // The smallest single denormal is 2^-149, about 1.4e-45. 1e-50 is less than half of that and
    // rounds to zero, and the next line shows that the sign survives.
    EXPECT_EQ(rtl::toSingle(1e-50L), 0.0f);
    EXPECT_TRUE(std::signbit(rtl::toSingle(-1e-50L)));
    // Infinity and NaN pass through; the overflow error is for finite values that do not fit.
    EXPECT_EQ(rtl::toSingle(HUGE_VALL), HUGE_VALF);
    EXPECT_TRUE(std::isnan(rtl::toSingle(std::nanl(""))));

    // 0x1.ffffffp127 is exactly halfway between FLT_MAX and 2^128. The tie goes to the even
    // neighbour, which is 2^128 and out of range, so the limit for the error is this midpoint and
    // not FLT_MAX itself.
    for (long double big : {0x1.ffffffp127L, -0x1.ffffffp127L, 1e39L, -1e39L, LDBL_MAX}) {
        SCOPED_TRACE(static_cast<double>(big));
        EXPECT_THROWS_MESSAGE(rtl::toSingle(big), rtl::EOverflow, u"Gleitkommaüberlauf");
    }
}

TEST(NarrowToDouble, RoundsToNearestAndRaisesOverflowBeyondRange) {
    EXPECT_EQ(rtl::toDouble(0.1L), 0.1);
    EXPECT_EQ(rtl::toDouble(DBL_MAX), DBL_MAX);
    // DBL_MAX ends in 13 hexadecimal f digits, so the midpoint to 2^1024 has an 8 as its 14th.
    // This value has 7fe there and still rounds down.
    EXPECT_EQ(rtl::toDouble(0x1.fffffffffffff7fep1023L), DBL_MAX);
    EXPECT_EQ(rtl::toDouble(4.9406564584124654e-324L), 4.9406564584124654e-324);
    EXPECT_EQ(rtl::toDouble(1e-400L), 0.0);
    EXPECT_TRUE(std::signbit(rtl::toDouble(-1e-400L)));
    EXPECT_EQ(rtl::toDouble(-HUGE_VALL), -HUGE_VAL);

    // The first two are the exact midpoints, where the tie goes up to 2^1024 and overflows.
    for (long double big : {0x1.fffffffffffff8p1023L, -0x1.fffffffffffff8p1023L, 1e309L}) {
        EXPECT_THROW(rtl::toDouble(big), rtl::EOverflow) << big;
    }
}

// The REAL and LREAL paths from text: "1e39" overflows a REAL but not an LREAL.
TEST(NarrowFromText, RealAndLrealRanges) {
    // The reading itself succeeds, as 1e39 is small for extended; the error comes from the
    // narrowing, because the largest single is about 3.4e38.
    EXPECT_THROW(rtl::toSingle(rtl::strToFloat(u"1e39", kDot)), rtl::EOverflow);
    EXPECT_EQ(rtl::toDouble(rtl::strToFloat(u"1e39", kDot)), 1e39);
    EXPECT_EQ(rtl::toSingle(rtl::strToFloat(u"1e-50", kDot)), 0.0f);
    EXPECT_THROW(rtl::toDouble(rtl::strToFloat(u"1e309", kDot)), rtl::EOverflow);
    EXPECT_EQ(rtl::toDouble(rtl::strToFloat(u"1e-400", kDot)), 0.0);
    // Text goes to extended first and only then to single, as the runtime does: a text a
    // hair above the midpoint between 1 and the next single becomes that midpoint in
    // extended, which then rounds to even.
    EXPECT_EQ(rtl::toSingle(rtl::strToFloat(u"1.000000059604644775390625000000001", kDot)), 1.0f);
    // This text lies about 2.5e-17 above the midpoint. Extended values near 1 are about 1.1e-19
    // apart, so the excess survives the first rounding and the second one goes up.
    EXPECT_EQ(rtl::toSingle(rtl::strToFloat(u"1.0000000596046448", kDot)),
              std::nextafter(1.0f, 2.0f));
}

}  // namespace
