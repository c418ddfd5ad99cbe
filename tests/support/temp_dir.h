#pragma once
// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the object goes.
#include <string>

namespace testsupport {

class TempDir {
public:
    TempDir();  // throws std::runtime_error when no directory can be made
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

}  // namespace testsupport
