#include "runtime/convert.h"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "runtime/errors.h"

namespace rtl {

namespace {

// ---------------------------------------------------------------------------------------------
// Regional settings

// The locale variables as the environment holds them now, in one pass over it. Setting one
// gives it new text, so the same pointers mean the same values.
std::array<const char*, 3> localeVariables() {
    std::array<const char*, 3> found{};
    for (char** e = environ; e && *e; ++e) {
        const char* entry = *e;
        if (entry[0] != 'L') continue;
        if (std::strncmp(entry, "LC_ALL=", 7) == 0)
            found[0] = entry;
        else if (std::strncmp(entry, "LC_NUMERIC=", 11) == 0)
            found[1] = entry;
        else if (std::strncmp(entry, "LANG=", 5) == 0)
            found[2] = entry;
    }
    return found;
}

// A locale used only for number conversions of the C library, so that nothing depends on
// what the process's locale happens to be.
locale_t cNumericLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

UString fromAscii(std::string_view s) { return UString(s.begin(), s.end()); }

// ---------------------------------------------------------------------------------------------
// Integer text

// How an integer text was written, for the conversions that narrow it.
struct IntegerForm {
    bool hex = false;
    bool negative = false;
    uint32_t digits = 0;  // the hex digits' value, before the sign applies
};

bool parseInt32(const UString& s, int32_t& value, IntegerForm* form = nullptr) {
    const size_t n = s.size();
    size_t i = 0;
    while (i < n && s[i] == u' ') ++i;
    bool negative = false;
    if (i < n && (s[i] == u'+' || s[i] == u'-')) {
        negative = s[i] == u'-';
        ++i;
    }
    if (i >= n) return false;

    bool hex = false;
    if (s[i] == u'$' || s[i] == u'x' || s[i] == u'X') {
        hex = true;
        i += 1;
    } else if (s[i] == u'0' && i + 1 < n && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }

    if (hex) {
        const size_t count = n - i;
        if (count < 1 || count > 8) return false;
        uint32_t digits = 0;
        for (; i < n; ++i) {
            const int d = hexValue(s[i]);
            if (d < 0) return false;
            digits = digits << 4 | static_cast<uint32_t>(d);
        }
        if (form) *form = IntegerForm{true, negative, digits};
        // The sign applies to the 32-bit pattern, so "-$80000000" is the lowest value and
        // "-$FFFFFFFF" is 1.
        value = static_cast<int32_t>(negative ? 0u - digits : digits);
        return true;
    }

    const uint64_t limit = negative ? 2147483648u : 2147483647u;
    uint64_t magnitude = 0;
    if (i >= n) return false;
    for (; i < n; ++i) {
        if (!isDigit(s[i])) return false;
        magnitude = magnitude * 10 + static_cast<uint64_t>(s[i] - u'0');
        if (magnitude > limit) return false;
    }
    value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                     : static_cast<int32_t>(magnitude);
    return true;
}

[[noreturn]] void throwIntError(const UString& text) {
    throw EConvertError(u"''" + text + u"'' ist kein gültiger Integer-Wert");
}

// ---------------------------------------------------------------------------------------------
// Floating-point text

// Checks the syntax and writes the number with '.' as separator for the C library.
bool toCNumber(const UString& s, char16_t separator, std::string& out) {
    const size_t n = s.size();
    size_t i = 0;
    while (i < n && s[i] == u' ') ++i;

    out.clear();
    out.reserve(n + 2);
    if (i < n && (s[i] == u'+' || s[i] == u'-')) out.push_back(static_cast<char>(s[i++]));

    const size_t intStart = i;
    while (i < n && isDigit(s[i])) ++i;
    const size_t intDigits = i - intStart;
    bool separatorSeen = false;
    size_t fracStart = i, fracDigits = 0;
    if (i < n && s[i] == separator) {
        separatorSeen = true;
        fracStart = ++i;
        while (i < n && isDigit(s[i])) ++i;
        fracDigits = i - fracStart;
    }
    if (intDigits == 0 && !separatorSeen) return false;

    if (intDigits == 0) out.push_back('0');
    for (size_t k = intStart; k < intStart + intDigits; ++k) out.push_back(static_cast<char>(s[k]));
    if (fracDigits > 0) {
        out.push_back('.');
        for (size_t k = fracStart; k < fracStart + fracDigits; ++k)
            out.push_back(static_cast<char>(s[k]));
    }

    if (i < n && (s[i] == u'E' || s[i] == u'e')) {
        ++i;
        out.push_back('e');
        if (i < n && (s[i] == u'+' || s[i] == u'-')) out.push_back(static_cast<char>(s[i++]));
        const size_t expStart = i;
        while (i < n && isDigit(s[i])) out.push_back(static_cast<char>(s[i++]));
        if (i == expStart) return false;
    }

    while (i < n && s[i] == u' ') ++i;
    return i == n;
}

// ---------------------------------------------------------------------------------------------
// The x87 extended format, read from its bits so that classifying a value never raises a
// floating-point exception (a signalling not-a-number must not trap here).

struct Extended {
    uint64_t mantissa;  // with the explicit integer bit
    int biasedExponent;
    bool negative;
};

Extended decompose(long double value) {
    static_assert(std::numeric_limits<long double>::digits == 64, "x87 extended precision");
    unsigned char bytes[sizeof(long double)];
    std::memcpy(bytes, &value, sizeof bytes);
    Extended x;
    std::memcpy(&x.mantissa, bytes, 8);
    uint16_t top;
    std::memcpy(&top, bytes + 8, 2);
    x.biasedExponent = top & 0x7FFF;
    x.negative = (top & 0x8000) != 0;
    return x;
}

constexpr uint64_t kIntegerBit = uint64_t{1} << 63;

enum class Kind { Zero, Finite, Infinite, NotANumber };

Kind classify(const Extended& x) {
    if (x.biasedExponent == 0x7FFF) {
        return x.mantissa == kIntegerBit ? Kind::Infinite : Kind::NotANumber;
    }
    if (x.biasedExponent == 0) return x.mantissa == 0 ? Kind::Zero : Kind::Finite;
    // An unnormal (exponent set, integer bit clear) is an invalid operand to the FPU.
    return (x.mantissa & kIntegerBit) ? Kind::Finite : Kind::NotANumber;
}

// `firstOverflow` is the smallest magnitude that rounds to infinity in T: halfway between T's
// largest value and the next power of two. The cast only ever sees values below it, so it
// raises no floating-point exception even with the overflow trap switched on.
template <class T>
T narrow(long double value, long double firstOverflow) {
    const Extended x = decompose(value);
    const Kind kind = classify(x);
    if (kind == Kind::NotANumber) {
        return x.negative ? -std::numeric_limits<T>::quiet_NaN()
                          : std::numeric_limits<T>::quiet_NaN();
    }
    if (kind == Kind::Finite && std::fabs(value) >= firstOverflow) throw EOverflow();
    return static_cast<T>(value);
}

// Whether the finite, nonzero value x equals d * 10^j exactly (d > 0).
bool equalsDecimal(const Extended& x, uint64_t d, int j) {
    const int k = (x.biasedExponent == 0 ? 1 : x.biasedExponent) - 16383 - 63;
    const int a = __builtin_ctzll(x.mantissa);
    const uint64_t mOdd = x.mantissa >> a;
    const int b = __builtin_ctzll(d);
    const uint64_t dOdd = d >> b;
    // mOdd * 2^(a+k) == dOdd * 5^j * 2^(b+j): the odd parts and the powers of two must agree.
    if (j >= 0) {
        if (j > 27) return false;  // 5^j alone would exceed the 64-bit mantissa
        unsigned __int128 rhs = dOdd;
        for (int t = 0; t < j; ++t) rhs *= 5;
        return rhs == mOdd && a + k == b + j;
    }
    const int m = -j;
    if (m > 23) return false;  // 5^m alone would exceed the 16 digits of d
    unsigned __int128 lhs = mOdd;
    for (int t = 0; t < m; ++t) lhs *= 5;
    return lhs == dOdd && a + k + m == b;
}

// The magnitude rounded to 15 significant digits, ties away from zero: the digits without
// trailing zeros, and e with value = 0.d1d2... * 10^e.
void roundTo15(long double magnitude, const Extended& x, std::string& digits, int& e) {
    // Scientific output is exact and rounds ties to even; only an exact tie needs fixing.
    char buf[64];
    auto r16 = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, 15);
    const std::string s16(buf, r16.ptr);  // "d.ddddddddddddddde+XX"
    const int exp16 = std::atoi(s16.c_str() + 18);
    std::string d16 = s16.substr(0, 1) + s16.substr(2, 15);

    bool tie = false;
    if (d16[15] == '5') {
        tie = equalsDecimal(x, std::stoull(d16), exp16 - 15);
    }
    int exp10;
    if (tie) {
        uint64_t first15 = std::stoull(d16.substr(0, 15)) + 1;
        exp10 = exp16;
        if (first15 == 1000000000000000ull) {
            first15 = 100000000000000ull;
            ++exp10;
        }
        digits = std::to_string(first15);
    } else {
        auto r15 =
            std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, 14);
        const std::string s15(buf, r15.ptr);  // "d.dddddddddddddde+XX"
        exp10 = std::atoi(s15.c_str() + 17);
        digits = s15.substr(0, 1) + s15.substr(2, 14);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    e = exp10 + 1;
}

[[noreturn]] void throwFloatError(const UString& text) {
    throw EConvertError(u"'" + text + u"' ist kein gültiger Gleitkommawert");
}

bool equalsAsciiNoCase(const UString& text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != static_cast<char16_t>(word[i])) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

FormatSettings FormatSettings::fromEnvironment() {
    FormatSettings fs;
    const locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr)) return fs;
    const char* radix = nl_langinfo_l(RADIXCHAR, loc);
    if (radix != nullptr) {
        const std::string_view bytes(radix);
        const UString decoded = fromUtf8(bytes);
        // One BMP character, and really that one: a malformed sequence decodes to U+FFFD
        // and would not encode back to the same bytes.
        if (decoded.size() == 1 && (decoded[0] < 0xD800 || decoded[0] > 0xDFFF) &&
            toUtf8(decoded) == bytes) {
            fs.decimalSeparator = decoded[0];
        }
    }
    freelocale(loc);
    return fs;
}

const FormatSettings& formatSettings() {
    // Each thread keeps its own, read again only when the locale variables change.
    thread_local std::optional<std::array<const char*, 3>> seen;
    thread_local FormatSettings settings;
    if (const auto now = localeVariables(); !seen || now != *seen) {
        settings = FormatSettings::fromEnvironment();
        seen = now;
    }
    return settings;
}

int32_t strToInt(const UString& text) {
    int32_t value;
    if (!parseInt32(text, value)) throwIntError(text);
    return value;
}

int16_t strToSmallint(const UString& text) {
    int32_t value;
    IntegerForm form;
    if (!parseInt32(text, value, &form)) throwIntError(text);
    // Hexadecimal $8000..$FFFF without a minus is the 16-bit pattern of a negative value.
    if (form.hex && !form.negative && form.digits >= 0x8000u && form.digits <= 0xFFFFu)
        return static_cast<int16_t>(static_cast<uint16_t>(form.digits));
    if (value < -32768 || value > 32767) throwIntError(text);
    return static_cast<int16_t>(value);
}

bool tryStrToFloat(const UString& text, long double& value, const FormatSettings& fs) {
    std::string number;
    if (!toCNumber(text, fs.decimalSeparator, number)) return false;
    char* end = nullptr;
    const long double v = strtold_l(number.c_str(), &end, cNumericLocale());
    if (end != number.c_str() + number.size()) return false;
    if (classify(decompose(v)) == Kind::Infinite) return false;
    value = v;
    return true;
}

long double strToFloat(const UString& text, const FormatSettings& fs) {
    long double value;
    if (!tryStrToFloat(text, value, fs)) throwFloatError(text);
    return value;
}

float toSingle(long double value) { return narrow<float>(value, 0x1.ffffffp127L); }

double toDouble(long double value) { return narrow<double>(value, 0x1.fffffffffffff8p1023L); }

UString floatToStr(long double value, const FormatSettings& fs) {
    const Extended x = decompose(value);
    switch (classify(x)) {
    case Kind::Zero: return u"0";
    case Kind::Infinite: return x.negative ? u"-INF" : u"INF";
    case Kind::NotANumber: return x.negative ? u"-NAN" : u"NAN";
    case Kind::Finite: break;
    }

    std::string digits;
    int e;
    roundTo15(std::fabs(value), x, digits, e);
    const int count = static_cast<int>(digits.size());

    UString out;
    if (x.negative) out.push_back(u'-');
    if (e >= -3 && e <= 15) {
        if (e <= 0) {
            out += u'0';
            out += fs.decimalSeparator;
            out.append(static_cast<size_t>(-e), u'0');
            out += fromAscii(digits);
        } else if (count <= e) {
            out += fromAscii(digits);
            out.append(static_cast<size_t>(e - count), u'0');
        } else {
            out += fromAscii(std::string_view(digits).substr(0, e));
            out += fs.decimalSeparator;
            out += fromAscii(std::string_view(digits).substr(e));
        }
    } else {
        out += static_cast<char16_t>(digits[0]);
        if (count > 1) {
            out += fs.decimalSeparator;
            out += fromAscii(std::string_view(digits).substr(1));
        }
        out += u'E';
        out += fromAscii(std::to_string(e - 1));
    }
    return out;
}

UString intToStr(int64_t value) { return fromAscii(std::to_string(value)); }

UString boolToStr(bool value) { return value ? u"True" : u"False"; }

bool strToBool(const UString& text, const FormatSettings& fs) {
    long double number;
    if (tryStrToFloat(text, number, fs)) return number != 0;
    if (equalsAsciiNoCase(text, "true")) return true;
    if (equalsAsciiNoCase(text, "false")) return false;
    throw EConvertError(u"'" + text + u"' ist kein gültiger boolescher Wert");
}

}  // namespace rtl
