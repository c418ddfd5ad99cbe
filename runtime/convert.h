#pragma once
// Text conversions of the exchange variables. None of these depends on the process's C or
// C++ locale: the only regional setting used is the decimal separator in FormatSettings.
#include <cstdint>

#include "runtime/ustring.h"

namespace rtl {

struct FormatSettings {
    char16_t decimalSeparator = u'.';

    // The separator of the LC_NUMERIC locale named by the environment (LC_ALL, LC_NUMERIC,
    // LANG), "." for the C locale or when that locale is not installed.
    static FormatSettings fromEnvironment();
};

// The settings in force: those of the environment, read again when its locale variables
// change.
const FormatSettings& formatSettings();

// Integer text: optional leading spaces, optional sign, then decimal digits within the signed
// 32-bit range or up to eight hex digits after "$", "x", "X", "0x", "0X" (a 32-bit pattern);
// nothing may follow. Refused: EConvertError "''%s'' ist kein gültiger Integer-Wert".
int32_t strToInt(const UString& text);
// The same text for a 16-bit value: the value strToInt reads, when it lies in -32768..32767
// (-$1 and $FFFFFFFF are -1), or hex $8000..$FFFF without a minus, taken as the 16-bit
// pattern ($8000 is -32768, $FFFF is -1). Refused as strToInt refuses, and as well for
// anything else ($10000, $FFFF7FFF, 40000).
int16_t strToSmallint(const UString& text);

// Floating-point text to extended precision (x86 long double). Refused, or beyond the
// extended range: EConvertError "'%s' ist kein gültiger Gleitkommawert".
long double strToFloat(const UString& text, const FormatSettings& fs = formatSettings());
bool tryStrToFloat(const UString& text, long double& value,
                   const FormatSettings& fs = formatSettings());

// Narrowing; beyond the target's range EOverflow, tiny values go to denormal or zero.
float toSingle(long double value);
double toDouble(long double value);
// Widening, for display: exact, except that a signalling not-a-number becomes the quiet one
// of the same sign, so that showing it never traps (it shows as "NAN" either way).
long double widenForDisplay(float value);
long double widenForDisplay(double value);

// The general number form: 15 significant digits, fixed for -3 <= e <= 15, else scientific;
// "INF", "-INF", "NAN", "-NAN" (any not-a-number, signalling ones included).
UString floatToStr(long double value, const FormatSettings& fs = formatSettings());

UString intToStr(int64_t value);

// "True" / "False", whatever the locale.
UString boolToStr(bool value);
// A number first (true when not 0), then "True" / "False" case-insensitively. Refused:
// EConvertError "'%s' ist kein gültiger boolescher Wert".
bool strToBool(const UString& text, const FormatSettings& fs = formatSettings());

}  // namespace rtl
