/*
 * Turns SIGINT and SIGTERM into one flag that loops read through stopRequested() and requestStop()
 * sets too; once set, it stays set. Separately, fills closed standard streams with /dev/null.
 */
#include "posix/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace posix {

namespace {
volatile sig_atomic_t stopFlag = 0;
void onStopSignal(int) { stopFlag = 1; }
}  // namespace

void handleStopSignals(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

sigset_t installStopSignals() {
    handleStopSignals(onStopSignal);
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, &old);
    // Taken out even if the starter had them blocked, or a wait under this mask would not be
    // interrupted by them.
    sigdelset(&old, SIGINT);
    sigdelset(&old, SIGTERM);
    return old;
}

bool stopRequested() { return stopFlag != 0; }

void requestStop() noexcept { stopFlag = 1; }

bool keepStandardStreamsOpen() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is fd itself: those below it are open by now.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // Any other number would leave fd itself closed, so it is given back.
        if (opened != fd) {
            if (opened >= 0) close(opened);
            return false;
        }
    }
    return true;
}

}  // namespace posix
