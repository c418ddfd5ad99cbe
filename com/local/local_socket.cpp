/*
 * Builds the path of a class's Unix socket, opens its listening or connecting end, and reads who
 * is at the other end. The path comes from localServerSocket, which checks the runtime directory
 * first; listenOn and connectTo take the path as given and check only its length. Descriptors are
 * held by UniqueFd until they succeed, so failure paths close them, and the caller owns what is
 * returned.
 */
#include "com/local/local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "posix/unique_fd.h"

namespace com {
namespace {

bool fillAddress(const std::string& path, sockaddr_un& addr) {
    // Equality is refused too, since the terminating null needs a byte: with the 108 bytes Linux
    // gives sun_path, 107 characters fit and 108 do not.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool credentials(int fd, ucred& cred) {
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
}

}  // namespace

std::string localServerSocket(const Guid& clsid, std::string& why) {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) {
        why = "XDG_RUNTIME_DIR is not set: the local server has no place for its socket";
        return {};
    }
    struct stat st;
    if (stat(dir, &st) != 0) {
        why = std::string("XDG_RUNTIME_DIR ") + dir + ": " + strerror(errno);
        return {};
    }
    if (!S_ISDIR(st.st_mode)) {
        why = std::string("XDG_RUNTIME_DIR ") + dir + ": not a directory";
        return {};
    }
    // 077 selects the group and other bits: mode 0755 leaves 055 and is refused, 0700 leaves 0 and
    // passes.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        why = std::string("XDG_RUNTIME_DIR ") + dir +
              ": must belong to this user with mode 0700, or others could reach the server";
        return {};
    }
    std::string path = std::string(dir) + "/zorix-com-" + toString(clsid) + ".socket";
    // Built only to test the length, so that a path too long is reported here and not at bind or
    // connect.
    sockaddr_un addr;
    if (!fillAddress(path, addr)) {
        why = path + ": too long for a socket path";
        return {};
    }
    return path;
}

std::string startLockPath(const std::string& socketPath) { return socketPath + ".lock"; }

// Does not remove an existing file: bind fails when the path is already taken, even if nobody
// listens there any more.
int listenOn(const std::string& path, std::string& why) {
    sockaddr_un addr;
    if (!fillAddress(path, addr)) {
        why = path + ": too long for a socket path";
        return -1;
    }
    // Non-blocking, so an accept with no connection waiting returns at once.
    posix::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        why = std::string("socket: ") + strerror(errno);
        return -1;
    }
    // Created closed to everyone, so that no other user can connect even for a moment.
    mode_t old = umask(0177);
    int rc = bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Restored before the result is looked at, so the failure path restores it as well; umask
    // leaves bind's errno alone.
    umask(old);
    if (rc != 0 || listen(fd.get(), 16) != 0) {
        why = path + ": " + strerror(errno);
        return -1;
    }
    return fd.release();
}

int connectTo(const std::string& path) {
    sockaddr_un addr;
    if (!fillAddress(path, addr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    posix::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return -1;
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Closing the descriptor may change errno, so connect's error is kept across it for the
        // caller.
        int err = errno;
        fd.reset();
        errno = err;
        return -1;
    }
    return fd.release();
}

// The kernel recorded these credentials when the connection was made, so they do not follow later
// changes in the peer. uid is written only on success.
bool peerUser(int fd, uid_t& uid) {
    ucred cred;
    if (!credentials(fd, cred)) return false;
    uid = cred.uid;
    return true;
}

bool peerProcess(int fd, pid_t& pid) {
    ucred cred;
    if (!credentials(fd, cred)) return false;
    pid = cred.pid;
    return true;
}

}  // namespace com
