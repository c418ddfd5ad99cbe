#include "device/command.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "link/ZoRixValues.h"
#include "posix/process.h"
#include "posix/unique_fd.h"

extern char** environ;

namespace device {
namespace {

constexpr std::array<int, 4> kInheritedSignals = {SIGINT, SIGTERM, SIGPIPE, SIGCHLD};
constexpr int kNotFound = 127;
constexpr int kCannotRun = 126;

// The running command, for the signal handlers; 0 when there is none.
std::atomic<pid_t> commandPid{0};
// A signal handler may touch an atomic only if it is lock-free; a lock could be held by the very
// code it interrupted.
static_assert(std::atomic<pid_t>::is_always_lock_free);

void onStopSignal(int sig, siginfo_t* info, void*) {
    // The terminal signals its whole foreground process group, the command with us.
    if (info->si_code == SI_KERNEL) return;
    const pid_t pid = commandPid.load();
    if (pid > 0) kill(pid, sig);
}

void onChild(int) {
    // waitid may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const pid_t pid = commandPid.load();
    siginfo_t info{};
    // Left unreaped, so that the pid cannot be given to another process before finish().
    if (pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
        posix::requestStop();
    errno = saved;
}

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

int shellStatus(int wstatus) {
    // A command killed by SIGTERM (15) gives 143.
    return WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
}

// The loopback address of the same family for a wildcard one.
std::string reachable(const std::string& address) {
    if (address.starts_with("0.0.0.0:")) return "127.0.0.1" + address.substr(7);
    if (address.starts_with("[::]:")) return "[::1]" + address.substr(4);
    return address;
}

}  // namespace

InheritedSignals inheritedSignals() {
    InheritedSignals inherited{};
    sigprocmask(SIG_SETMASK, nullptr, &inherited.mask);
    for (std::size_t i = 0; i < kInheritedSignals.size(); ++i) {
        struct sigaction action {};
        sigaction(kInheritedSignals[i], nullptr, &action);
        inherited.ignored[i] = action.sa_handler == SIG_IGN;
    }
    return inherited;
}

sigset_t forwardStopSignals(sigset_t waitMask) {
    struct sigaction stop {};
    stop.sa_sigaction = onStopSignal;
    stop.sa_flags = SA_SIGINFO;
    sigfillset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    struct sigaction child {};
    child.sa_handler = onChild;
    // Without this flag a command that is merely suspended would raise SIGCHLD too.
    child.sa_flags = SA_NOCLDSTOP;
    sigfillset(&child.sa_mask);
    sigaction(SIGCHLD, &child, nullptr);

    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    // SIGCHLD stays pending until a wait uses the returned mask, so a command that ends before
    // commandPid is set is still noticed.
    sigprocmask(SIG_BLOCK, &childSignal, nullptr);
    sigdelset(&waitMask, SIGCHLD);
    return waitMask;
}

RoutesFile::RoutesFile(const std::string& address, int unit) {
    const char* dir = getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/zorix-device-routes.XXXXXX";
    const posix::UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd) throw systemError("cannot create a routes file in " + name.substr(0, name.rfind('/')));
    path_ = name;
    std::string line;
    for (uint8_t b : ZO_WINDOW_NET_ID) line += std::to_string(b) + ".";
    line.back() = ' ';
    line += std::to_string(ZO_WINDOW_PORT) + " " + reachable(address) +
            " unit=" + std::to_string(unit) + "\n";
    if (write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        const std::runtime_error error = systemError("cannot write " + path_);
        unlink(path_.c_str());
        throw error;
    }
}

RoutesFile::~RoutesFile() { unlink(path_.c_str()); }

Command::Command(const std::vector<std::string>& argv, const std::string& routes,
                 const InheritedSignals& inherited) {
    // Everything the child needs is made here: between fork and exec it may only call what
    // is safe in a signal handler, as other threads may hold the allocator's locks.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const std::string routesVariable = "ZORIX_ROUTES=" + routes;
    std::vector<char*> env;
    // An inherited ZORIX_ROUTES is left out, so the command finds only the one appended below.
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("ZORIX_ROUTES=")) env.push_back(*e);
    env.push_back(const_cast<char*>(routesVariable.c_str()));
    env.push_back(nullptr);

    int report[2];  // the child's errno when exec fails; closed by a successful exec
    if (pipe2(report, O_CLOEXEC) != 0) throw systemError("pipe");
    const posix::UniqueFd readEnd(report[0]);
    posix::UniqueFd writeEnd(report[1]);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw systemError("fork");
    if (pid == 0) {
        // Ends with the thread that started it, the simulator's main thread.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever come; a changed
        // parent pid reveals that.
        if (getppid() != parent) _exit(kCannotRun);
        // Exec resets handlers to the default but keeps ignored signals ignored, so both cases are
        // set explicitly. This precedes the mask, so that a signal released by unblocking meets
        // the restored action.
        for (std::size_t i = 0; i < kInheritedSignals.size(); ++i) {
            struct sigaction action {};
            action.sa_handler = inherited.ignored[i] ? SIG_IGN : SIG_DFL;
            sigaction(kInheritedSignals[i], &action, nullptr);
        }
        sigprocmask(SIG_SETMASK, &inherited.mask, nullptr);
        execvpe(args[0], args.data(), env.data());
        // Reached only when exec failed, as a successful one does not return.
        const int error = errno;
        (void)!write(writeEnd.get(), &error, sizeof error);
        _exit(error == ENOENT ? kNotFound : kCannotRun);
    }
    // The parent's copy has to be closed first, or the read below would never see the end of the
    // pipe after a successful exec.
    writeEnd.reset();
    int error = 0;
    ssize_t got;
    while ((got = read(readEnd.get(), &error, sizeof error)) < 0 && errno == EINTR) {}
    // Bytes in the pipe mean exec failed, so the child is reaped here. A missing "foo" gives
    // "command not found" and 127, a missing "./foo" the system's text and 127, a file without
    // execute permission 126.
    if (got > 0) {
        int wstatus = 0;
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
        const bool notFound = error == ENOENT;
        const bool searched = argv[0].find('/') == std::string::npos;
        throw CommandError(
            argv[0] + ": " + (notFound && searched ? "command not found" : std::strerror(error)),
            notFound ? kNotFound : kCannotRun);
    }
    pid_ = pid;
    commandPid = pid;
}

Command::~Command() {
    if (pid_ <= 0) return;
    // Cleared before the kill and reaping, so that no handler signals a pid that may already
    // belong to another process.
    commandPid = 0;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
}

int Command::finish() {
    siginfo_t info{};
    // WNOHANG leaves si_pid at 0 while the command still runs, and WNOWAIT leaves an ended one for
    // the waitpid below to collect.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != pid_)
        kill(pid_, SIGTERM);
    int wstatus = 0;
    while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {}
    commandPid = 0;
    // Tells the destructor that nothing is left to kill or reap.
    pid_ = -1;
    return shellStatus(wstatus);
}

}  // namespace device
