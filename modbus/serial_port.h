#pragma once
// A serial line opened and set up through libmodbus's RTU backend (rate, parity, stop bits,
// RS-485 mode; the frames are ours, rtu_frame.h) and held for this process alone while it is
// open: two programs talking on one line at once garble each other's frames, so a line
// another program holds is refused before any of its settings are touched.
//
// Taking the line: an advisory lock (flock) on the device, which other serial programs take
// the same way, then TIOCEXCL, which refuses any further open of the line by anyone without
// CAP_SYS_ADMIN, locking or not. The kernel keeps TIOCEXCL as long as anyone has the line
// open (a pseudo-terminal's other end does), also after this process is gone: a small
// process of its own, the watcher, gives it back when this one ends without closing the line
// (a signal, SIGKILL, a crash). The lock goes with the process by itself.
#include <modbus/modbus.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "modbus/context.h"
#include "modbus/serial_line.h"
#include "posix/unique_fd.h"

namespace modbus {

// Why a line did not open: errno and words for it, or error 0.
struct PortError {
    int error = 0;
    const char* detail = nullptr;  // static text

    bool ok() const { return error == 0; }
};

class SerialPort {
public:
    // `unit`: the unit a client asks, or the unit a device answers to.
    SerialPort(const SerialLine& line, int unit);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens and takes the line, closing it first if open. Input waiting on the line is thrown
    // away: it was sent to someone before.
    PortError open();
    void close() noexcept;
    bool isOpen() const noexcept { return open_; }

    // The libmodbus context, which holds the line's descriptor (modbus_get_socket). Null when
    // it could not be made (out of memory).
    modbus_t* context() const noexcept { return ctx_.get(); }
    const SerialLine& line() const noexcept { return line_; }

private:
    SerialLine line_;
    ModbusContext ctx_;
    // Starts the watcher over the line open on `fd`; false (errno set) when it cannot.
    bool watch(int fd);
    void stopWatching() noexcept;

    posix::UniqueFd lockFd_;  // the descriptor that holds the lock
    bool open_ = false;       // libmodbus's descriptor is open (it closes that one itself)
    pid_t watcher_ = -1;
    posix::UniqueFd toWatcher_;  // its end closes when this process ends
};

}  // namespace modbus
