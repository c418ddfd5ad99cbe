#pragma once
// The local servers a process has started: its children whose command line carries
// --channel-fd, the way the component layer starts them.
#include <sys/types.h>

#include <chrono>
#include <vector>

namespace testsupport {

// The running local servers whose parent is `parent` (this process unless told).
std::vector<pid_t> localServers(pid_t parent = 0);
// Waits up to `bound` until `parent` has none left running; true when none is left.
bool waitNoLocalServers(std::chrono::milliseconds bound, pid_t parent = 0);
// Waits up to `bound` until process `pid` has ended (an unreaped one counts as ended).
bool waitProcessGone(pid_t pid, std::chrono::milliseconds bound);
// The sockets this process holds open: a proxy's connection to its server is one.
int openSockets();

}  // namespace testsupport
