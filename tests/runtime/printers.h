#pragma once
// Readable names for the table rows in failure messages.
#include <ostream>

#include "runtime/convert.h"

namespace rtl {
inline void PrintTo(const FormatSettings& fs, std::ostream* os) {
    *os << "separator '" << toUtf8(std::u16string(1, fs.decimalSeparator)) << "'";
}
}  // namespace rtl
