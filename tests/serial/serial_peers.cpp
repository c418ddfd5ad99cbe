/*
 * Starts helper programs as child processes and takes a child's first output line as its sign of
 * being ready. The two serial peers only choose a command and let ReadyProcess run it, so their
 * constructors return only after that line has come. Stopping a child and waiting for it share one
 * path, which reaps it once and keeps its status for later calls.
 */
#include "tests/serial/serial_peers.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "tests/support/child_process.h"

namespace serialtest {

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace detail = testsupport::detail;

// Debian's interpreter, where python3-serial and python3-pymodbus are installed, whatever
// other python3 comes first on PATH.
constexpr const char* kPython = "/usr/bin/python3";
}  // namespace

ReadyProcess::ReadyProcess(const std::vector<std::string>& argv) {
    int out[2];
    detail::makePipe(out);
    // Errors go to a file, not a pipe, so a talkative child cannot block on output nobody reads.
    errFd_ = detail::makeTempFile();
    try {
        pid_ = detail::spawn(argv, out[1], errFd_);
    } catch (...) {
        ::close(out[0]);
        ::close(out[1]);
        ::close(errFd_);
        throw;
    }
    ::close(out[1]);
    outFd_ = out[0];
    const auto deadline = Clock::now() + 10s;
    std::string seen;
    while (seen.find('\n') == std::string::npos) {
        // Recomputed on each pass, so output trickling in without a newline cannot stretch the ten
        // seconds.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{outFd_, POLLIN, 0};
        int rc = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        char buf[256];
        ssize_t n = rc > 0 ? ::read(outFd_, buf, sizeof buf) : 0;
        // Timeout, end of file and read error all end up here.
        if (n <= 0) {
            std::string err = errorOutput();
            stop();
            ::close(outFd_);
            ::close(errFd_);
            throw std::runtime_error(detail::describe(argv) + " did not get ready: " + seen + err);
        }
        seen.append(buf, static_cast<size_t>(n));
    }
    line_ = seen.substr(0, seen.find('\n'));
}

ReadyProcess::~ReadyProcess() {
    stop();
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

std::string ReadyProcess::errorOutput() const { return detail::readWholeFile(errFd_); }

int ReadyProcess::stop() {
    // Without the guard, a pid_ of -1 would make kill() signal every process it may.
    if (pid_ >= 0) ::kill(pid_, SIGTERM);
    return waitExit();
}

int ReadyProcess::waitExit() {
    if (pid_ < 0) return status_;
    status_ = detail::waitUntil(pid_, Clock::now() + 5s);
    if (status_ < 0) {
        ::kill(pid_, SIGKILL);
        status_ = detail::waitUntil(pid_, Clock::now() + 5s);
    }
    pid_ = -1;
    return status_;
}

// The script prints only after the exclusive open succeeds, so construction returns with the lock
// taken.
LineHolder::LineHolder(const std::string& device, int baud)
    : process_({kPython, "-c",
                "import serial, sys, time\n"
                "s = serial.Serial(sys.argv[1], int(sys.argv[2]), exclusive=True)\n"
                "print('held', flush=True)\n"
                "time.sleep(600)\n",
                device, std::to_string(baud)}) {}

PymodbusDevice::PymodbusDevice(const std::string& device, int unit, int registers)
    : process_({kPython, ZORIX_RTU_PEER_SCRIPT, device, std::to_string(unit),
                std::to_string(registers)}) {
    const std::string& line = process_.readyLine();
    // Both ports must parse: "tcp 5020 rtu-tcp 5021" gives 5020 and 5021. A throw here still stops
    // the child, since process_ is already constructed and gets destroyed.
    if (std::sscanf(line.c_str(), "tcp %d rtu-tcp %d", &tcpPort_, &rtuTcpPort_) != 2)
        throw std::runtime_error("rtu_peer.py said: " + line);
}

}  // namespace serialtest
