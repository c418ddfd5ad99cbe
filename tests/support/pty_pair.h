#pragma once
// A serial line for a test: a pseudo-terminal pair made by socat, its two ends reached through
// links in a temporary directory of the test's own. What is written to one end comes out of
// the other; line settings (baud, parity) are accepted and ignored.
#include <sys/types.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

class PtyPair {
public:
    // Waits (at most about 5 s) for both ends. Throws std::runtime_error with socat's
    // standard error when they do not appear.
    PtyPair();
    ~PtyPair();  // ends socat, which removes the links
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // The end the program under test opens, and the end its peer opens.
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

    // The adapter pulled out: both ends go away, whoever has them open gets errors.
    void unplug();
    // Plugged in again: a new pair under the same names.
    void plugIn();

private:
    void start();

    TempDir dir_;
    std::string a_, b_;
    pid_t pid_ = -1;
    int errFd_ = -1;
};

}  // namespace testsupport
