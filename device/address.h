#pragma once
// Socket addresses as the simulator reports them.
#include <sys/socket.h>

#include <string>

namespace device {

// HOST:PORT, [ADDRESS]:PORT for IPv6, numeric; "?" when it cannot be formatted.
std::string formatAddress(const sockaddr_storage& address, socklen_t length);
// Whether only this machine can reach the address: 127.0.0.0/8, ::1, or 127.x mapped into
// IPv6. Any other address, the wildcard ones included, is reachable from the network.
bool isLoopback(const sockaddr_storage& address);

}  // namespace device
