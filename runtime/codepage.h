#pragma once
// The single-byte code page that stands for the system's ANSI code page: Windows-1252.
// The five bytes it leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the control
// characters of the same number, so that every byte survives a round trip.
#include <cstddef>

#include "runtime/ansistring.h"
#include "runtime/ustring.h"

namespace rtl {

// Characters without a mapping (and unpaired surrogates) become '?', one per code point.
AnsiString toAnsi(std::u16string_view text);
UString fromAnsi(const char* bytes, size_t count);

}  // namespace rtl
