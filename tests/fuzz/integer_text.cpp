// Integer texts of the INT and DINT fields: never a crash or a stray exception; what is
// accepted prints back to a text that reads as the same integer, both entry points agree, and
// a refusal names the text.
#include <cstdint>

#include "runtime/errors.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Only these can make up an accepted integer text; anything else (a fullwidth digit, a
// control character, a letter beyond the hex digits) must be refused.
bool integerCharacter(char16_t c) {
    return c == u' ' || c == u'+' || c == u'-' || c == u'$' || c == u'x' || c == u'X' ||
           (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const fuzz::TextInput in = fuzz::textInput(data, size);
    const rtl::UString& text = in.text;

    bool accepted = true;
    int32_t value = 0;
    try {
        value = rtl::strToInt(text);
    } catch (const rtl::EConvertError& e) {
        accepted = false;
        FUZZ_CHECK(e.message() == u"''" + text + u"'' ist kein gültiger Integer-Wert");
    }

    // The INT field takes the same texts when their 32-bit value lies within 16 bits, and hex
    // $8000..$FFFF without a minus as the 16-bit pattern.
    bool hex = false, minus = false;
    for (char16_t c : text) {
        hex = hex || c == u'$' || c == u'x' || c == u'X';
        minus = minus || c == u'-';
    }
    const bool fits = (value >= INT16_MIN && value <= INT16_MAX) ||
                      (hex && !minus && uint32_t(value) >= 0x8000u && uint32_t(value) <= 0xFFFFu);
    try {
        const int16_t small = rtl::strToSmallint(text);
        FUZZ_CHECK(accepted && fits && small == int16_t(uint16_t(uint32_t(value))));
    } catch (const rtl::EConvertError& e) {
        FUZZ_CHECK(!accepted || !fits);
        FUZZ_CHECK(e.message() == u"''" + text + u"'' ist kein gültiger Integer-Wert");
    }

    if (!accepted) return 0;
    FUZZ_CHECK(!text.empty() && text.back() != u' ');
    for (char16_t c : text) FUZZ_CHECK(integerCharacter(c));

    // What a Read shows of the value reads back as the same value.
    const rtl::UString printed = rtl::intToStr(value);
    FUZZ_CHECK(rtl::strToInt(printed) == value);
    return 0;
}
