#pragma once
// What the page shows, as the JSON its script reads: the six slots through the window's text
// forms and the first bytes of memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace device {

// The bytes of memory the page shows in its grid: every slot lies within them.
inline constexpr std::size_t kPageBytes = 512;

// A JSON string literal for UTF-8 text: quotes, backslash, the control characters below 0x20
// and the characters that could end a script or markup context (<, >, &) escaped; bytes that
// are not UTF-8 become U+FFFD.
std::string jsonString(std::string_view utf8);

// {"version":N,"size":S,"pages":P,"slots":[{"name":..,"label":..,"offset":..,"length":..,
// "text":..}],"bytes":"hex"}: `memory` holds the first min(size, kPageBytes) bytes; a slot
// beyond them has "text":null; P is how many pages are kept live.
std::string pageStateJson(uint64_t version, std::size_t size, int pages,
                          const std::vector<uint8_t>& memory);

}  // namespace device
