#pragma once
// HOST:PORT as users write it and as messages print it: an IPv6 address goes in brackets.
#include <sys/socket.h>

#include <string>
#include <string_view>

namespace posix {

struct HostPort {
    std::string_view host;  // without the brackets
    std::string_view port;  // the text after the last colon, unchecked
};

// Splits "HOST:PORT" or "[IPV6]:PORT". Returns an empty string, or why the text is not of
// that form: no colon, no closing bracket, a bare IPv6 address, no host. `portWord` names the
// port in the reason ("expected HOST:PORT").
std::string splitHostPort(std::string_view text, HostPort& out, std::string_view portWord = "PORT");

// "host:port", or "[host]:port" when host holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, int port);

// A socket address as HOST:PORT, numeric; "?" when it cannot be formatted.
std::string formatAddress(const sockaddr_storage& address, socklen_t length);

// Whether only this machine can reach the address: 127.0.0.0/8, ::1, or 127.x mapped into
// IPv6. Any other address, the wildcard ones included, is reachable from the network.
bool isLoopback(const sockaddr_storage& address);

// Whether every address `host` names is a loopback address. A name that does not resolve
// counts as not loopback.
bool resolvesToLoopback(const std::string& host);

}  // namespace posix
