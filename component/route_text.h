#pragma once
// Pieces of route text: numbers as the routes file writes them and text quoted for a reason.
#include <optional>
#include <string>
#include <string_view>

namespace component {

// A decimal number of digits only (no sign, no blanks), within [low, high].
std::optional<long> decimal(std::string_view s, long low, long high);

// s in double quotes for a diagnostic: control characters as \xNN, cut after 40 characters.
std::string quoted(std::string_view s);

}  // namespace component
