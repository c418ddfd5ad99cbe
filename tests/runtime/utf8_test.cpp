/*
 * Checks the conversions between UTF-8 bytes and UTF-16 text in both directions, and the error
 * text built on them. A table drives decoding of good and malformed bytes, and separate tests
 * cover encoding of unpaired surrogates. A sweep then sends each valid code point through toUtf8
 * and back through fromUtf8, so the two must agree with each other as well as with the fixed
 * examples.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/errors.h"
#include "runtime/ustring.h"

namespace {

using rtl::UString;

struct Utf8Case {
    std::string utf8;
    UString text;
};
void PrintTo(const Utf8Case& c, std::ostream* os) {
    *os << "bytes";
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
    // signed: 0xC3 prints as c3, not ffffffc3.
    for (unsigned char b : c.utf8) *os << ' ' << std::hex << static_cast<unsigned>(b);
}

class FromUtf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(FromUtf8, DecodesOrReplacesEachBadByte) {
    EXPECT_EQ(rtl::fromUtf8(GetParam().utf8), GetParam().text);
}

// Literals are split where a hex digit follows an escape, since \x would swallow it. The row with
// an embedded zero passes its length, or it would end at "a".
INSTANTIATE_TEST_SUITE_P(
    Bytes, FromUtf8,
    testing::Values(Utf8Case{"", u""}, Utf8Case{"abc", u"abc"},
                    Utf8Case{std::string("a\0b", 3), UString(u"a\0b", 3)},
                    Utf8Case{"\xC3\xA4\xE2\x82\xAC", u"\u00E4\u20AC"},
                    Utf8Case{"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
                    Utf8Case{"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
                    Utf8Case{"a\xFF"
                             "b",
                             u"a\uFFFDb"},
                    Utf8Case{"\x80", u"\uFFFD"},  // continuation without a lead
                    Utf8Case{"\xC3", u"\uFFFD"},  // cut off at the end
                    Utf8Case{"\xC3"
                             "a",
                             u"\uFFFDa"},
                    Utf8Case{"\xC0\x80", u"\uFFFD\uFFFD"},            // overlong zero
                    Utf8Case{"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
                    Utf8Case{"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}));  // above U+10FFFF

TEST(ToUtf8, UnpairedSurrogatesBecomeTheReplacementCharacter) {
    EXPECT_EQ(rtl::toUtf8(u"\u00E4\u20AC\U0001F600"), "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(rtl::toUtf8(UString{u'\xD800', u'a'}),
              "\xEF\xBF\xBD"
              "a");
    EXPECT_EQ(rtl::toUtf8(UString(1, u'\xD800')), "\xEF\xBF\xBD");
    // Two halves in the wrong order form no pair, so each is replaced by itself.
    EXPECT_EQ(rtl::toUtf8(UString{u'\xDC00', u'\xD800'}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8RoundTrip, EveryCodePointComesBack) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates come back as U+FFFD, so they cannot round-trip.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        UString text;
        if (c < 0x10000) {
            text.push_back(static_cast<char16_t>(c));
        } else {
            // U+1F600 leaves 0xF600: the upper bits 0x3D give 0xD83D, the low ten 0x200 give
            // 0xDE00.
            text.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
        const std::string utf8 = rtl::toUtf8(text);
        // Pins the shortest form, which the round trip alone would not prove.
        ASSERT_EQ(utf8.size(), c < 0x80      ? 1u
                               : c < 0x800   ? 2u
                               : c < 0x10000 ? 3u
                                             : 4u)
            << "U+" << std::hex << static_cast<unsigned>(c);
        ASSERT_EQ(rtl::fromUtf8(utf8), text) << "U+" << std::hex << static_cast<unsigned>(c);
    }
}

// what() is the message in UTF-8, for anything that reports an error as bytes.
TEST(ErrorText, WhatIsTheMessageInUtf8) {
    EXPECT_STREQ(rtl::EOverflow().what(),
                 "Gleitkomma\xC3\xBC"
                 "berlauf");
    EXPECT_STREQ(rtl::EConvertError(UString{u'x', u'\xDC00'}).what(), "x\xEF\xBF\xBD");
}

}  // namespace
