#include "routes_file.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

RoutesFile::RoutesFile(const std::string& text) {
    char tmpl[] = "/tmp/zorix-routes-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/routes";
    rewrite(text);
    setenv("ZORIX_ROUTES", path_.c_str(), 1);
}

RoutesFile::~RoutesFile() {
    unsetenv("ZORIX_ROUTES");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void RoutesFile::rewrite(const std::string& text) {
    std::ofstream out(path_, std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write the routes file " + path_);
}

std::string routeLine(int tcpPort, int timeoutMs, const char* netId, int port) {
    std::ostringstream s;
    s << netId << " " << port << " 127.0.0.1:" << tcpPort << " unit=1 timeout=" << timeoutMs << "\n";
    return s.str();
}

}  // namespace testsupport
