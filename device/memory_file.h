#pragma once
// The memory image kept in a file: loaded once, then every change written through to disk.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace device {

// The file cannot serve as the memory (wrong size, unreadable, in use); never touched then.
class MemoryFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MemoryFile {
public:
    // Opens path, or creates it zero-filled when it does not exist. The file must be exactly
    // size bytes. Holds an exclusive lock, so two simulators never share one file.
    MemoryFile(const std::string& path, std::size_t size);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // The whole image as it is on disk.
    std::vector<uint8_t> load() const;
    // Writes bytes at offset and returns only once they are on stable storage. Throws
    // MemoryFileError on failure.
    void store(std::size_t offset, const uint8_t* bytes, std::size_t count);

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::size_t size_;
    int fd_ = -1;
};

}  // namespace device
