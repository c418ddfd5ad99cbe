/*
 * Converts between endpoint text and its parts, and classifies addresses as loopback or not.
 * Splitting and joining share one bracket rule, so a joined IPv6 endpoint can be split again.
 * Formatting a socket address goes through the same join, and the host name check applies the
 * single-address test to each result of the look-up.
 */
#include "posix/host_port.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace posix {

// The views in `out` point into `text`, which must outlive them. `out` may already be filled when
// a reason is returned, so use it only after an empty result.
std::string splitHostPort(std::string_view text, HostPort& out, std::string_view portWord) {
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return "no closing ']'";
        if (close + 1 >= text.size() || text[close + 1] != ':')
            return "expected [IPV6]:" + std::string(portWord);
        // For "[::1]:5020" `close` is 4, so the host is the three characters from 1 and the port
        // starts at 6.
        out = {text.substr(1, close - 1), text.substr(close + 2)};
        if (out.host.empty()) return "no host";
        return {};
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return "expected HOST:" + std::string(portWord);
    out = {text.substr(0, colon), text.substr(colon + 1)};
    // Splitting at the last colon turns "::1:502" into host "::1", whose remaining colons give the
    // missing brackets away.
    if (out.host.find(':') != std::string_view::npos) return "an IPv6 address goes in brackets";
    // An empty host would mean every interface; that has to be asked for by its address.
    if (out.host.empty()) return "no host";
    return {};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    if (host.find(':') != std::string_view::npos)
        out.append("[").append(host).append("]");
    else
        out.append(host);
    return out.append(":").append(port);
}

std::string joinHostPort(std::string_view host, int port) {
    return joinHostPort(host, std::to_string(port));
}

std::string formatAddress(const sockaddr_storage& address, socklen_t length) {
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return joinHostPort(host, std::string_view(port));
}

bool isLoopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

bool resolvesToLoopback(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    bool loopback = found != nullptr;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        sockaddr_storage address{};
        std::memcpy(&address, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof address));
        // One address outside loopback settles the answer as false, whatever the others are.
        loopback = loopback && isLoopback(address);
    }
    freeaddrinfo(found);
    return loopback;
}

}  // namespace posix
