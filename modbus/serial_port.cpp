#include "modbus/serial_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace modbus {
namespace {

// A descriptor that select() can wait on: fd itself, or a copy below FD_SETSIZE (then fd is
// closed). -1 when no number that low is free.
int belowFdSetSize(int fd) {
    if (fd < FD_SETSIZE) return fd;
    posix::UniqueFd low(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!low || low.get() >= FD_SETSIZE) return -1;
    ::close(fd);
    return low.release();
}

}  // namespace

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
    int fd = belowFdSetSize(modbus_get_socket(ctx));
    if (fd < 0) {
        close();
        return {EMFILE, "no descriptor below 1024 free for the serial line"};
    }
    modbus_set_socket(ctx, fd);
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
