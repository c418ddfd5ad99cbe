#pragma once
#include <cstddef>
#include <cstdint>

namespace fuzz {
// Where the next mapping's registers end: against the guard page after them (true) or start
// against the one before them (false).
extern bool guardAfterRegisters;

// The registers of the mapping made last, so that a harness can compare whole memories at
// once instead of register by register.
struct Registers {
    const uint16_t* data = nullptr;
    std::size_t count = 0;
};
Registers lastMappingRegisters();
}  // namespace fuzz
