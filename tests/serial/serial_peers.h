#pragma once
// Programs nobody here wrote, at the far end of a test's serial line or holding it.
#include <sys/types.h>

#include <string>
#include <vector>

namespace serialtest {

// A child that says it is ready with one line on standard output; SIGTERM when it goes.
class ReadyProcess {
public:
    // Waits (at most about 10 s) for the first line. Throws std::runtime_error with the
    // child's standard error when none comes.
    explicit ReadyProcess(const std::vector<std::string>& argv);
    ~ReadyProcess();
    ReadyProcess(const ReadyProcess&) = delete;
    ReadyProcess& operator=(const ReadyProcess&) = delete;

    const std::string& readyLine() const { return line_; }
    std::string errorOutput() const;
    // SIGTERM, then the exit status (128 + signal when a signal ended it).
    int stop();
    // Waits (at most about 5 s, then SIGKILL) for the child to end by itself: its exit status.
    int waitExit();

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string line_;
};

// pyserial holding the line as serial programs do: opened exclusively (it locks the device)
// at `baud`.
class LineHolder {
public:
    LineHolder(const std::string& device, int baud);
    void release() { process_.stop(); }

private:
    ReadyProcess process_;
};

// pymodbus's RTU device on `device` ("-": none), answering unit `unit` from `registers`
// holding registers that start zeroed; the same unit as RTU frames over TCP (as behind a
// serial server) on 127.0.0.1:rtuTcpPort(); the same registers over Modbus TCP on
// 127.0.0.1:tcpPort(), any unit.
class PymodbusDevice {
public:
    PymodbusDevice(const std::string& device, int unit, int registers);
    int tcpPort() const { return tcpPort_; }
    int rtuTcpPort() const { return rtuTcpPort_; }

private:
    ReadyProcess process_;
    int tcpPort_ = 0;
    int rtuTcpPort_ = 0;
};

}  // namespace serialtest
