#pragma once
// Many clients at once on one thread: poll() over the listener and every connection, so the
// number of clients is bounded by the descriptor limit only.
#include <signal.h>

namespace device {

class Listener;
class Server;

// Serves until SIGINT or SIGTERM arrives (waitMask: see installStopSignals).
void serve(Listener& listener, Server& server, const sigset_t& waitMask);

}  // namespace device
