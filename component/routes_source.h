#pragma once
// Where the route table comes from, read afresh at each Connect so that no state outlives a
// call.
//
//   $ZORIX_ROUTES set             that file; missing, unreadable or empty value is an error
//   else $XDG_CONFIG_HOME set     $XDG_CONFIG_HOME/zorix/routes (only an absolute path counts)
//   else                          $HOME/.config/zorix/routes
// A default file (the last two) that does not exist means the built-in route. One that exists
// but cannot be read is an error: the link must never connect somewhere by accident.
#include <optional>
#include <string>

#include "component/routes.h"

namespace component {

// The file to read, from the three variables (null when unset).
struct RoutesLocation {
    std::string path;       // empty: no file to look at, use the built-in route
    bool required = false;  // named explicitly: its absence is an error
    std::string error;      // the location itself is wrong (an empty $ZORIX_ROUTES)
};

RoutesLocation locateRoutes(const char* zorixRoutes, const char* xdgConfigHome, const char* home);

// The largest routes file read; anything bigger is refused rather than cut short.
inline constexpr size_t kMaxRoutesFileBytes = 1 << 20;

// Reads and parses the routes named by `location`. A file-level failure comes back as one
// error with line 0.
RouteTable loadRoutes(const RoutesLocation& location);

// locateRoutes on the process environment, then loadRoutes.
RouteTable loadRoutesFromEnvironment();

}  // namespace component
