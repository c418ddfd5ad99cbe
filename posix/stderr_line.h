#pragma once
// One line to standard error, or to another file that several writers share.
#include <string_view>

namespace posix {

// Writes `line` to `fd` in one write where it can, so that lines of several threads (or, on a
// file opened for appending, several processes) never mix. Never raises SIGPIPE, and never
// fails: a file that does not take the line loses it.
void writeLine(int fd, std::string_view line) noexcept;

// writeLine to standard error: one nobody reads loses the line.
void writeStderr(std::string_view line) noexcept;

}  // namespace posix
