#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "runtime/convert.h"
#include "tests/runtime/printers.h"

namespace {

using rtl::FormatSettings;
using rtl::UString;
using runtimetest::kDot;

struct Form {
    long double value;
    UString text;
};
void PrintTo(const Form& c, std::ostream* os) { *os << rtl::toUtf8(c.text); }

class GeneralForm : public testing::TestWithParam<Form> {};

TEST_P(GeneralForm, Writes15SignificantDigits) {
    EXPECT_EQ(rtl::floatToStr(GetParam().value, kDot), GetParam().text)
        << "value " << static_cast<double>(GetParam().value);
}

// What the window shows for REAL and LREAL values, widened exactly.
INSTANTIATE_TEST_SUITE_P(Examples, GeneralForm,
                         testing::Values(Form{0.1f, u"0.100000001490116"}, Form{0.0001, u"0.0001"},
                                         Form{0.00001, u"1E-5"}, Form{1e14, u"100000000000000"},
                                         Form{1e15, u"1E15"}, Form{-2.5, u"-2.5"},
                                         Form{123456789012345678.0, u"1.23456789012346E17"},
                                         Form{100.0, u"100"}, Form{12.5f, u"12.5"},
                                         Form{0.1, u"0.1"}, Form{1.0 / 3, u"0.333333333333333"},
                                         Form{-1e-300, u"-1E-300"}, Form{1.5e300, u"1.5E300"},
                                         Form{FLT_MAX, u"3.40282346638529E38"},
                                         Form{FLT_MIN, u"1.17549435082229E-38"},
                                         Form{0x1p-149f, u"1.40129846432482E-45"},
                                         Form{DBL_MAX, u"1.79769313486232E308"},
                                         Form{4.9406564584124654e-324, u"4.94065645841247E-324"},
                                         Form{LDBL_MAX, u"1.18973149535723E4932"},
                                         Form{LDBL_TRUE_MIN, u"3.64519953188247E-4951"}));

// e is the exponent with value = 0.d1d2... x 10^e; fixed exactly for -3 <= e <= 15.
INSTANTIATE_TEST_SUITE_P(
    FixedScientificBoundaries, GeneralForm,
    testing::Values(Form{0.000123L, u"0.000123"},                       // e = -3
                    Form{0.0000123L, u"1.23E-5"},                       // e = -4
                    Form{0.001L, u"0.001"},                             // e = -2
                    Form{0.5L, u"0.5"},                                 // e = 0
                    Form{1.0L, u"1"},                                   // e = 1
                    Form{123456789012345.0L, u"123456789012345"},       // e = 15
                    Form{100000000000000.5L, u"100000000000001"},       // e = 15, tie away
                    Form{1234567890123456.0L, u"1.23456789012346E15"},  // e = 16
                    Form{1e16L, u"1E16"}, Form{-1e-4L, u"-0.0001"}, Form{-1e-5L, u"-1E-5"},
                    Form{1e100L, u"1E100"}, Form{1.25e-100L, u"1.25E-100"}));

// Rounding to 15 digits may carry into a new leading digit and so move e across a boundary.
INSTANTIATE_TEST_SUITE_P(
    Carries, GeneralForm,
    testing::Values(Form{0.9999999999999999, u"1"},    // 0.99999999999999988898
                    Form{1e23, u"1E23"},               // 9.9999999999999991611E22
                    Form{999999999999999.9, u"1E15"},  // e 15 -> 16: scientific
                    Form{0.000999999999999999912, u"0.001"},
                    Form{0.0000999999999999999951L, u"0.0001"},  // e -4 -> -3: fixed
                    Form{0.00009999999999999994L, u"9.99999999999999E-5"},
                    Form{9.9999999999999951L, u"10"},
                    Form{9.9999999999999949L, u"9.99999999999999"},
                    // The double nearest 9.999999999999995 lies below it: 9.99999999999999467
                    Form{9.999999999999995, u"9.99999999999999"},
                    Form{-99999999999999.99L, u"-100000000000000"}));

// Exact ties of the binary value at the 16th digit go away from zero (not to even);
// values a hair off a tie round to nearest.
INSTANTIATE_TEST_SUITE_P(
    Ties, GeneralForm,
    testing::Values(Form{1000000000000005.0L, u"1.00000000000001E15"},
                    Form{1000000000000025.0L, u"1.00000000000003E15"},
                    Form{-1000000000000005.0L, u"-1.00000000000001E15"},
                    Form{123456789012344.5L, u"123456789012345"},
                    Form{1234567890123.125L, u"1234567890123.13"},
                    Form{8193.0L / 65536, u"0.125015258789063"},  // 0.1250152587890625
                    Form{9999999999999995.0L, u"1E16"},
                    Form{std::nextafter(1000000000000005.0L, 0.0L), u"1E15"},
                    Form{std::nextafter(1000000000000025.0L, 0.0L), u"1.00000000000002E15"},
                    Form{std::nextafter(123456789012344.5L, 0.0L), u"123456789012344"},
                    // 2^-23 = 1.1920928955078125E-7: a 5 beyond the 16th digit is no tie.
                    Form{0x1p-23L, u"1.19209289550781E-7"}, Form{0x1p-20L, u"9.5367431640625E-7"}));

long double fromBits(uint64_t mantissa, uint16_t signExponent) {
    unsigned char bytes[sizeof(long double)] = {};
    std::memcpy(bytes, &mantissa, 8);
    std::memcpy(bytes + 8, &signExponent, 2);
    long double v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Specials, GeneralForm,
    testing::Values(Form{0.0L, u"0"}, Form{-0.0L, u"0"}, Form{HUGE_VALL, u"INF"},
                    Form{-HUGE_VALL, u"-INF"},
                    Form{std::numeric_limits<long double>::quiet_NaN(), u"NAN"},
                    Form{-std::numeric_limits<long double>::quiet_NaN(), u"-NAN"},
                    // Signalling: quiet bit clear, payload 1; must not trap.
                    Form{fromBits(0x8000000000000001ull, 0x7FFF), u"NAN"},
                    Form{fromBits(0x8000000000000001ull, 0xFFFF), u"-NAN"},
                    Form{fromBits(0xC000000000000000ull, 0xFFFF), u"-NAN"},
                    // A single's signalling pattern widened by bits, as a device slot gives it.
                    Form{fromBits(0xA000000000000000ull, 0x7FFF), u"NAN"}));

TEST(GeneralFormSeparator, UsesTheSettingsSeparatorOnly) {
    const FormatSettings comma{u','};
    EXPECT_EQ(rtl::floatToStr(2.5L, comma), u"2,5");
    EXPECT_EQ(rtl::floatToStr(-0.0001L, comma), u"-0,0001");
    EXPECT_EQ(rtl::floatToStr(1.5e300L, comma), u"1,5E300");
    EXPECT_EQ(rtl::floatToStr(1e-5L, comma), u"1E-5");
    EXPECT_EQ(rtl::floatToStr(100.0L, comma), u"100");
    EXPECT_EQ(rtl::floatToStr(2.5L, FormatSettings{u'\u066B'}), u"2\u066B5");
}

TEST(GeneralFormRoundTrip, FifteenDigitsReadBackToTheSameDouble) {
    // Any double printed with 15 digits and read back is within half a unit of the 15th
    // digit; for these 15-digit decimals the round trip is exact.
    for (double d : {0.1, 1.7976931348623e308, 2.2250738585072e-308, 123.456, 9.87654321e-7}) {
        const UString text = rtl::floatToStr(d, kDot);
        EXPECT_EQ(rtl::toDouble(rtl::strToFloat(text, kDot)), d) << rtl::toUtf8(text);
    }
}

TEST(IntegerForm, PlainDecimal) {
    EXPECT_EQ(rtl::intToStr(0), u"0");
    EXPECT_EQ(rtl::intToStr(-32768), u"-32768");
    EXPECT_EQ(rtl::intToStr(32767), u"32767");
    EXPECT_EQ(rtl::intToStr(INT32_MIN), u"-2147483648");
    EXPECT_EQ(rtl::intToStr(INT32_MAX), u"2147483647");
}

}  // namespace
