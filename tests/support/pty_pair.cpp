/*
 * Forks and execs socat, which makes two linked pseudo-terminals, and treats the pair as ready
 * once both links resolve. start() and unplug() share pid_, where -1 means there is no child to
 * signal or reap; plugIn() runs unplug() before start(), so one socat at a time owns the two
 * names. The file behind errFd_ is made once and kept across restarts to hold socat's standard
 * error for the exception text.
 */
#include "tests/support/pty_pair.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"

namespace testsupport {

namespace {
constexpr const char* kSocat = "/usr/bin/socat";

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;  // follows the link to the pseudo-terminal
}
}  // namespace

PtyPair::PtyPair() : dir_("zorix-serial-line"), a_(dir_.file("a")), b_(dir_.file("b")) { start(); }

PtyPair::~PtyPair() {
    unplug();
    if (errFd_ >= 0) ::close(errFd_);
}

void PtyPair::start() {
    if (errFd_ < 0) errFd_ = detail::makeTempFile();
    const std::string end = "pty,raw,echo=0,link=";
    std::string first = end + a_, second = end + b_;
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("PtyPair: fork failed");
    if (pid_ == 0) {
        // A test that dies must not leave the pair behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(errFd_, 2);
        // The signal mask survives exec, so a SIGTERM blocked in the caller would stay blocked in
        // socat and unplug() would wait out its 5 s before killing it.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execl(kSocat, kSocat, first.c_str(), second.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(exists(a_) && exists(b_))) {
        // A deadline of now makes this a check without waiting: a negative result means socat
        // still runs, zero or more is its exit status.
        int status = detail::waitUntil(pid_, std::chrono::steady_clock::now());
        if (status >= 0 || std::chrono::steady_clock::now() >= deadline) {
            // Only a socat still running is stopped here; one with a status has already been
            // reaped, and its number may belong to another process.
            if (status < 0) unplug();
            pid_ = -1;
            throw std::runtime_error("PtyPair: socat made no pair (exit " + std::to_string(status) +
                                     "): " + detail::readWholeFile(errFd_));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void PtyPair::unplug() {
    if (pid_ < 0) return;
    // SIGTERM lets socat remove its links; a link left behind would lead to whatever
    // pseudo-terminal gets the number next.
    ::kill(pid_, SIGTERM);
    if (detail::waitUntil(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(5)) < 0) {
        ::kill(pid_, SIGKILL);
        detail::waitUntil(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        ::unlink(a_.c_str());
        ::unlink(b_.c_str());
    }
    pid_ = -1;
}

void PtyPair::plugIn() {
    unplug();
    start();
}

}  // namespace testsupport
