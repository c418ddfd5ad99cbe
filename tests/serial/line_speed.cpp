#include "tests/serial/line_speed.h"

// termios2 carries the rate as a number; <termios.h> must stay out of this file, its termios
// collides with the kernel's.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace serialtest {

long lineRate(int fd) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return -1;
    return static_cast<long>(t.c_ospeed);
}

}  // namespace serialtest
