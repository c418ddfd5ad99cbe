#include "posix/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "posix/unique_fd.h"

namespace posix {
namespace {

// Taking errno as an argument saves it before the string building here can change it.
FileText failure(const char* step, int error) {
    return {{}, error, std::string(step) + ": " + std::strerror(error)};
}

}  // namespace

FileText readSmallFile(const std::string& path, size_t maxBytes) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return failure("cannot be opened", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failure("cannot be examined", errno);
    if (!S_ISREG(st.st_mode)) return {{}, 0, "not a regular file"};
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) return {{}, 0, tooLarge};
    FileText out;
    // Room for what the file holds and a byte more, which shows a file that grew while it was
    // read; it grows up to one byte past the limit.
    out.text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    while (true) {
        if (got == out.text.size()) {
            if (got > maxBytes) break;
            out.text.resize(std::min(2 * got, maxBytes + 1));
        }
        const ssize_t n = ::read(fd.get(), out.text.data() + got, out.text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure("cannot be read", errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > maxBytes) return {{}, 0, tooLarge};
    out.text.resize(got);
    return out;
}

}  // namespace posix
