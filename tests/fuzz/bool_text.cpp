// Boolean texts of the BOOL field: a number decides by not being zero, else the two words in
// any case; anything else is refused with a message naming the text. Never a crash.
#include <cstdint>

#include "runtime/errors.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const fuzz::TextInput in = fuzz::textInput(data, size);
    const rtl::UString& text = in.text;

    long double number = 0;
    const bool isNumber = rtl::tryStrToFloat(text, number, in.settings);
    const rtl::UString lower = fuzz::asciiLower(text);
    try {
        const bool value = rtl::strToBool(text, in.settings);
        if (isNumber)
            FUZZ_CHECK(value == (number != 0));
        else
            FUZZ_CHECK(lower == (value ? u"true" : u"false"));
    } catch (const rtl::EConvertError& e) {
        FUZZ_CHECK(!isNumber && lower != u"true" && lower != u"false");
        FUZZ_CHECK(e.message() == u"'" + text + u"' ist kein gültiger boolescher Wert");
    }
    return 0;
}
