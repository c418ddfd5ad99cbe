#include "connection.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frame.h"
#include "server.h"

namespace device {

Connection::~Connection() { close(fd_); }

bool Connection::onReadable(Server& server) {
    uint8_t buf[4096];
    ssize_t n;
    do n = recv(fd_, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    input_.insert(input_.end(), buf, buf + n);

    std::size_t used = 0;
    for (;;) {
        long length = frame::frameLength(input_.data() + used, input_.size() - used);
        if (length < 0) {
            // The stream is lost from here on, but the frames before it were served (writes
            // included), so their replies still go out as far as the socket takes them.
            onWritable();
            return false;
        }
        if (length == 0 || input_.size() - used < static_cast<std::size_t>(length)) break;
        auto reply = server.handle(input_.data() + used, static_cast<std::size_t>(length));
        output_.insert(output_.end(), reply.begin(), reply.end());
        used += static_cast<std::size_t>(length);
    }
    input_.erase(input_.begin(), input_.begin() + static_cast<long>(used));
    return onWritable();
}

bool Connection::onWritable() {
    while (!output_.empty()) {
        ssize_t n = send(fd_, output_.data(), output_.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        output_.erase(output_.begin(), output_.begin() + n);
    }
    return true;
}

}  // namespace device
