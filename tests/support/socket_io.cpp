#include "socket_io.h"

#include <poll.h>
#include <sys/socket.h>

namespace testsupport {

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

void sendAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, data, n, MSG_NOSIGNAL);
        if (k <= 0) return;
        data += k;
        n -= static_cast<size_t>(k);
    }
}

}  // namespace testsupport
