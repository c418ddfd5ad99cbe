// Widening REAL and LREAL values for display: exact for every number, and a not-a-number of
// either kind becomes a quiet one of the same sign without raising the invalid operation.
#include <fenv.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "runtime/convert.h"
#include "tests/runtime/printers.h"

namespace {

template <class T, class Bits>
T fromBits(Bits bits) {
    static_assert(sizeof(T) == sizeof(Bits));
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

struct NanCase {
    const char* name;
    bool single;
    uint64_t bits;
    bool negative;
};
void PrintTo(const NanCase& c, std::ostream* os) { *os << c.name; }

class WidenNotANumber : public ::testing::TestWithParam<NanCase> {};

TEST_P(WidenNotANumber, GivesAQuietOneOfTheSameSignAndRaisesNothing) {
    const NanCase& c = GetParam();
    feclearexcept(FE_ALL_EXCEPT);
    const long double wide =
        c.single ? rtl::widenForDisplay(fromBits<float>(static_cast<uint32_t>(c.bits)))
                 : rtl::widenForDisplay(fromBits<double>(c.bits));
    // A plain conversion of a signalling one raises the invalid operation, which traps under
    // the runtime's settings.
    EXPECT_EQ(fetestexcept(FE_INVALID), 0);
    EXPECT_TRUE(std::isnan(wide));
    EXPECT_EQ(std::signbit(wide), c.negative);
    feclearexcept(FE_ALL_EXCEPT);
    EXPECT_EQ(rtl::floatToStr(wide), c.negative ? u"-NAN" : u"NAN");
    EXPECT_EQ(fetestexcept(FE_INVALID), 0) << "the widened value is still signalling";
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, WidenNotANumber,
    ::testing::Values(NanCase{"SingleSignalling", true, 0x7F800001u, false},
                      NanCase{"SingleSignallingNegative", true, 0xFFA00000u, true},
                      NanCase{"SingleSignallingHighest", true, 0x7FBFFFFFu, false},
                      NanCase{"SingleQuietNegative", true, 0xFFC00000u, true},
                      NanCase{"DoubleSignalling", false, 0x7FF0000000000001ull, false},
                      NanCase{"DoubleSignallingNegative", false, 0xFFF4000000000000ull, true},
                      NanCase{"DoubleQuiet", false, 0x7FF8000000000000ull, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WidenNumber, IsExactForEveryKindOfValue) {
    // Every single and double is a long double exactly; these are the edges of each format.
    EXPECT_EQ(rtl::widenForDisplay(0.1f), 0.100000001490116119384765625L);
    EXPECT_EQ(rtl::widenForDisplay(fromBits<float>(0x00000001u)), 0x1p-149L);
    EXPECT_EQ(rtl::widenForDisplay(fromBits<float>(0x807FFFFFu)), -0x0.fffffep-126L);
    EXPECT_EQ(rtl::widenForDisplay(std::numeric_limits<float>::max()), 0x1.fffffep127L);
    EXPECT_EQ(rtl::widenForDisplay(0.1),
              0.1000000000000000055511151231257827021181583404541015625L);
    EXPECT_EQ(rtl::widenForDisplay(fromBits<double>(uint64_t{1})), 0x1p-1074L);
    EXPECT_EQ(rtl::widenForDisplay(-std::numeric_limits<double>::max()), -0x1.fffffffffffffp1023L);
    EXPECT_EQ(rtl::widenForDisplay(-std::numeric_limits<float>::infinity()),
              -std::numeric_limits<long double>::infinity());
    EXPECT_TRUE(std::signbit(rtl::widenForDisplay(-0.0)));
    EXPECT_EQ(rtl::floatToStr(rtl::widenForDisplay(0.1f), runtimetest::kDot), u"0.100000001490116");
}

}  // namespace
