#pragma once
// The simulator's page: http://HOST:PORT/ shows the six slots and the first bytes of memory,
// kept live over server-sent events that are woken by writes, and lets a slot be written
// with the window's conversions and messages.
//
// Outside input: everything the page shows goes in as text, never as markup; the request
// line, headers and body are bounded; on a loopback address only requests naming a loopback
// host are served (so a page of another site, reached through a name that resolves to
// 127.0.0.1, is refused), and a write must come from the page's own origin wherever it is
// served.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "device/core/memory_access.h"
#include "device/page/change_feed.h"

namespace httplib {
class Server;
}

namespace device {

class PageServer {
public:
    // Serves `memory` (its first `size` bytes exist) on host:port (port 0: a free one). Writes
    // from the page go to memory.write() and are announced on `feed`; the simulator announces
    // its clients' writes there too, and the writes it refuses and undoes after they were
    // announced. Throws std::runtime_error when it cannot listen.
    PageServer(MemoryAccess& memory, std::size_t size, ChangeFeed& feed, const std::string& host,
               uint16_t port);
    ~PageServer();  // ends the live streams and stops serving
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // http://HOST:PORT/ with the real port.
    const std::string& url() const { return url_; }

    // At most this many pages are kept live at once; more get 503 until one goes.
    static constexpr int kMaxStreams = 8;

private:
    class Handlers;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<Handlers> handlers_;
    ChangeFeed& feed_;
    std::string url_;
    std::thread thread_;
};

}  // namespace device
