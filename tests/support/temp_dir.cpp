/*
 * Makes a uniquely named directory on construction and deletes its tree on destruction.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

std::string temporaryRoot() { return std::filesystem::temp_directory_path().string(); }

TempDir::TempDir(const std::string& prefix) {
    dir_ = temporaryRoot() + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the six X's inside dir_ itself, so afterwards dir_ holds the real name.
    if (!mkdtemp(dir_.data()))
        throw std::runtime_error("cannot make " + dir_ + ": " + std::strerror(errno));
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

}  // namespace testsupport
