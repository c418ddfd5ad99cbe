/*
 * Records SIGINT or SIGTERM in a flag that stopRequested() reads; nothing resets it.
 */
#include "posix/stop_signals.h"

namespace posix {

namespace {
volatile sig_atomic_t stopFlag = 0;
void onStopSignal(int) { stopFlag = 1; }
}  // namespace

sigset_t installStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, &old);
    // Taking both out of the old mask lets them through during the wait even if the process was
    // started with them blocked.
    sigdelset(&old, SIGINT);
    sigdelset(&old, SIGTERM);
    return old;
}

bool stopRequested() { return stopFlag != 0; }

}  // namespace posix
