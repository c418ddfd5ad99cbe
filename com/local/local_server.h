#pragma once
// The server's side of a local server: a program that serves the objects of one class
// factory to the one process that started it, over a socket pair, one call at a time.
//
// The component layer starts it as
//   PROGRAM --channel-fd N [--library LIB]
// with N its end of the pair. Its first frame is "ready", or the reason it cannot serve. It
// serves until the caller closes its end, then releases what the caller left and exits. It is
// killed when the thread that started it ends, so a server stuck in a call never outlives
// its caller.
#include <string>

#include "com/base/unknown.h"

namespace com {

struct LocalServerOptions {
    int channelFd = -1;
    std::string library;  // --library: what a surrogate hosts
};

// Parses the command line above; false with the reason in `why`.
bool parseLocalServerArguments(int argc, char** argv, LocalServerOptions& out, std::string& why);

// Tells the caller why the server cannot serve (as the first frame, and on standard error)
// and gives the exit status to end with.
int refuseToServe(const LocalServerOptions& options, const std::string& why);

// Serves until the caller is gone; the exit status for main.
int serveLocal(const LocalServerOptions& options, GetClassObjectFn getClassObject);

}  // namespace com
