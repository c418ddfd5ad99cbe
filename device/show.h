#pragma once
// `zorix-device show`: the six values of a memory as the window's Read shows them, a hex dump
// of any range, and typed writes converted as the window's Write converts them.
#include <cstdio>
#include <string>
#include <vector>

#include "device/core/memory_access.h"
#include "device/options.h"
#include "runtime/ustring.h"

namespace device {

// Runs `show` and returns the exit status: 0, or 1 after a message on err.
int runShow(const ShowOptions& options, std::FILE* out, std::FILE* err);

// A slot's text for a terminal, as UTF-8: control characters as \xNN, a backslash as \\,
// everything else as the window shows it.
std::string terminalText(const rtl::UString& text);

// The six lines of the slots ("NAME    TEXT"); a slot beyond the memory says so.
std::string slotLines(MemoryAccess& memory);

// `bytes` as a dump of 16 bytes a line: offset, hex bytes, the printable ASCII ones.
std::string hexDump(std::size_t offset, const std::vector<uint8_t>& bytes);

}  // namespace device
