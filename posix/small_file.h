#pragma once
// Reading a small configuration file whole.
#include <cstddef>
#include <string>

namespace posix {

struct FileText {
    std::string text;
    int error = 0;    // errno of the failed step; 0 on success or for `why` alone
    std::string why;  // empty on success: "cannot be opened: ...", "not a regular file", ...
    bool ok() const { return why.empty(); }
};

// Reads `path`, which must be a regular file of at most `maxBytes`. It is opened without
// blocking, so that a FIFO or a device neither blocks nor floods the reader; a file that
// grows past the limit while it is read is refused too.
FileText readSmallFile(const std::string& path, size_t maxBytes);

}  // namespace posix
