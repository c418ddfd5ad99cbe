#pragma once
// The server's side of a local server: a program that serves the objects of one class
// factory entry to callers of its own user over a Unix socket, one call at a time.
//
// The component layer starts it as
//   PROGRAM --socket PATH --ready-fd N [--library LIB]
// It detaches from its starter, listens on PATH (mode 0600), writes "ready" and a newline to
// descriptor N (or one line with the reason it cannot serve) and closes it. It serves every
// connection whose peer runs as its own user and refuses any other. Each connection's objects
// are released when the caller releases them or closes; when no connection is left the server
// removes its socket and exits. A server nobody connects to exits after kIdleExit.
#include <chrono>
#include <string>

#include "com/base/unknown.h"

namespace com {

inline constexpr std::chrono::seconds kIdleExit{10};

struct LocalServerOptions {
    std::string socketPath;
    int readyFd = -1;
    std::string library;  // --library: what a surrogate hosts
};

// Parses the command line above; false with the reason in `why`.
bool parseLocalServerArguments(int argc, char** argv, LocalServerOptions& out, std::string& why);

// Tells the starter why the server cannot serve (on the ready descriptor and standard error)
// and gives the exit status to end with.
int refuseToServe(const LocalServerOptions& options, const std::string& why);

// Serves until no caller is left; the exit status for main.
int serveLocal(const LocalServerOptions& options, GetClassObjectFn getClassObject);

}  // namespace com
