/*
 * Picks the routes file from three environment values and turns it into a RouteTable. locateRoutes
 * only decides on a path, touching neither environment nor disk; loadRoutes acts on that decision.
 * Failures travel inside the returned table, so a caller checks ok() before using its routes.
 */
#include "component/routes_source.h"

#include <cerrno>
#include <cstdlib>

#include "posix/small_file.h"

namespace component {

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
    // Tested before the path: an empty $ZORIX_ROUTES leaves the path empty too, and the next line
    // would turn that mistake into the built-in route.
    if (!location.error.empty()) return fileError("routes", location.error);
    if (location.path.empty()) return builtIn();

    const std::string& path = location.path;
    posix::FileText read = posix::readSmallFile(path, kMaxRoutesFileBytes);
    // Only a missing default file falls back; other read errors, such as EACCES, are reported
    // below.
    if (read.error == ENOENT && !location.required) return builtIn();
    if (!read.ok()) return fileError(path, read.why);
    return parseRoutes(read.text, path);
}

RouteTable loadRoutesFromEnvironment() {
    return loadRoutes(locateRoutes(std::getenv("ZORIX_ROUTES"), std::getenv("XDG_CONFIG_HOME"),
                                   std::getenv("HOME")));
}

}  // namespace component
