#pragma once
// For the tests that make the memory file's disk fail, through its system-call seam
// (device::Disk): no real filesystem fails on demand.
#include <errno.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "device/core/memory_file.h"

namespace devicetest {

// The system's disk, with failures on request. Each failure happens once.
class FaultyDisk : public device::Disk {
public:
    // The next write that reaches past byte `at` of the file puts in the bytes before it and
    // then finds the disk full, as a filesystem that allocates on write does.
    std::size_t fullAt = SIZE_MAX;
    std::atomic<int> failingFlushes{0};  // the next n flushes report an I/O error
    int failEvery = 0;                   // with n > 0, every n-th flush as well
    int allocateError = 0;
    std::atomic<int> flushes{0};
    std::chrono::microseconds flushTime{0};  // each flush takes at least this long
    std::atomic<bool> holdFlushes{false};    // while set, a flush waits (counted already)

    ssize_t pwrite(int fd, const void* bytes, std::size_t count, off_t offset) override {
        std::size_t end = static_cast<std::size_t>(offset) + count;
        if (fullAt != SIZE_MAX && end > fullAt) {
            if (static_cast<std::size_t>(offset) < fullAt)
                return Disk::pwrite(fd, bytes, fullAt - static_cast<std::size_t>(offset), offset);
            fullAt = SIZE_MAX;
            errno = ENOSPC;
            return -1;
        }
        return Disk::pwrite(fd, bytes, count, offset);
    }
    int fdatasync(int fd) override {
        const int n = ++flushes;
        while (holdFlushes) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (failingFlushes > 0 || (failEvery > 0 && n % failEvery == 0)) {
            if (failingFlushes > 0) --failingFlushes;
            errno = EIO;
            return -1;
        }
        if (flushTime.count() > 0) std::this_thread::sleep_for(flushTime);
        return Disk::fdatasync(fd);
    }
    int allocate(int fd, off_t length) override {
        return allocateError ? allocateError : Disk::allocate(fd, length);
    }
};

}  // namespace devicetest
