#pragma once
// The device on a serial line: Modbus RTU requests in, through the device's one entry, replies
// out, each after 3.5 characters of silence. The listener (modbus/rtu_listener.h) cuts the
// frames by silence, size and CRC; requests to other units on the line are ignored with their
// answers, broadcasts (unit 0) applied without a reply.
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "modbus/rtu_listener.h"
#include "modbus/serial_line.h"
#include "modbus/serial_port.h"

namespace device {

class Device;
struct RequestSummary;

// The line cannot be served: it cannot be opened, or it went away.
class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RtuFront {
public:
    // Opens and takes the line. Throws LineError with the reason.
    RtuFront(Device& device, const modbus::SerialLine& line, int unit);

    // "/dev/ttyUSB0 19200 8E1"
    std::string description() const { return modbus::describe(port_.line()); }

    // Serves until SIGINT or SIGTERM (waiting under waitMask, see installStopSignals), or, on a
    // thread of its own with the stop signals blocked (waitMask null), until stopFd turns
    // readable. Throws LineError when the line goes away.
    void serve(const sigset_t* waitMask, int stopFd = -1);

    // Called after each request of this device is answered (the log, the page's feed); set
    // before serve(), and only when one of them is asked for.
    void setWatch(std::function<void(const RequestSummary&)> watch) { watch_ = std::move(watch); }

private:
    // Reads what the line has and answers every whole request in it.
    void serveWaiting();
    void answer(const uint8_t* frame, std::size_t size);

    Device& device_;
    modbus::SerialPort port_;
    int unit_;
    std::chrono::nanoseconds gap_;
    modbus::RtuListener listener_;
    std::function<void(const RequestSummary&)> watch_;
};

}  // namespace device
