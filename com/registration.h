#pragma once
// One class's registration entry: the "{CLSID}.server" file of a registration directory.
//
// Its lines are "key=value", '#' starts a comment line; spaces around key and value, and a
// CR before a line end, are ignored. Paths are relative to the entry's own directory unless
// absolute; every path handed back is absolute and normalised, so that nothing taken from a
// registration is ever searched for along a library or program path.
//   InprocServer=LIB         the shared library of an in-process server
//   LocalServer=PROGRAM      the program of a local server
//   SurrogateLibrary=LIB     the in-process library a surrogate program (LocalServer) hosts
#include <filesystem>
#include <string>

#include "com/base/guid.h"
#include "com/base/hresult.h"

namespace com {

// The most an entry may hold: it is a few lines, and anything larger is not one.
inline constexpr size_t kMaxRegistrationBytes = 64 * 1024;

struct Registration {
    std::filesystem::path file;
    std::filesystem::path inprocServer;      // empty when the entry names none
    std::filesystem::path localServer;       // empty when the entry names none
    std::filesystem::path surrogateLibrary;  // empty when the entry names none
};

// Reads the entry of `clsid` in `directory`. The entry must be a regular file of at most
// kMaxRegistrationBytes; it is opened so that a FIFO or a device cannot block or flood the
// reader. On failure `why` names the file and the reason: REGDB_E_CLASSNOTREG when there is
// no entry, REGDB_E_READREGDB when it is not a regular file, too large or unreadable.
HResult readRegistration(const std::string& directory, const Guid& clsid, Registration& out,
                         std::string& why);

}  // namespace com
