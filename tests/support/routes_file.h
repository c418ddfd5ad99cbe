#pragma once
// The link component's route table for a test: a routes file in a temporary directory, named
// by $ZORIX_ROUTES while it lives, so no test depends on the user's own routes.
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

class RoutesFile {
public:
    explicit RoutesFile(const std::string& text);
    ~RoutesFile();
    RoutesFile(const RoutesFile&) = delete;
    RoutesFile& operator=(const RoutesFile&) = delete;
    void rewrite(const std::string& text);
    const std::string& path() const { return path_; }

private:
    TempDir dir_{"zorix-routes"};
    std::string path_;
};

// The route line for the link port `port` of network address `netId` to 127.0.0.1:tcpPort.
std::string routeLine(int tcpPort, int timeoutMs = 1000, const char* netId = "1.2.3.4.5.6",
                      int port = 801);

}  // namespace testsupport
