#pragma once
// SIGINT and SIGTERM as a request to stop between two requests, never in the middle of one.
#include <signal.h>

namespace posix {

// Blocks SIGINT and SIGTERM (they stay pending while requests are handled), ignores SIGPIPE,
// and returns the mask under which the loop waits: the old one without those two.
sigset_t installStopSignals();
bool stopRequested();

}  // namespace posix
