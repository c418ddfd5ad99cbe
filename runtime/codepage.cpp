#include "runtime/codepage.h"

#include <array>

namespace rtl {

namespace {

// Bytes 0x80..0x9F. The five the code page leaves undefined stand for the control character
// of the same number, so reading and writing them back never loses a byte.
constexpr std::array<char16_t, 32> kHigh = {
    u'\u20AC', u'\u0081', u'\u201A', u'\u0192', u'\u201E', u'\u2026', u'\u2020', u'\u2021',
    u'\u02C6', u'\u2030', u'\u0160', u'\u2039', u'\u0152', u'\u008D', u'\u017D', u'\u008F',
    u'\u0090', u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014',
    u'\u02DC', u'\u2122', u'\u0161', u'\u203A', u'\u0153', u'\u009D', u'\u017E', u'\u0178',
};

constexpr char kDefaultChar = '?';

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The byte for one BMP character, or kDefaultChar when the code page has none.
char byteFor(char16_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
    for (size_t i = 0; i < kHigh.size(); ++i) {
        if (kHigh[i] == c) return static_cast<char>(0x80 + i);
    }
    return kDefaultChar;
}

}  // namespace

AnsiString toAnsi(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (isHighSurrogate(c) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            // A supplementary character is one character: it becomes one default byte.
            ++i;
            out.push_back(kDefaultChar);
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            out.push_back(kDefaultChar);
        } else {
            out.push_back(byteFor(c));
        }
    }
    return AnsiString(out);
}

UString fromAnsi(const char* bytes, size_t count) {
    UString out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        out.push_back(b >= 0x80 && b <= 0x9F ? kHigh[b - 0x80] : static_cast<char16_t>(b));
    }
    return out;
}

}  // namespace rtl
