// The ANSI code page: any UTF-16 text converts with one byte per code point, each byte either
// the character itself or the default '?'; any byte string survives a round trip through the
// window's characters, so fromAnsi(toAnsi(fromAnsi(b))) == fromAnsi(b).
#include <cstdint>
#include <string_view>

#include "runtime/codepage.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool isHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void checkBytes(const uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const rtl::UString text = rtl::fromAnsi(bytes, size);
    FUZZ_CHECK(text.size() == size);
    const rtl::AnsiString back = rtl::toAnsi(text);
    FUZZ_CHECK(back.view() == std::string_view(bytes, size));
    FUZZ_CHECK(back.data()[back.length()] == '\0');
    FUZZ_CHECK(rtl::fromAnsi(back.data(), back.length()) == text);
}

void checkText(const rtl::UString& text) {
    const rtl::AnsiString ansi = rtl::toAnsi(text);
    FUZZ_CHECK(ansi.data()[ansi.length()] == '\0');
    std::size_t at = 0;  // byte in ansi
    for (std::size_t i = 0; i < text.size(); ++i, ++at) {
        FUZZ_CHECK(at < ansi.length());
        const char byte = ansi[at];
        if (isHigh(text[i]) && i + 1 < text.size() && isLow(text[i + 1])) {
            ++i;  // outside the code page as one character
            FUZZ_CHECK(byte == '?');
            continue;
        }
        const rtl::UString shown = rtl::fromAnsi(&byte, 1);
        FUZZ_CHECK(shown[0] == text[i] || byte == '?');
    }
    FUZZ_CHECK(at == ansi.length());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    checkBytes(data, size);
    rtl::UString text;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    checkText(text);
    return 0;
}
