// `zorix-device -- COMMAND`: the command's status and output, its route to the simulator,
// signals, and nothing left behind however either of them ends.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>

#include "tests/support/child_process.h"
#include "tests/support/device_process.h"
#include "tests/support/local_servers.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::devicePath;
using testsupport::runCommand;

// The simulator with `script` as its command, run by sh, with TMPDIR in `dir`, where the
// routes file goes.
std::vector<std::string> withScript(const testsupport::TempDir& dir, const std::string& script,
                                    std::vector<std::string> options = {}) {
    // env sets TMPDIR for the simulator and its command alone, then replaces itself with the
    // simulator, so the process started here keeps its pid.
    std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + dir.path(), devicePath()};
    argv.insert(argv.end(), options.begin(), options.end());
    // Options have to be in place before the "--", since everything after it belongs to the
    // command.
    argv.insert(argv.end(), {"--", "sh", "-c", script});
    return argv;
}

// Lists the names without "." and "..", so an empty directory gives an empty vector. The order is
// whatever the system returns, and a directory that cannot be opened throws.
std::vector<std::string> entriesOf(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir) throw std::runtime_error("cannot list " + path);
    while (const dirent* e = readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    closedir(dir);
    return names;
}

// "zorix-device: listening on 127.0.0.1:PORT ..." in the text, or 0.
int announcedPort(const std::string& text) {
    std::smatch m;
    // 0 can stand for "not found" because no socket listens on port 0. The space after the digits
    // makes sure that the number is complete.
    if (!std::regex_search(text, m, std::regex(R"(listening on 127\.0\.0\.1:([0-9]+) )"))) return 0;
    return std::stoi(m[1]);
}

TEST(Command, ItsStatusIsTheSimulatorsAsAShellGivesIt) {
    struct Case {
        const char* script;
        int status;
    };
    // In a shell's convention a death by signal is 128 plus its number: 137 for SIGKILL, 143 for
    // SIGTERM. $$ is the script's own shell, so the command itself dies and not a child of it.
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 7", 7},
        {"exit 255", 255},
        {"kill -KILL $$", 128 + SIGKILL},
        {"kill -TERM $$", 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // A directory for each case, so that a file left by one cannot be blamed on another.
        testsupport::TempDir dir;
        const auto run = runCommand(withScript(dir, c.script));
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{}) << "the routes file stays";
    }
}

// The script splits the route's line at its spaces, then cuts the address at its last colon into
// host and port. It needs bash for /dev/tcp, and the short sleep keeps the connection open while
// the simulator accepts and logs it.
TEST(Command, StandardOutputIsTheCommandsAndTheRouteLeadsToTheSimulator) {
    testsupport::TempDir dir;
    // The command connects to the address its route names; the simulator logs the client.
    const auto run = runCommand(withScript(dir,
                                           "echo out; echo err >&2; cat \"$ZORIX_ROUTES\"; "
                                           "read -r netid port address rest <\"$ZORIX_ROUTES\"; "
                                           "exec bash -c \"exec 3<>/dev/tcp/${address%:*}/"
                                           "${address##*:} && sleep 0.2\"",
                                           {"--unit", "7", "--log"}));
    EXPECT_EQ(run.status, 0) << run.err;
    const int port = announcedPort(run.err);
    ASSERT_NE(port, 0) << run.err;
    // An exact comparison: the simulator's own lines and the script's "err" must not appear on
    // standard output.
    EXPECT_EQ(run.out, "out\n0.0.0.0.0.0 801 127.0.0.1:" + std::to_string(port) + " unit=7\n");
    EXPECT_NE(run.err.find("\nerr\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" connected\n"), std::string::npos) << run.err;
}

TEST(Command, ItGetsNoneOfTheSimulatorsDescriptors) {
    testsupport::TempDir dir;
    // Lists the descriptors of the script's shell, by its pid. The same listing without the
    // simulator is the baseline, so descriptors that come from the test's own environment do not
    // count as a difference.
    const std::string list = "ls /proc/$$/fd";
    const auto alone = runCommand({"/bin/sh", "-c", list});
    // The options make the simulator hold a memory file, a second listener and worker threads, so
    // there are descriptors that could leak into the command.
    const auto beside = runCommand(withScript(
        dir, list,
        {"--memory", dir.file("memory.bin"), "--http", "127.0.0.1:0", "--log", "--threads", "2"}));
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(beside.out, alone.out);
}

TEST(Command, AWildcardListenerIsRoutedOnLoopback) {
    testsupport::TempDir dir;
    const auto run =
        runCommand(withScript(dir, "cat \"$ZORIX_ROUTES\"", {"--listen", "0.0.0.0:0"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_match(
        run.out, std::regex("0\\.0\\.0\\.0\\.0\\.0 801 127\\.0\\.0\\.1:[1-9][0-9]* unit=1\n")))
        << run.out;
}

// The simulator with a command, as a running process; the command's first line is its pid,
// printed once it is ready for signals.
class Running {
public:
    // The default script uses exec, so sleep keeps the pid that was printed. The pipe is closed
    // once the pid has been read, so a script must write nothing more to standard output and use
    // standard error instead.
    explicit Running(const std::string& script = "echo $$; exec sleep 60") {
        int out[2];
        testsupport::detail::makePipe(out);
        err_ = testsupport::detail::makeTempFile();
        pid_ = testsupport::detail::spawn(withScript(dir_, script), out[1], err_);
        // The test's copy of the write end has to go, or the pipe would never report its end when
        // the command dies early, and readPid would wait for its whole deadline.
        close(out[1]);
        // A constructor that throws gets no destructor call, so the simulator and the descriptors
        // are released here.
        try {
            commandPid_ = readPid(out[0]);
        } catch (...) {
            close(out[0]);
            stop();
            throw;
        }
        close(out[0]);
    }
    ~Running() { stop(); }
    pid_t pid() const { return pid_; }
    pid_t commandPid() const { return commandPid_; }
    const testsupport::TempDir& dir() const { return dir_; }
    // Waits up to five seconds; a negative result means that the simulator is still running. Once
    // it has been reaped, its pid is forgotten, because the system may give that number to another
    // process and stop() would then kill the wrong one.
    int waitExit() {
        const int status =
            testsupport::detail::waitUntil(pid_, std::chrono::steady_clock::now() + 5s);
        if (status >= 0) pid_ = -1;
        return status;
    }
    std::string errorOutput() const { return testsupport::detail::readWholeFile(err_); }

private:
    // May run more than once: each resource is marked with -1 when it is released. The wait after
    // the kill reaps the simulator, so no zombie stays behind.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            testsupport::detail::waitUntil(pid_, std::chrono::steady_clock::now() + 5s);
            pid_ = -1;
        }
        if (err_ >= 0) close(err_);
        err_ = -1;
    }

    // Reads one byte at a time up to the newline. Each poll lasts at most 100 ms, so the deadline
    // is checked even while the command prints nothing.
    static pid_t readPid(int fd) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (line.find('\n') == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 100) < 0)
                throw std::runtime_error("the command did not start");
            // A hang-up goes on to the read, which then returns 0 and reports that the command
            // ended, instead of looping until the deadline.
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            char c;
            if (read(fd, &c, 1) != 1) throw std::runtime_error("the command ended at start");
            line += c;
        }
        return static_cast<pid_t>(std::stoi(line));
    }

    // Members are destroyed after the destructor's body, so this directory is removed only once
    // stop() has ended the simulator that uses it.
    testsupport::TempDir dir_;
    int err_ = -1;
    pid_t pid_ = -1;
    pid_t commandPid_ = -1;
};

TEST(Command, NothingIsLeftBehindHoweverEitherEnds) {
    struct Case {
        const char* what;
        bool toCommand;  // the signal goes to the command, else to the simulator
        int signal;
        int status;  // the simulator's; -1 when it is killed itself
    };
    const Case cases[] = {
        {"the command killed", true, SIGKILL, 128 + SIGKILL},
        {"the simulator terminated", false, SIGTERM, 128 + SIGTERM},
        {"the simulator interrupted", false, SIGINT, 128 + SIGINT},
        {"the simulator killed", false, SIGKILL, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Running running;
        ASSERT_EQ(::kill(c.toCommand ? running.commandPid() : running.pid(), c.signal), 0);
        const int status = running.waitExit();
        // A simulator killed by SIGKILL gets no chance to remove its routes file, so the directory
        // is checked only in the other cases.
        if (c.status >= 0) {
            EXPECT_EQ(status, c.status) << running.errorOutput();
            EXPECT_EQ(entriesOf(running.dir().path()), std::vector<std::string>{});
        } else {
            EXPECT_EQ(status, 128 + SIGKILL);
        }
        // The command is the simulator's child, not the test's, so it cannot be reaped here. It
        // must be gone even when the simulator was killed outright.
        EXPECT_TRUE(testsupport::waitProcessGone(running.commandPid(), 5000ms));
    }
}

// The script prints its pid after setting the trap, so the signal cannot come too early. A shell
// runs a trap only when its current child has ended, hence the short sleeps. The end is the
// script's own 3, not 128 + SIGINT.
TEST(Command, AStopSignalIsPassedOnAndTheCommandChoosesTheEnd) {
    // The command finishes what it does; the simulator serves until then.
    Running running(
        "trap 'echo stopping >&2; exit 3' INT TERM; echo $$; while :; do sleep 0.05; done");
    ASSERT_EQ(::kill(running.pid(), SIGINT), 0);
    EXPECT_EQ(running.waitExit(), 3) << running.errorOutput();
    EXPECT_NE(running.errorOutput().find("stopping\n"), std::string::npos);
}

TEST(Command, OneThatCannotBeRunIsNamedWithAShellsStatus) {
    testsupport::TempDir dir;
    const std::string plain = dir.file("plain");
    // A file made by redirection has no execute permission, which gives the case of a command that
    // exists but cannot be run.
    ASSERT_EQ(runCommand({"/bin/sh", "-c", "echo 'echo ran' > '" + plain + "'"}).status, 0);
    struct Case {
        std::string command;
        int status;
        std::string message;
    };
    // As in a shell, 127 means not found and 126 found but not executable. A name without a slash
    // is looked up in PATH and has its own message; the paths show the system's error text, and a
    // directory counts as permission denied.
    const Case cases[] = {
        {"zorix-no-such-command", 127, "zorix-device: zorix-no-such-command: command not found\n"},
        {dir.file("missing"), 127,
         "zorix-device: " + dir.file("missing") + ": No such file or directory\n"},
        {plain, 126, "zorix-device: " + plain + ": Permission denied\n"},
        {dir.path(), 126, "zorix-device: " + dir.path() + ": Permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const auto run = runCommand({devicePath(), "--", c.command});
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        // Only the end is compared, so other lines of the simulator may come before the message.
        EXPECT_TRUE(run.err.ends_with(c.message)) << run.err;
    }
}

TEST(Command, ABusyPortIsRefusedAndTheCommandNotRun) {
    testsupport::DeviceProcess holder;
    testsupport::TempDir dir;
    const auto run = runCommand(
        withScript(dir, "echo ran", {"--listen", "127.0.0.1:" + std::to_string(holder.port())}));
    EXPECT_EQ(run.status, 1);
    // The script would have printed "ran", so empty output shows that the command was not started.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("cannot listen on 127.0.0.1:" + std::to_string(holder.port())),
              std::string::npos)
        << run.err;
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{});
}

}  // namespace
