#pragma once
// The page's files (device/page/), compiled into the program so that it needs nothing at run
// time; the build generates their definitions.
#include <string_view>

namespace device::page {

struct Asset {
    const char* path;  // as requested: "/", "/page.css", "/page.js"
    const char* type;  // Content-Type
    std::string_view body;
};

extern const Asset assets[3];

}  // namespace device::page
