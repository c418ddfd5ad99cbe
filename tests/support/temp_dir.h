#pragma once
// A fresh directory under the system's temporary directory ($TMPDIR when set), removed with
// everything in it when the object goes.
#include <string>

namespace testsupport {

// $TMPDIR when set, else the system's default: where every temporary file of the tests goes.
std::string temporaryRoot();

class TempDir {
public:
    // `prefix` names the directory for whoever finds one left behind. Throws
    // std::runtime_error when no directory can be made.
    explicit TempDir(const std::string& prefix = "zorix-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir_; }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

}  // namespace testsupport
