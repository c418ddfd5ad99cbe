/*
 * Checks the conversion between Windows-1252 bytes and UTF-16 in both directions. Decoding is
 * compared byte by byte with the C library's table, and the whole set is then encoded back.
 * Encoding is run over every BMP character outside the surrogates, and a table adds pairs, lone
 * surrogates and embedded zeros. Bytes without a definition stand for the control character of the
 * same value, which is what lets all 256 bytes survive a round trip.
 */
#include <gtest/gtest.h>

#include <iconv.h>

#include <string>

#include "runtime/codepage.h"

namespace {

using rtl::AnsiString;
using rtl::UString;

// The bytes go back through the parameter so that the caller can compare them after the round
// trip. The length is passed explicitly because the first byte is zero.
UString allBytesDecoded(std::string& bytes) {
    bytes.clear();
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    return rtl::fromAnsi(bytes.data(), bytes.size());
}

// The C library's own Windows-1252 table is the reference for the defined bytes.
char16_t systemCp1252(unsigned char byte, bool& defined) {
    // Naming the byte order keeps iconv from putting a byte order mark in front of the character.
    iconv_t cd = iconv_open("UTF-16LE", "WINDOWS-1252");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    char in = static_cast<char>(byte);
    unsigned char out[4] = {};
    char* inp = &in;
    char* outp = reinterpret_cast<char*>(out);
    size_t inLeft = 1, outLeft = sizeof out;
    // A byte counts as defined if iconv reports no error and writes exactly one UTF-16 unit,
    // leaving 2 of the 4 output bytes.
    defined = iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1) && outLeft == 2;
    iconv_close(cd);
    // The low byte comes first: 0x80 yields AC 20, which joins to 0x20AC.
    return static_cast<char16_t>(out[0] | out[1] << 8);
}

TEST(CodePage, EveryByteDecodesLikeWindows1252AndSurvivesTheRoundTrip) {
    std::string bytes;
    const UString text = allBytesDecoded(bytes);
    ASSERT_EQ(text.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        bool defined = false;
        const char16_t expected = systemCp1252(static_cast<unsigned char>(b), defined);
        if (defined) {
            EXPECT_EQ(text[b], expected) << "byte " << b;
        } else {
            EXPECT_EQ(text[b], static_cast<char16_t>(b)) << "undefined byte " << b;
        }
    }
    EXPECT_EQ(text[0x80], u'\u20AC');
    // The loop above takes the undefined bytes from iconv; this names the five, whatever the
    // library says about them.
    for (int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) EXPECT_EQ(text[b], static_cast<char16_t>(b));
    EXPECT_EQ(rtl::toAnsi(text).view(), bytes);
}

// Over the whole BMP exactly 256 characters have a byte, each a different one.
TEST(CodePage, OnlyTheMappedCharactersGetTheirOwnByte) {
    int mapped = 0;
    // The counter is wider than 16 bits because a char16_t would wrap after 0xFFFF and the loop
    // would not end.
    for (char32_t c = 0; c <= 0xFFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const char16_t ch = static_cast<char16_t>(c);
        const AnsiString a = rtl::toAnsi(std::u16string_view(&ch, 1));
        ASSERT_EQ(a.length(), 1u);
        // '?' is also the answer for an unmapped character, so the real question mark has to be
        // let through to be counted.
        if (a[0] == '?' && ch != u'?') continue;
        ++mapped;
        EXPECT_EQ(rtl::fromAnsi(a.data(), 1), UString(1, ch))
            << "U+" << std::hex << static_cast<unsigned>(c);
    }
    // Each counted character decodes back to itself, so no two share a byte, and 256 of them use
    // up all the bytes.
    EXPECT_EQ(mapped, 256);
}

struct Encode {
    UString text;
    std::string bytes;
};
void PrintTo(const Encode& c, std::ostream* os) {
    *os << "bytes";
    // Going through unsigned char keeps 0x80 from being sign-extended and printed as ffffff80.
    for (unsigned char b : c.bytes) *os << ' ' << std::hex << static_cast<unsigned>(b);
}

class ToAnsi : public testing::TestWithParam<Encode> {};

TEST_P(ToAnsi, OneDefaultCharacterPerUnmappedCodePoint) {
    const AnsiString a = rtl::toAnsi(GetParam().text);
    EXPECT_EQ(a.view(), GetParam().bytes);
    EXPECT_EQ(a.data()[a.length()], '\0');
}

// Replacement works per code point, not per UTF-16 unit. In D800 D800 DC00 the first unit is alone
// and gives one '?', and the other two form a pair and give the second.
INSTANTIATE_TEST_SUITE_P(
    Texts, ToAnsi,
    testing::Values(
        Encode{u"", ""}, Encode{u"abc", "abc"}, Encode{u"\u20AC \u00FF\u00E4", "\x80 \xFF\xE4"},
        Encode{UString(u"a\0b", 3), std::string("a\0b", 3)}, Encode{u"\u0100", "?"},  // no mapping
        Encode{u"\u4E2D\u6587", "??"},                                                // CJK
        Encode{u"x\U0001F600y", "x?y"},  // surrogate pair: one '?'
        Encode{u"\U0001F600\U0001F600", "??"},
        Encode{UString(1, u'\xD800'), "?"},          // lone high surrogate
        Encode{UString(1, u'\xDC00') + u"a", "?a"},  // lone low surrogate
        Encode{UString{u'\xD800', u'\xD800', u'\xDC00'}, "??"},
        Encode{UString{u'\xDC00', u'\xD800'}, "??"},
        Encode{u"\u0080\u009F", "??"},  // C1 controls without a byte
        Encode{u"\u0081\u008D\u008F\u0090\u009D", "\x81\x8D\x8F\x90\x9D"}, Encode{u"\uFFFD", "?"}));

TEST(CodePage, FromAnsiKeepsZeroBytesAndLength) {
    const char bytes[] = {'a', '\0', '\x80', '\0'};
    EXPECT_EQ(rtl::fromAnsi(bytes, 4), UString(u"a\0\u20AC\0", 4));
    EXPECT_EQ(rtl::fromAnsi(bytes, 0), u"");
}

}  // namespace
