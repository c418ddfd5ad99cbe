#pragma once
// What this process writes to standard error while an object lives: the link component's
// reasons, which it writes there in one line each.
#include <string>

namespace testsupport {

class StderrCapture {
public:
    StderrCapture();   // throws std::runtime_error when the file cannot be had
    ~StderrCapture();  // standard error as it was
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const;

private:
    int saved_ = -1;
    int file_ = -1;
};

}  // namespace testsupport
