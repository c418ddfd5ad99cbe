#pragma once
// What a long-running program sets up at its start: SIGINT and SIGTERM as a request to stop
// between two requests, never in the middle of one, and standard streams that are open.
#include <signal.h>

namespace posix {

// Has `handler` take SIGINT and SIGTERM, and ignores SIGPIPE.
void handleStopSignals(void (*handler)(int));
// handleStopSignals with a handler that asks to stop; blocks SIGINT and SIGTERM (they stay
// pending while requests are handled) and returns the mask under which the loop waits: the
// old one without those two.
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
