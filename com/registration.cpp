#include "com/registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "component/unique_fd.h"

namespace com {
namespace fs = std::filesystem;

namespace {

std::string trim(std::string s) {
    const char* space = " \t\r\n";
    s.erase(0, s.find_first_not_of(space));
    s.erase(s.find_last_not_of(space) + 1);
    return s;
}

// Reads the whole file into `text`. Non-blocking open: a FIFO opens at once instead of
// waiting for a writer, and is then refused as not a regular file.
HResult readSmallRegularFile(const fs::path& file, std::string& text, std::string& why) {
    int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        why = file.string() + (err == ENOENT ? ": class not registered"
                                             : std::string(": cannot be opened: ") + strerror(err));
        return err == ENOENT ? REGDB_E_CLASSNOTREG : REGDB_E_READREGDB;
    }
    const zolink::UniqueFd closer(fd);  // an allocation that throws included
    struct stat st;
    HResult hr = S_OK;
    if (fstat(fd, &st) != 0) {
        why = file.string() + ": cannot be examined: " + strerror(errno);
        hr = REGDB_E_READREGDB;
    } else if (!S_ISREG(st.st_mode)) {
        why = file.string() + ": not a regular file";
        hr = REGDB_E_READREGDB;
    } else if (st.st_size > static_cast<off_t>(kMaxRegistrationBytes)) {
        why = file.string() + ": larger than 64 KiB, not a registration";
        hr = REGDB_E_READREGDB;
    } else {
        // The size may change while it is read: read one byte past the limit to see that.
        text.resize(kMaxRegistrationBytes + 1);
        size_t got = 0;
        while (got < text.size()) {
            ssize_t n = read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = file.string() + ": cannot be read: " + strerror(errno);
                hr = REGDB_E_READREGDB;
                break;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
        if (succeeded(hr) && got > kMaxRegistrationBytes) {
            why = file.string() + ": larger than 64 KiB, not a registration";
            hr = REGDB_E_READREGDB;
        }
    }
    return hr;
}

}  // namespace

HResult readRegistration(const std::string& directory, const Guid& clsid, Registration& out,
                         std::string& why) {
    out = Registration{};
    std::error_code ec;
    // A relative directory means the working directory's; made absolute here, so that every
    // path derived from it is absolute too.
    fs::path dir = fs::absolute(directory, ec);
    if (ec) {
        why = directory + ": cannot be made absolute: " + ec.message();
        return REGDB_E_READREGDB;
    }
    out.file = (dir / (toString(clsid) + ".server")).lexically_normal();
    std::string text;
    if (HResult hr = readSmallRegularFile(out.file, text, why); failed(hr)) return hr;

    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        fs::path* target = key == "InprocServer"       ? &out.inprocServer
                           : key == "LocalServer"      ? &out.localServer
                           : key == "SurrogateLibrary" ? &out.surrogateLibrary
                                                       : nullptr;
        if (!target) continue;
        if (value.empty()) {
            target->clear();
            continue;
        }
        fs::path p = value;
        if (p.is_relative()) p = out.file.parent_path() / p;
        *target = p.lexically_normal();
    }
    return S_OK;
}

}  // namespace com
