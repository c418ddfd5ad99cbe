#include "modbus/serial_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace modbus {
namespace {

// The watcher's life: it waits on `fromOwner` and, when that reads end of file (the owner is
// gone without a word), gives exclusivity of the line open on `line` back. Only
// async-signal-safe calls: the owner may have threads.
[[noreturn]] void runWatcher(int line, int fromOwner) {
    // Out of the terminal's process group and deaf to the stop signals, so that Ctrl-C, which
    // ends the owner, leaves the watcher to do its work.
    ::setsid();
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGPIPE}) ::signal(sig, SIG_IGN);
    const unsigned lo = static_cast<unsigned>(std::min(line, fromOwner));
    const unsigned hi = static_cast<unsigned>(std::max(line, fromOwner));
    // Nothing else of the owner's stays open here, the lock's descriptor least of all.
    if (lo > 0) ::close_range(0, lo - 1, 0);
    if (hi > lo + 1) ::close_range(lo + 1, hi - 1, 0);
    ::close_range(hi + 1, ~0U, 0);
    char word = 0;
    ssize_t n = 0;
    do {
        n = ::read(fromOwner, &word, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 0) ::ioctl(line, TIOCNXCL);
    ::_exit(0);
}

}  // namespace

bool SerialPort::watch(int fd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) runWatcher(fd, ends[0]);
    const int err = errno;
    ::close(ends[0]);
    toWatcher_.reset(ends[1]);
    if (pid < 0) {
        toWatcher_.reset();
        errno = err;
        return false;
    }
    watcher_ = pid;
    return true;
}

void SerialPort::stopWatching() noexcept {
    if (watcher_ < 0) return;
    // A word first: the line was given back already, and may be someone else's by now.
    const char released = 1;
    (void)!::write(toWatcher_.get(), &released, 1);
    toWatcher_.reset();
    while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {}
    watcher_ = -1;
}

SerialPort::SerialPort(const SerialLine& line, int unit)
    : line_(line),
      ctx_(modbus_new_rtu(line_.device.c_str(), line_.baud, line_.parity, line_.dataBits,
                          line_.stopBits)) {
    if (ctx_ && modbus_set_slave(ctx_.get(), unit) != 0) ctx_.reset();
}

SerialPort::~SerialPort() { close(); }

void SerialPort::close() noexcept {
    if (open_) {
        int fd = modbus_get_socket(ctx_.get());
        // Exclusivity stays with the line, not with the descriptor: give it back.
        if (fd >= 0) ::ioctl(fd, TIOCNXCL);
        stopWatching();
        modbus_close(ctx_.get());  // restores the line's earlier settings
        open_ = false;
    }
    lockFd_.reset();
}

PortError SerialPort::open() {
    close();
    if (!ctx_) return {ENOMEM, "out of memory"};

    // Taken first through a descriptor of its own, so that a line someone else holds is
    // refused before libmodbus changes its settings.
    lockFd_.reset(::open(line_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!lockFd_) {
        int err = errno;
        if (err == EBUSY) return {err, "in use: another program holds the line for itself"};
        return {err, "cannot open the serial line"};
    }
    if (!::isatty(lockFd_.get())) {
        close();
        return {ENOTTY, "not a serial line"};
    }
    if (::flock(lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close();
        if (err == EWOULDBLOCK) return {EBUSY, "in use: another program has locked the line"};
        return {err, "cannot lock the serial line"};
    }
    modbus_t* ctx = ctx_.get();
    if (modbus_connect(ctx) != 0) {
        int err = errno;
        close();
        if (err == EBUSY) return {err, "in use: another program holds the line for itself"};
        return {err, "cannot set up the serial line"};
    }
    open_ = true;
    const int fd = modbus_get_socket(ctx);
    if (!watch(fd)) {
        int err = errno;
        close();
        return {err, "cannot start the watcher of the serial line"};
    }
    if (::ioctl(fd, TIOCEXCL) != 0) {
        int err = errno;
        close();
        return {err, "cannot take the serial line for this program"};
    }
    if (line_.rs485 && modbus_rtu_set_serial_mode(ctx, MODBUS_RTU_RS485) != 0) {
        int err = errno;
        close();
        return {err, "the adapter cannot be switched to RS-485"};
    }
    ::tcflush(fd, TCIFLUSH);
    return {};
}

}  // namespace modbus
