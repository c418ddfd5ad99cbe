/*
 * Converts digit-only text into range-checked numbers, and renders arbitrary text as a short
 * printable quotation for error reasons.
 */
#include "component/route_text.h"

#include <charconv>

namespace component {

std::optional<long> decimal(std::string_view s, long low, long high) {
    // The length limit still leaves room for leading zeros, so "007" gives 7. A value too large
    // for long is caught by from_chars below.
    if (s.empty() || s.size() > 12) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::string quoted(std::string_view s) {
    constexpr size_t kShown = 40;
    std::string out = "\"";
    for (char c : s.substr(0, kShown)) {
        // Unsigned, so bytes from 0x80 up do not compare as negative and pass unescaped, while a
        // tab becomes \x09.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            static const char* hex = "0123456789ABCDEF";
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 0xF];
        } else {
            out += c;
        }
    }
    if (s.size() > kShown) out += "...";
    return out + "\"";
}

}  // namespace component
