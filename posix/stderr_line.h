#pragma once
// One line to standard error.
#include <string_view>

namespace posix {

// Writes `line` to standard error in one write where it can, so that lines of several threads
// never mix. Never raises SIGPIPE, and never fails: a standard error nobody reads loses the line.
void writeStderr(std::string_view line) noexcept;

}  // namespace posix
