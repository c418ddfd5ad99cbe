#pragma once
// What the fuzz targets share: a check that stops the run with its condition, and the way a
// fuzzer's bytes become a window text with its regional settings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "runtime/convert.h"
#include "runtime/ustring.h"

// Aborts, so that libFuzzer keeps the input that broke the property.
#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

namespace fuzz {

struct TextInput {
    rtl::FormatSettings settings;
    rtl::UString text;
};

// The first byte chooses: bit 0 the decimal separator ("." or ","), bit 1 how the rest is read
// (one code unit per byte, so that digits are easy to reach, or little-endian code unit pairs,
// so that any UTF-16 content, unpaired surrogates included, is). The seeds start with the
// digits '0' to '3' so that they stay readable.
inline TextInput textInput(const uint8_t* data, std::size_t size) {
    TextInput in;
    if (size == 0) return in;
    const uint8_t mode = data[0];
    in.settings.decimalSeparator = (mode & 1) ? u',' : u'.';
    ++data;
    --size;
    if (mode & 2) {
        for (std::size_t i = 0; i + 1 < size; i += 2)
            in.text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    } else {
        in.text.assign(data, data + size);
    }
    return in;
}

// ASCII letters folded to lower case, everything else as it is.
inline rtl::UString asciiLower(rtl::UString s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

}  // namespace fuzz
