#include <cstdint>
#include <cstring>
#include <limits>

#include "runtime/convert.h"

namespace rtl {
namespace {

// Widening a signalling not-a-number would raise the invalid-operation exception when its
// trap is on; any not-a-number is shown as one anyway, so it becomes a quiet one with the
// same sign and every other value widens exactly.
template <class Float, class Bits>
long double widen(Float value) {
    static_assert(sizeof(Float) == sizeof(Bits));
    static_assert(std::numeric_limits<Float>::is_iec559);
    Bits bits;
    std::memcpy(&bits, &value, sizeof bits);
    constexpr int kMantissaBits = std::numeric_limits<Float>::digits - 1;
    constexpr int kExponentBits = int(sizeof(Bits) * 8) - 1 - kMantissaBits;
    constexpr Bits kMantissaMask = (Bits(1) << kMantissaBits) - 1;
    constexpr Bits kExponentMask = ((Bits(1) << kExponentBits) - 1) << kMantissaBits;
    constexpr Bits kSignMask = Bits(1) << (sizeof(Bits) * 8 - 1);
    if ((bits & kExponentMask) == kExponentMask && (bits & kMantissaMask) != 0) {
        long double nan = std::numeric_limits<long double>::quiet_NaN();
        return (bits & kSignMask) ? -nan : nan;
    }
    return static_cast<long double>(value);
}

}  // namespace

long double widenForDisplay(float value) { return widen<float, uint32_t>(value); }
long double widenForDisplay(double value) { return widen<double, uint64_t>(value); }

}  // namespace rtl
