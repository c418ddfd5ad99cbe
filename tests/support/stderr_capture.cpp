#include "tests/support/stderr_capture.h"

#include <unistd.h>

#include <cstdio>

#include "tests/support/child_process.h"

namespace testsupport {

StderrCapture::StderrCapture() {
    file_ = detail::makeTempFile();
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // Shown again, so that a failing test still shows what the component said.
    std::string said = text();
    (void)!::write(STDERR_FILENO, said.data(), said.size());
    ::close(file_);
}

std::string StderrCapture::text() const { return detail::readWholeFile(file_); }

}  // namespace testsupport
