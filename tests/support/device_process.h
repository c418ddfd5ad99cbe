#pragma once
// Test support: the device simulator as a child process on 127.0.0.1, and bounded runs of
// command lines. No test framework here, so any test program can use it.
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The simulator program of this build.
std::string devicePath();

// A running simulator on 127.0.0.1. Port 0 lets it pick a free port and report it, so tests
// never race each other for ports.
// Another Modbus TCP server that takes `--listen HOST:PORT` and announces itself with a line
// "... listening on HOST:PORT ..." as the simulator does (the benchmarks' peers).
struct ServerCommand {
    std::vector<std::string> argv;
};

class DeviceProcess {
public:
    // Starts `zorix-device --listen 127.0.0.1:<port> extraArgs...` and waits (at most about
    // 5 s) for its listening line. Throws std::runtime_error with the simulator's standard
    // error when it does not come up.
    explicit DeviceProcess(std::vector<std::string> extraArgs = {}, uint16_t port = 0);
    // The same with another server program in the simulator's place.
    DeviceProcess(ServerCommand command, std::vector<std::string> extraArgs = {});
    ~DeviceProcess();  // SIGTERM, SIGKILL after a bounded wait, then reaped
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The line the simulator announced itself with, without its newline.
    const std::string& listeningLine() const { return listeningLine_; }
    // What the simulator wrote to standard error so far.
    std::string errorOutput() const;
    // The requests of its log (-v), each from "unit " on, once `count` of them are there (or
    // after about two seconds).
    std::vector<std::string> loggedRequests(std::size_t count) const;

    void kill(int sig = SIGKILL);  // sends sig and reaps the process
    void restart();                // starts again on the same port with the same arguments
    // Waits (bounded, about 5 s; then SIGKILL) for the process to end. The exit status, or
    // 128 + signal number when a signal ended it.
    // From then until the next start the port stays held, bound and not listening: a
    // connection to it is refused as to a free port, but the system gives it to no other
    // program, so no other test's server answers in the meantime and a restart gets it back.
    int waitExit();

private:
    void start();
    void closeFiles();
    void holdPort();

    std::vector<std::string> command_;
    std::vector<std::string> extraArgs_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int stderrFd_ = -1;
    int portHold_ = -1;
    int lastStatus_ = -1;
    std::string listeningLine_;
};

// A finished command: exit status (128 + signal when killed) and what it wrote.
struct RunResult {
    int status;
    std::string out, err;
};
// Runs argv (no shell) to completion; after timeoutMs the command is killed and
// std::runtime_error is thrown.
RunResult runCommand(const std::vector<std::string>& argv, int timeoutMs = 5000);
// The lines of a command's output, without their newlines.
std::vector<std::string> lines(const std::string& text);

}  // namespace testsupport
