/*
 * Writes the routes table and points the environment variable at it; the destructor unsets the
 * variable rather than restoring an earlier value.
 */
#include "tests/support/routes_file.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

RoutesFile::RoutesFile(const std::string& text) : path_(dir_.file("routes")) {
    rewrite(text);
    setenv("ZORIX_ROUTES", path_.c_str(), 1);
}

RoutesFile::~RoutesFile() { unsetenv("ZORIX_ROUTES"); }

void RoutesFile::rewrite(const std::string& text) {
    std::ofstream out(path_, std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so the check below also catches a write that fails only then.
    out.close();
    if (!out) throw std::runtime_error("cannot write the routes file " + path_);
}

std::string routeLine(int tcpPort, int timeoutMs, const char* netId, int port) {
    std::ostringstream s;
    s << netId << " " << port << " 127.0.0.1:" << tcpPort << " unit=1 timeout=" << timeoutMs
      << "\n";
    return s.str();
}

}  // namespace testsupport
