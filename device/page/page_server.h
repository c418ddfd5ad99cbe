#pragma once
// The simulator's page: http://HOST:PORT/ shows the six slots and the first bytes of memory,
// kept live over server-sent events that are woken by writes, and lets a slot be written
// with the window's conversions and messages.
//
// Outside input: everything the page shows goes in as text, never as markup; the request
// line and headers are bounded by a fixed memory per connection, a body to 4 KiB (chunked
// too); a request is served only when its Host names an address literal, localhost or the
// name the page was given (so a page of another site, reached through a name of its own that
// resolves to this address, is refused), and a write only when it comes from the page's own
// origin. One thread serves every connection, so slow clients cost a descriptor each and
// hold up nobody; a live page waits suspended, costing no turn until the memory changes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "device/page/change_feed.h"
#include "device/page/device_access.h"

namespace device {

// Whether a request's Host header is one the page answers: HOST:PORT with PORT the page's own
// (or no port when it is 80), HOST an IPv4 or bracketed IPv6 literal, "localhost" or
// `givenName`, in any case.
bool pageHostAllowed(std::string_view hostHeader, std::string_view givenName, int port);

class PageServer {
public:
    // Serves `memory` (its first `size` bytes exist) on host:port (port 0: a free one). Writes
    // from the page go to memory.write() and are announced on `feed`; the simulator announces
    // its clients' writes there too, and the writes it refuses and undoes after they were
    // announced. Throws std::runtime_error when it cannot listen (a port in use among them,
    // with the system's reason).
    PageServer(MemoryAccess& memory, std::size_t size, ChangeFeed& feed, const std::string& host,
               uint16_t port);
    ~PageServer();  // ends the live streams and every connection, and stops serving
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // http://HOST:PORT/ with the real port.
    const std::string& url() const;

    // At most this many pages are kept live at once; more get 503 until one goes, and the
    // page's script tries again.
    static constexpr int kMaxStreams = 32;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace device
