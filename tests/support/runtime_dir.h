#pragma once
// A runtime directory of the test's own, named by $XDG_RUNTIME_DIR while it lives, so that the
// local servers a test starts are its own and never those of a test running beside it.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

class PrivateRuntimeDir {
public:
    PrivateRuntimeDir();
    // Stops whatever server of this directory is still running (a test that expects none
    // checks with waitNoServers first), then removes the directory.
    ~PrivateRuntimeDir();
    PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
    PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

    const std::string& path() const { return dir_.path(); }
    // Running processes whose command line names this directory: the servers started for it.
    std::vector<pid_t> servers() const;
    // Waits up to `bound` for every such server to end; true when none is left.
    bool waitNoServers(std::chrono::milliseconds bound) const;

private:
    TempDir dir_;
    std::optional<std::string> old_;
};

}  // namespace testsupport
