// A stopped simulator's memory file, opened the way the simulator opens it (same lock), so a
// running simulator's file is refused rather than changed behind its back.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "device/core/memory_access.h"
#include "device/core/memory_file.h"
#include "modbus/byte_image.h"

namespace device {
namespace {

// Also the most that a read ever loads, since openMemoryFile() refuses larger files.
constexpr std::size_t kMaxSize = modbus::kImageBytes;

// Works on the file with no device in between. The lock belongs to file_, so it is held as long as
// this object lives and no simulator can start on the file meanwhile.
class FileAccess final : public MemoryAccess {
public:
    FileAccess(const std::string& path, std::size_t size) : file_(path, size), size_(size) {}

    std::vector<uint8_t> read(std::size_t offset, std::size_t count) override {
        check(offset, count);
        std::vector<uint8_t> image = file_.load();
        return std::vector<uint8_t>(image.begin() + static_cast<long>(offset),
                                    image.begin() + static_cast<long>(offset + count));
    }

    void write(std::size_t offset, const std::vector<uint8_t>& bytes) override {
        check(offset, bytes.size());
        // Returns once the bytes are durable. A MemoryFileError from here reaches the caller
        // unchanged; only errors of opening are reworded.
        file_.store(offset, bytes.data(), bytes.size());
    }

private:
    void check(std::size_t offset, std::size_t count) const {
        // Subtracting avoids offset + count, which could wrap around, and the first test keeps
        // size_ - offset from going below zero. With a size of 100, offset 90 and count 10 pass,
        // while count 11 is refused.
        if (offset > size_ || count > size_ - offset)
            throw BeyondMemory("bytes " + std::to_string(offset) + " to " +
                               std::to_string(offset + count - 1) + " lie beyond the memory of " +
                               file_.path() + " (" + std::to_string(size_) + " bytes)");
    }

    MemoryFile file_;
    std::size_t size_;
};

}  // namespace

std::unique_ptr<MemoryAccess> openMemoryFile(const std::string& path) {
    // Looking must not create a file: only an existing one is a stopped simulator's memory.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot open memory file " + path + ": " + std::strerror(errno));
    const auto size = static_cast<std::size_t>(st.st_size);
    // The type is judged before the size, because st_size says how much can be read only for a
    // regular file.
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("memory file " + path + " is not a regular file");
    // Registers are two bytes each, hence an even size.
    if (size < 2 || size > kMaxSize || size % 2 != 0)
        throw std::runtime_error("memory file " + path + " is " + std::to_string(size) +
                                 " bytes, not the size of a memory (even, 2 to 131072)");
    try {
        return std::make_unique<FileAccess>(path, size);
    } catch (const MemoryFileError& e) {
        std::string message = e.what();
        // The hint hangs on the words "in use" in the message of MemoryFile: rewording that
        // message would silently drop it.
        if (message.find("in use") != std::string::npos)
            message += " (a running simulator: ask it with --connect)";
        throw std::runtime_error(message);
    }
}

}  // namespace device
