#pragma once
// What a line is really set to, read back from the kernel.

namespace serialtest {

// The output rate of the line open on fd in bits per second, as the driver has it; -1 when
// it cannot be read.
long lineRate(int fd);

}  // namespace serialtest
