/*
 * Keeps a memory image of fixed size in a file that one process at a time may hold. The
 * constructor opens or creates the file, takes the lock and settles the size; after that load()
 * reads the whole image and store() writes a range and flushes it. They share one descriptor but
 * no file position, since each read and write names its own offset.
 */
#include "memory_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace device {

namespace {

// Call it before anything else that may set errno.
std::string reason() { return std::strerror(errno); }

// "image" gives ".", "/image" gives "/" and "data/image" gives "data".
std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file's name lives in its directory: that has to reach the disk as well.
void syncDirectory(const std::string& path) {
    int dir = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    fsync(dir);
    close(dir);
}

}  // namespace

MemoryFile::MemoryFile(const std::string& path, std::size_t size) : path_(path), size_(size) {
    bool created = false;
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT) {
        // With O_EXCL this succeeds only when this very call made the file, so created can be
        // relied on when fail() decides whether to unlink.
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        created = fd_ >= 0;
    }
    if (fd_ < 0) throw MemoryFileError("cannot open memory file " + path + ": " + reason());

    // The destructor does not run when a constructor throws, so the descriptor is closed here. The
    // message is built before the call, so reason() sees errno before unlink() or close() can
    // change it.
    auto fail = [&](const std::string& message) {
        if (created) unlink(path.c_str());  // only ever a file of our own making
        close(fd_);
        fd_ = -1;
        throw MemoryFileError(message);
    };
    struct stat st {};
    if (fstat(fd_, &st) != 0) fail("cannot examine memory file " + path + ": " + reason());
    if (!S_ISREG(st.st_mode)) fail("memory file " + path + " is not a regular file");
    // LOCK_NB refuses at once rather than waiting for the holder to end. The lock goes when the
    // descriptor is closed.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0)
        fail("memory file " + path + " is in use by another process");
    if (created) {
        // Growing an empty file fills it with zeros, which become the initial image.
        if (ftruncate(fd_, static_cast<off_t>(size)) != 0 || fsync(fd_) != 0)
            fail("cannot create memory file " + path + ": " + reason());
        syncDirectory(path);
    } else if (static_cast<std::size_t>(st.st_size) != size) {
        fail("memory file " + path + " is " + std::to_string(st.st_size) +
             " bytes, expected exactly " + std::to_string(size) +
             " (--size); the file is left as it is");
    }
}

MemoryFile::~MemoryFile() {
    if (fd_ >= 0) close(fd_);
}

std::vector<uint8_t> MemoryFile::load() const {
    std::vector<uint8_t> image(size_);
    std::size_t done = 0;
    // pread may return less than asked, so reading goes on from done. Zero means the file ended
    // before size_.
    while (done < size_) {
        ssize_t n = pread(fd_, image.data() + done, size_ - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw MemoryFileError("cannot read memory file " + path_ + ": " + reason());
        if (n == 0) throw MemoryFileError("memory file " + path_ + " shrank while being read");
        done += static_cast<std::size_t>(n);
    }
    return image;
}

void MemoryFile::store(std::size_t offset, const uint8_t* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = pwrite(fd_, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw MemoryFileError("cannot write memory file " + path_ + ": " + reason());
        done += static_cast<std::size_t>(n);
    }
    // fdatasync is enough: the size was settled on opening, so a store changes only contents.
    while (fdatasync(fd_) != 0) {
        if (errno != EINTR)
            throw MemoryFileError("cannot flush memory file " + path_ + ": " + reason());
    }
}

}  // namespace device
