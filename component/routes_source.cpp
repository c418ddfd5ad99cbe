#include "component/routes_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "component/unique_fd.h"

namespace zolink {

RoutesLocation locateRoutes(const char* zorixRoutes, const char* xdgConfigHome, const char* home) {
    RoutesLocation loc;
    if (zorixRoutes) {
        loc.required = true;
        if (!*zorixRoutes)
            loc.error = "ZORIX_ROUTES is set but empty";
        else
            loc.path = zorixRoutes;
        return loc;
    }
    // A relative $XDG_CONFIG_HOME is to be ignored, as the base directory rules say.
    if (xdgConfigHome && xdgConfigHome[0] == '/') {
        loc.path = std::string(xdgConfigHome) + "/zorix/routes";
        return loc;
    }
    if (home && *home) loc.path = std::string(home) + "/.config/zorix/routes";
    return loc;
}

namespace {

RouteTable fileError(const std::string& file, std::string reason) {
    RouteTable t;
    t.file = file;
    t.errors.push_back({file, 0, std::move(reason)});
    return t;
}

RouteTable builtIn() {
    RouteTable t;
    t.routes.push_back(builtInRoute());
    return t;
}

}  // namespace

RouteTable loadRoutes(const RoutesLocation& location) {
    if (!location.error.empty()) return fileError("routes", location.error);
    if (location.path.empty()) return builtIn();

    const std::string& path = location.path;
    // Without O_NONBLOCK, opening a FIFO waits for a writer, and Connect with it; reads of a
    // regular file are not affected by the flag.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        int err = errno;
        if (err == ENOENT && !location.required) return builtIn();
        return fileError(path, std::string("cannot be opened: ") + std::strerror(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fileError(path, "not a regular file");
    std::string text;
    char chunk[4096];
    while (true) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fileError(path, std::string("cannot be read: ") + std::strerror(errno));
        }
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > kMaxRoutesFileBytes)
            return fileError(path, "larger than " + std::to_string(kMaxRoutesFileBytes) + " bytes");
        text.append(chunk, static_cast<size_t>(n));
    }
    return parseRoutes(text, path);
}

RouteTable loadRoutesFromEnvironment() {
    return loadRoutes(locateRoutes(std::getenv("ZORIX_ROUTES"), std::getenv("XDG_CONFIG_HOME"),
                                   std::getenv("HOME")));
}

}  // namespace zolink
