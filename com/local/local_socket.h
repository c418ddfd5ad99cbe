#pragma once
// Where a class's local server listens and how both ends reach each other: a Unix socket in
// the user's runtime directory, which must be the user's own and closed to everyone else.
#include <sys/types.h>

#include <string>

#include "com/base/guid.h"

namespace com {

// The socket of `clsid`'s local server: "$XDG_RUNTIME_DIR/zorix-com-{CLSID}.socket". Empty,
// with the reason in `why`, when the runtime directory is unset, missing, not a directory,
// not owned by this user or open to others, or the path is too long for a socket.
std::string localServerSocket(const Guid& clsid, std::string& why);

// The lock a caller holds while it reaches or starts the server of that socket.
std::string startLockPath(const std::string& socketPath);

// A listening, non-blocking socket at `path` (mode 0600); -1 with the reason.
int listenOn(const std::string& path, std::string& why);

// A connected socket to `path`; -1 with errno set when nothing listens there.
int connectTo(const std::string& path);

// The user the process at the other end of a connected Unix socket runs as.
bool peerUser(int fd, uid_t& uid);
bool peerProcess(int fd, pid_t& pid);

}  // namespace com
