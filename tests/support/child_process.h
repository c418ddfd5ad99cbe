#pragma once
// Process plumbing shared by DeviceProcess and runCommand.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport::detail {

// Starts argv[0] with standard input from /dev/null and the given descriptors as standard
// output and error. Throws std::runtime_error when the program cannot be started.
pid_t spawn(const std::vector<std::string>& argv, int outFd, int errFd);

// A wait status as the exit status, or 128 + signal when a signal ended the process.
int exitStatusOf(int wstatus);

// Reaps pid if it ends before the deadline; the exit status (128 + signal when killed), or -1
// if it is still running at the deadline.
int waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline);

// A pipe whose ends are closed on exec; {read, write}.
void makePipe(int fds[2]);
// An anonymous temporary file for a child's standard error, readable at any time.
int makeTempFile();
std::string readWholeFile(int fd);

std::string describe(const std::vector<std::string>& argv);

}  // namespace testsupport::detail
