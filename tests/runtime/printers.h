#pragma once
// What the runtime's tables share: the two decimal separators they run under, and readable
// names for their rows in failure messages.
#include <ostream>

#include "runtime/convert.h"

namespace runtimetest {
inline constexpr rtl::FormatSettings kDot{u'.'};
inline constexpr rtl::FormatSettings kComma{u','};
}  // namespace runtimetest

namespace rtl {
inline void PrintTo(const FormatSettings& fs, std::ostream* os) {
    *os << "separator '" << toUtf8(std::u16string(1, fs.decimalSeparator)) << "'";
}
}  // namespace rtl
