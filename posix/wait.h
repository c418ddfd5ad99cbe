#pragma once
// Waiting for a descriptor until a deadline of the steady clock.
#include <chrono>

namespace posix {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

enum class Ready { Yes, TimedOut, Failed };

// Waits until `fd` reports one of `events` (poll's), an error or a hang-up, or `deadline`
// passes. Signals do not end the wait early. Failed: poll itself failed (errno set), or the
// descriptor is not open.
Ready waitReady(int fd, short events, Deadline deadline);

// Bounds a blocking socket call (`option`: SO_RCVTIMEO, SO_SNDTIMEO) started at `now` by
// `deadline`, unless the timeout in force, `inForce` (zero: none yet), ends by then already,
// give or take a millisecond; so a call costs no extra system call while it can. False, errno
// set, when it cannot be set.
bool boundSocketTimeout(int fd, int option, Clock::duration& inForce, Clock::time_point now,
                        Deadline deadline);

}  // namespace posix
