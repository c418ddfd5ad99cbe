#pragma once
// A device memory seen from outside the serving loop: the simulator's own memory, for its
// page.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace device {

// The range lies (partly) beyond the memory.
class BeyondMemory : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MemoryAccess {
public:
    virtual ~MemoryAccess() = default;
    // Bytes [offset, offset + count). Throws BeyondMemory, or std::runtime_error saying why.
    virtual std::vector<uint8_t> read(std::size_t offset, std::size_t count) = 0;
    // Throws as read; a failed write may have changed only part of the range when it spans
    // several requests, as a write of the window's link does.
    virtual void write(std::size_t offset, const std::vector<uint8_t>& bytes) = 0;
};

}  // namespace device
