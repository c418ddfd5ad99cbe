#pragma once
// A device memory seen from outside the serving loop: a running simulator over Modbus, a
// stopped one's memory file, or the simulator's own memory for its page.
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

// The simulator at host:port, unit `unit`, through the protocol library's client; the writes
// go out as the link sends them (a lone byte of a register by mask write). Throws
// std::runtime_error when it cannot connect.
std::unique_ptr<MemoryAccess> connectModbus(const std::string& host, uint16_t port, int unit);

// A memory file of a stopped simulator, under the same lock a simulator takes; its size is the
// memory's size. Throws std::runtime_error (a running simulator holds the lock, the file is
// missing or of no memory's size).
std::unique_ptr<MemoryAccess> openMemoryFile(const std::string& path);

}  // namespace device
