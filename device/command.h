#pragma once
// `zorix-device [OPTIONS] -- COMMAND [ARG...]`: a command run beside the simulator and routed
// to it; its end ends the simulator, and its status becomes the simulator's.
#include <signal.h>
#include <sys/types.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace device {

// The signal handling the simulator was started with. The command gets it back, as a shell
// gives it on: a signal ignored stays ignored, a signal blocked stays blocked.
struct InheritedSignals {
    sigset_t mask;
    std::array<bool, 4> ignored;  // SIGINT, SIGTERM, SIGPIPE, SIGCHLD
};
// Taken before the simulator changes any of it.
InheritedSignals inheritedSignals();

// Sends SIGINT and SIGTERM on to the command (not those typed at the terminal, which reach
// it directly) and turns the command's end into a stop request. Blocks SIGCHLD and returns
// waitMask with it let through. Called after installStopSignals, before any thread starts.
sigset_t forwardStopSignals(sigset_t waitMask);

// A routes file that sends the window's address to the simulator at `address` (HOST:PORT as
// the listener names it; a wildcard address is reached on loopback). Temporary: removed
// with the object.
class RoutesFile {
public:
    RoutesFile(const std::string& address, int unit);
    ~RoutesFile();
    RoutesFile(const RoutesFile&) = delete;
    RoutesFile& operator=(const RoutesFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A command that could not be started, with the status a shell gives for it: 127 when it is
// not found, 126 when it is found and cannot be run.
class CommandError : public std::runtime_error {
public:
    CommandError(const std::string& what, int status) : std::runtime_error(what), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

class Command {
public:
    // Starts argv, looked up on PATH as a shell does, with ZORIX_ROUTES=routes in its
    // environment; it dies with the simulator, however the simulator ends. Throws
    // CommandError. One at a time.
    Command(const std::vector<std::string>& argv, const std::string& routes,
            const InheritedSignals& inherited);
    ~Command();  // one that still runs is killed and reaped
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Waits for the command to end, after SIGTERM when it has not ended yet; its status as a
    // shell gives it: the exit status, or 128 + N after signal N.
    int finish();

private:
    pid_t pid_ = -1;
};

}  // namespace device
