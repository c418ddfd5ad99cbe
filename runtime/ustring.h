#pragma once
// Text as the window holds it: UTF-16 code units, possibly with unpaired surrogates.
#include <string>
#include <string_view>

namespace rtl {

using UString = std::u16string;

// UTF-8 to UTF-16; malformed input becomes U+FFFD.
UString fromUtf8(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::u16string_view text);

}  // namespace rtl
