#pragma once
// What a long-running program sets up at its start: SIGINT and SIGTERM as a request to stop
// between two requests, never in the middle of one, and standard streams that are open.
#include <signal.h>

namespace posix {

// Blocks SIGINT and SIGTERM (they stay pending while requests are handled), ignores SIGPIPE,
// and returns the mask under which the loop waits: the old one without those two.
sigset_t installStopSignals();
bool stopRequested();
// Asks the loops that watch stopRequested() to end, as a stop signal does; safe in a signal
// handler.
void requestStop() noexcept;

// Opens /dev/null on each of standard input, output and error that the starter left closed,
// so that no file the program opens later takes one of their numbers and receives what is
// written to them. False when one could not be opened.
bool keepStandardStreamsOpen();

}  // namespace posix
