/*
 * Runs a server program as a child process and tracks it from start to reaping. start() passes the
 * listen address, then reads standard output until the first line gives the port; standard error
 * goes to a temporary file that can be read while the child runs. A requested end goes through
 * kill() and waitExit(), which reap the child, store its status in lastStatus_ and set pid_ to -1,
 * so pid_ > 0 means there is a child still to reap. Between runs holdPort() keeps the port bound,
 * and start() drops that hold once the new child is listening.
 */
#include "tests/support/device_process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {
constexpr auto startBound = 5s;
constexpr auto stopBound = 5s;
const std::string listeningMark = "listening on ";

// The port of "...listening on HOST:PORT (...", or 0 when the line is not that.
uint16_t portOfListeningLine(const std::string& line) {
    auto at = line.find(listeningMark);
    if (at == std::string::npos) return 0;
    auto end = line.find(' ', at + listeningMark.size());
    std::string address = line.substr(at + listeningMark.size(), end - at - listeningMark.size());
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return 0;
    try {
        unsigned long port = std::stoul(address.substr(colon + 1));
        return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}
}  // namespace

std::string devicePath() { return ZORIX_DEVICE_PATH; }

DeviceProcess::DeviceProcess(std::vector<std::string> extraArgs, uint16_t port)
    : command_{devicePath()}, extraArgs_(std::move(extraArgs)), port_(port) {
    start();
}

DeviceProcess::DeviceProcess(ServerCommand command, std::vector<std::string> extraArgs)
    : command_(std::move(command.argv)), extraArgs_(std::move(extraArgs)) {
    start();
}

DeviceProcess::~DeviceProcess() {
    try {
        // A simulator that died during the test, or did not stop cleanly, explains the
        // failures the test saw: say so with what it printed, or the cause is lost.
        // Statuses as waitUntil gives them: the exit status, or 128 + the signal.
        int status = 0;
        bool diedEarly = false;
        // Reaps without blocking, to tell a child that had already ended from one that this
        // destructor stops. Clearing pid_ keeps a reused process number from being signalled
        // later.
        if (int wstatus = 0; pid_ > 0 && waitpid(pid_, &wstatus, WNOHANG) == pid_) {
            diedEarly = true;
            status = detail::exitStatusOf(wstatus);
            pid_ = -1;
        } else if (pid_ > 0) {
            kill(SIGTERM);
            status = lastStatus_;
        }
        // A server without a SIGTERM handler dies of the signal, status 128 + 15 = 143, which
        // counts as clean. With no child left to reap, status is still 0 and nothing is printed.
        const bool clean = status == 0 || status == 128 + SIGTERM;
        if (diedEarly || !clean) {
            std::fprintf(stderr, "%s on port %u %s (status %d); its stderr:\n%s\n",
                         command_.back().c_str(), unsigned(port_),
                         diedEarly ? "ended during the test" : "did not stop cleanly", status,
                         errorOutput().c_str());
        }
    } catch (...) {}
    closeFiles();
    if (portHold_ >= 0) close(portHold_);
}

std::string DeviceProcess::errorOutput() const {
    return stderrFd_ >= 0 ? detail::readWholeFile(stderrFd_) : std::string();
}

std::vector<std::string> DeviceProcess::loggedRequests(std::size_t count) const {
    std::vector<std::string> requests;
    // Reads the whole log again on each of up to 100 tries, 20 ms apart. When the tries run out it
    // returns the requests found so far, which may be fewer than count.
    for (int i = 0; i < 100 && requests.size() < count; ++i) {
        if (i > 0) std::this_thread::sleep_for(20ms);
        requests.clear();
        for (const std::string& line : lines(errorOutput()))
            if (const size_t at = line.find(" unit "); at != std::string::npos)
                requests.push_back(line.substr(at + 1));
    }
    return requests;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void DeviceProcess::closeFiles() {
    if (stdoutFd_ >= 0) close(stdoutFd_);
    if (stderrFd_ >= 0) close(stderrFd_);
    stdoutFd_ = stderrFd_ = -1;
}

void DeviceProcess::start() {
    closeFiles();
    std::vector<std::string> argv = command_;
    // port_ is 0 on a first start without a chosen port and the reported port on later ones, which
    // is how restart() returns to the same port.
    argv.insert(argv.end(), {"--listen", "127.0.0.1:" + std::to_string(port_)});
    argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());

    int out[2];
    detail::makePipe(out);
    stderrFd_ = detail::makeTempFile();
    try {
        pid_ = detail::spawn(argv, out[1], stderrFd_);
    } catch (...) {
        close(out[0]);
        close(out[1]);
        throw;
    }
    // The child has its own copy of the write end; with this one closed, read() returns 0 once the
    // child ends instead of waiting out the deadline.
    close(out[1]);
    stdoutFd_ = out[0];

    std::string seen;
    uint16_t found = 0;
    const auto deadline = Clock::now() + startBound;
    while (!found) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{stdoutFd_, POLLIN, 0};
        int rc = poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        char buf[512];
        ssize_t n = read(stdoutFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the simulator closed its output: it has ended
        seen.append(buf, static_cast<size_t>(n));
        auto newline = seen.find('\n');
        if (newline != std::string::npos) {
            listeningLine_ = seen.substr(0, newline);
            found = portOfListeningLine(listeningLine_);
            if (!found) break;
        }
    }
    if (found) {
        port_ = found;
        if (portHold_ >= 0) close(portHold_);
        portHold_ = -1;
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = detail::waitUntil(pid_, Clock::now() + stopBound);
    pid_ = -1;
    lastStatus_ = status;
    throw std::runtime_error(command_.back() + " did not start (" + detail::describe(argv) +
                             ", status " + std::to_string(status) + "); stdout: " + seen +
                             "; stderr: " + errorOutput());
}

void DeviceProcess::kill(int sig) {
    // A pid of 0 or -1 would make ::kill signal a whole set of processes, so nothing is sent
    // without a child.
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    waitExit();
}

void DeviceProcess::restart() {
    if (pid_ > 0) kill(SIGTERM);
    start();
}

int DeviceProcess::waitExit() {
    if (pid_ <= 0) return lastStatus_;
    // The port is taken back the moment the simulator's listener lets it go, which may be
    // well before the process has ended.
    const auto deadline = Clock::now() + stopBound;
    int status = -1;
    // A deadline of now makes waitUntil a mere check, so the loop can try for the port about every
    // 100 microseconds while the child is ending.
    while ((status = detail::waitUntil(pid_, Clock::now())) < 0 && Clock::now() < deadline) {
        holdPort();
        std::this_thread::sleep_for(100us);
    }
    if (status < 0) {
        ::kill(pid_, SIGKILL);
        status = detail::waitUntil(pid_, Clock::now() + stopBound);
    }
    lastStatus_ = status;
    pid_ = -1;
    holdPort();
    return status;
}

// Binding with SO_REUSEADDR, as the simulator's listener does, lets the simulator bind and
// listen beside the held socket; the system still skips the port when it picks one for
// others.
void DeviceProcess::holdPort() {
    if (portHold_ >= 0 || port_ == 0) return;
    portHold_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (portHold_ < 0) return;
    const int on = 1;
    setsockopt(portHold_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Fails while the listener still has the port; portHold_ goes back to -1 so that the next call
    // tries again.
    if (bind(portHold_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(portHold_);
        portHold_ = -1;
    }
}

}  // namespace testsupport
