#pragma once

namespace fuzz {
// Where the next mapping's registers end: against the guard page after them (true) or start
// against the one before them (false).
extern bool guardAfterRegisters;
}  // namespace fuzz
