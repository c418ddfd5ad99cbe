// Floating-point texts of the REAL and LREAL fields: never a crash, a stray exception or a
// floating-point trap; an accepted text's value, printed in the general number form and read
// again, prints the same 15 digits; a REAL survives its own text exactly; narrowing either
// gives a finite value of the same sign or reports the overflow.
#include <fenv.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/errors.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool sameBits(long double a, long double b) {
    // Only the ten bytes of the x87 format carry the value; the padding is unspecified.
    return std::memcmp(&a, &b, 10) == 0;
}

// The runtime's narrowing and printing promise to raise no floating-point exception even with
// these traps on, as the window's conversions run with them; a trap is a crash here.
class TrapsOn {
public:
    TrapsOn() {
        feclearexcept(FE_ALL_EXCEPT);
        feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
    }
    ~TrapsOn() {
        fedisableexcept(FE_ALL_EXCEPT);
        feclearexcept(FE_ALL_EXCEPT);
    }
};

// Printed and read again: the same text, so the value agrees to 15 significant digits.
void checkReprints(long double value, const rtl::FormatSettings& fs) {
    rtl::UString printed;
    {
        TrapsOn traps;
        printed = rtl::floatToStr(value, fs);
    }
    long double again = 0;
    FUZZ_CHECK(rtl::tryStrToFloat(printed, again, fs));
    TrapsOn traps;
    FUZZ_CHECK(rtl::floatToStr(again, fs) == printed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const fuzz::TextInput in = fuzz::textInput(data, size);
    const rtl::UString& text = in.text;
    const rtl::FormatSettings& fs = in.settings;

    long double tried = 0;
    const bool accepted = rtl::tryStrToFloat(text, tried, fs);
    long double value = 0;
    try {
        value = rtl::strToFloat(text, fs);
        FUZZ_CHECK(accepted);
        FUZZ_CHECK(sameBits(value, tried));
    } catch (const rtl::EConvertError& e) {
        FUZZ_CHECK(!accepted);
        FUZZ_CHECK(e.message() == u"'" + text + u"' ist kein gültiger Gleitkommawert");
        return 0;
    }
    // Beyond the extended range is refused, and no syntax spells a not-a-number.
    FUZZ_CHECK(std::isfinite(value));

    checkReprints(value, fs);

    // The REAL field: 15 digits are more than a single needs, so its text writes it back
    // unchanged.
    try {
        float single;
        {
            TrapsOn traps;
            single = rtl::toSingle(value);
        }
        FUZZ_CHECK(std::isfinite(single));
        FUZZ_CHECK(std::signbit(single) == std::signbit(value));
        checkReprints(single, fs);
        rtl::UString shown;
        {
            TrapsOn traps;
            shown = rtl::floatToStr(single, fs);
        }
        float written;
        {
            TrapsOn traps;
            written = rtl::toSingle(rtl::strToFloat(shown, fs));
        }
        FUZZ_CHECK(written == single);  // zero is shown as "0", whatever its sign
    } catch (const rtl::EOverflow&) {
        FUZZ_CHECK(std::fabs(value) > FLT_MAX);
    }

    // The LREAL field.
    try {
        double dbl;
        {
            TrapsOn traps;
            dbl = rtl::toDouble(value);
        }
        FUZZ_CHECK(std::isfinite(dbl));
        FUZZ_CHECK(std::signbit(dbl) == std::signbit(value));
        checkReprints(dbl, fs);
    } catch (const rtl::EOverflow&) {
        FUZZ_CHECK(std::fabs(value) > DBL_MAX);
    }
    return 0;
}
