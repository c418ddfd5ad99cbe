#pragma once
// The memory image kept in a file: loaded once, allocated on disk in full, then changed in
// place. Writing and flushing are separate, so one flush can make many writes durable.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "posix/unique_fd.h"

namespace device {

// The file cannot serve as the memory (wrong size, unreadable, in use, no space), or a write
// or flush failed. The message names the file and the reason.
class MemoryFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The system calls that put the image on disk. Tests replace them to make a disk fail at a
// chosen point, which no real filesystem does on demand.
class Disk {
public:
    virtual ~Disk() = default;
    virtual ssize_t pwrite(int fd, const void* bytes, std::size_t count, off_t offset);
    virtual int fdatasync(int fd);
    // posix_fallocate's contract: 0 or an error number, errno untouched.
    virtual int allocate(int fd, off_t length);

    static Disk& system();
};

class MemoryFile {
public:
    // Opens path, or creates it zero-filled when it does not exist. The file must be exactly
    // size bytes. Every block of it is allocated before serving, so a disk without room for
    // it is found now and not at some later write. Holds an exclusive lock, so two
    // simulators never share one file.
    MemoryFile(const std::string& path, std::size_t size, Disk& disk = Disk::system());
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // The whole image as it is in the file.
    std::vector<uint8_t> load() const;
    // Puts bytes at offset into the file; durable only after the next flush(). Throws
    // MemoryFileError; the range may then hold any mix of old and new bytes.
    void write(std::size_t offset, const uint8_t* bytes, std::size_t count);
    // Returns once everything written so far is on stable storage. Throws MemoryFileError;
    // what was written since the last successful flush is then of unknown state on disk.
    void flush();

    // write() and flush() at once, for a single change: returns once the bytes are durable.
    // When they cannot be, the old bytes are put back before MemoryFileError is thrown, so
    // the file never keeps part of a change it refused.
    void store(std::size_t offset, const uint8_t* bytes, std::size_t count);

    const std::string& path() const { return path_; }
    std::size_t size() const { return size_; }

private:
    std::string path_;
    std::size_t size_;
    Disk& disk_;
    posix::UniqueFd fd_;
};

}  // namespace device
