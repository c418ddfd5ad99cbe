/*
 * Finds and parses the registration entry of one class. readRegistration builds an absolute file
 * name from the directory and the class id, readEntry fetches the text and turns read errors into
 * results, and the loop then sorts the key=value lines into the paths of `out`. `out` is emptied
 * first, so nothing from an earlier use survives a failure.
 */
#include "com/registration.h"

#include <cerrno>
#include <sstream>

#include "posix/small_file.h"

namespace com {
namespace fs = std::filesystem;

namespace {

std::string trim(std::string s) {
    const char* space = " \t\r\n";
    s.erase(0, s.find_first_not_of(space));
    // For a string of nothing but spaces the erase above has emptied it; here npos + 1 wraps to 0,
    // and erasing from 0 is still valid.
    s.erase(s.find_last_not_of(space) + 1);
    return s;
}

// Reads the entry's text; a missing file is a class not registered.
HResult readEntry(const fs::path& file, std::string& text, std::string& why) {
    posix::FileText read = posix::readSmallFile(file.string(), kMaxRegistrationBytes);
    if (read.ok()) {
        text = std::move(read.text);
        return S_OK;
    }
    if (read.error == ENOENT) {
        why = file.string() + ": class not registered";
        return REGDB_E_CLASSNOTREG;
    }
    why = file.string() + ": " + read.why;
    return REGDB_E_READREGDB;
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
    if (HResult hr = readEntry(out.file, text, why); failed(hr)) return hr;

    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        // The first '=' splits the line, so a path may hold more of them.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        fs::path* target = key == "InprocServer"       ? &out.inprocServer
                           : key == "LocalServer"      ? &out.localServer
                           : key == "SurrogateLibrary" ? &out.surrogateLibrary
                                                       : nullptr;
        if (!target) continue;
        // The last line for a key wins, and an empty value takes back an earlier one.
        if (value.empty()) {
            target->clear();
            continue;
        }
        fs::path p = value;
        // In /etc/reg, the value ../bin/srv becomes /etc/bin/srv.
        if (p.is_relative()) p = out.file.parent_path() / p;
        *target = p.lexically_normal();
    }
    return S_OK;
}

}  // namespace com
