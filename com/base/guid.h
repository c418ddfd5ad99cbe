#pragma once
// 128-bit interface and class identifiers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace com {

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    friend bool operator==(const Guid&, const Guid&) = default;
};

// Parses the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional,
// hex digits in either case). Anything else gives nothing.
std::optional<Guid> parseGuid(std::string_view text);

// The registry form, upper-case hex, with braces.
std::string toString(const Guid& guid);

}  // namespace com
