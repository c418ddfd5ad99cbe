/*
 * Keeps a memory image of fixed size in a regular file, held under an exclusive lock for as long
 * as its descriptor is open. The constructor opens or creates the file, checks it and reserves its
 * blocks; load() then reads the whole image, and bytes passed to write() are durable only once a
 * later flush() has returned. Failures come out as MemoryFileError. Nothing here locks between
 * threads, so callers must not let writes and flushes of one change interleave with another's.
 */
#include "device/core/memory_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace device {

namespace {

// The default argument is evaluated at each call, so call this before anything else can change
// errno.
std::string reason(int error = errno) { return std::strerror(error); }

// "a/b.bin" gives "a", "/b.bin" gives "/" and a bare "b.bin" gives ".".
std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file's name lives in its directory: that has to reach the disk as well.
void syncDirectory(const std::string& path) {
    posix::UniqueFd dir(open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) fsync(dir.get());
}

}  // namespace

ssize_t Disk::pwrite(int fd, const void* bytes, std::size_t count, off_t offset) {
    return ::pwrite(fd, bytes, count, offset);
}
int Disk::fdatasync(int fd) { return ::fdatasync(fd); }
// posix_fallocate returns its error number instead of setting errno, which is why the constructor
// hands the result to reason().
int Disk::allocate(int fd, off_t length) { return ::posix_fallocate(fd, 0, length); }

Disk& Disk::system() {
    static Disk disk;
    return disk;
}

MemoryFile::MemoryFile(const std::string& path, std::size_t size, Disk& disk)
    : path_(path), size_(size), disk_(disk) {
    // Owned here until the file is fit to serve, so every way out of this constructor closes
    // it; a file of our own making is removed again unless it came through.
    bool created = false;
    posix::UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
        // O_EXCL makes this fail if another process created the file since the first open, so
        // created is true only for a file made here, the only kind that may be unlinked.
        fd.reset(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        created = static_cast<bool>(fd);
    }
    if (!fd) throw MemoryFileError("cannot open memory file " + path + ": " + reason());
    // Declared after fd and so destroyed before it: on a throw the name is removed while the
    // descriptor, and any lock on it, is still held.
    struct Unmade {
        const std::string& path;
        bool armed;
        ~Unmade() {
            if (armed) unlink(path.c_str());
        }
    } unmade{path, created};

    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        throw MemoryFileError("cannot examine memory file " + path + ": " + reason());
    if (!S_ISREG(st.st_mode))
        throw MemoryFileError("memory file " + path + " is not a regular file");
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        throw MemoryFileError("memory file " + path + " is in use by another process");
    // A file just created is still empty; the allocation below gives it its size.
    if (!created && static_cast<std::size_t>(st.st_size) != size) {
        throw MemoryFileError("memory file " + path + " is " + std::to_string(st.st_size) +
                              " bytes, expected exactly " + std::to_string(size) +
                              " (--size); the file is left as it is");
    }
    // Blocks for the whole image, also under a file an earlier version left sparse: an
    // overwrite in place then needs no new space, so a full disk cannot refuse half of a
    // write later. Allocation keeps the bytes already there and reads as zeros elsewhere.
    if (int error = disk_.allocate(fd.get(), static_cast<off_t>(size)); error != 0) {
        throw MemoryFileError("cannot allocate " + std::to_string(size) +
                              " bytes for memory file " + path + ": " + reason(error) +
                              (created ? "" : "; the file is left as it is"));
    }
    if (created) {
        while (disk_.fdatasync(fd.get()) != 0)
            if (errno != EINTR)
                throw MemoryFileError("cannot create memory file " + path + ": " + reason());
        syncDirectory(path);
    }
    unmade.armed = false;
    fd_ = std::move(fd);
}

// pread may return less than asked: with 10 bytes wanted and 6 read, the next turn asks for 4 at
// offset 6.
std::vector<uint8_t> MemoryFile::load() const {
    std::vector<uint8_t> image(size_);
    std::size_t done = 0;
    while (done < size_) {
        ssize_t n = pread(fd_.get(), image.data() + done, size_ - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw MemoryFileError("cannot read memory file " + path_ + ": " + reason());
        if (n == 0) throw MemoryFileError("memory file " + path_ + " shrank while being read");
        done += static_cast<std::size_t>(n);
    }
    return image;
}

// A throw can leave the first done bytes changed, so the caller has to restore the range. The
// range must lie within the image: writing past the end would grow the file, and the next start
// would reject its size.
void MemoryFile::write(std::size_t offset, const uint8_t* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t n =
            disk_.pwrite(fd_.get(), bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw MemoryFileError("cannot write memory file " + path_ + ": " + reason());
        if (n == 0) throw MemoryFileError("cannot write memory file " + path_ + ": no progress");
        done += static_cast<std::size_t>(n);
    }
}

void MemoryFile::flush() {
    while (disk_.fdatasync(fd_.get()) != 0) {
        if (errno != EINTR)
            throw MemoryFileError("cannot flush memory file " + path_ + ": " + reason());
    }
}

// The old image is read before anything changes, so a failure there leaves the file untouched.
void MemoryFile::store(std::size_t offset, const uint8_t* bytes, std::size_t count) {
    std::vector<uint8_t> image = load();
    try {
        write(offset, bytes, count);
        flush();
    } catch (const MemoryFileError& e) {
        try {
            // The whole range is rewritten, since a failed write or flush doesn't tell which bytes
            // reached the disk.
            write(offset, image.data() + offset, count);
            flush();
        } catch (const MemoryFileError& again) {
            throw MemoryFileError(std::string(e.what()) +
                                  "; putting the old bytes back failed as well (" + again.what() +
                                  "): the file may hold part of the change");
        }
        // The old bytes are back and flushed; the caller still gets the first error.
        throw;
    }
}

}  // namespace device
