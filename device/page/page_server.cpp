#include "device/page/page_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "device/page/page_assets.h"
#include "device/page/page_state.h"
#include "exchange/slots.h"
#include "posix/host_port.h"
#include "posix/listener.h"
#include "runtime/errors.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A slot's text is at most 256 characters of at most 3 bytes in UTF-8; a body well past
// that is not a text the page sent.
constexpr std::size_t kMaxBody = 4096;
// What one connection may take for its request line and headers, and for its answer's
// headers: a request larger than that is answered 414 or 431.
constexpr std::size_t kConnectionMemory = 16 * 1024;
constexpr unsigned kMaxConnections = 1024;
// A connection that sends nothing for this long is closed.
constexpr unsigned kIdleTimeoutSeconds = 10;
// Writes at a high rate would otherwise mean an update per write to every page: updates
// follow the changes, but no faster than this.
constexpr auto kMinUpdateInterval = 50ms;
// A comment now and then: a suspended stream does not notice that its page has gone, a write
// does.
constexpr auto kKeepAliveInterval = 5s;

const char* const kSecurityHeaders[][2] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
     "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool addressLiteral(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner(host.substr(1, host.size() - 2));
        in6_addr v6{};
        return inet_pton(AF_INET6, inner.c_str(), &v6) == 1;
    }
    const std::string text(host);
    in_addr v4{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

const char* header(MHD_Connection* c, const char* name) {
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

MHD_Result send(MHD_Connection* c, unsigned status, const std::string& body, const char* type) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    for (const auto& h : kSecurityHeaders) MHD_add_response_header(r, h[0], h[1]);
    const MHD_Result queued = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return queued;
}

MHD_Result plain(MHD_Connection* c, unsigned status, const std::string& text) {
    return send(c, status, text + "\n", "text/plain; charset=utf-8");
}

MHD_Result jsonError(MHD_Connection* c, unsigned status, const std::string& message) {
    return send(c, status, "{\"error\":" + jsonString(message) + "}", "application/json");
}

}  // namespace

bool pageHostAllowed(std::string_view hostHeader, std::string_view givenName, int port) {
    std::string_view host = hostHeader;
    const std::size_t close = hostHeader.rfind(']');
    const std::size_t colon = hostHeader.rfind(':');
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        if (hostHeader.substr(colon + 1) != std::to_string(port)) return false;
        host = hostHeader.substr(0, colon);
    } else if (port != 80) {
        return false;
    }
    if (host.empty()) return false;
    return addressLiteral(host) || equalNoCase(host, "localhost") ||
           (!givenName.empty() && equalNoCase(host, givenName));
}

class PageServer::Impl {
public:
    Impl(MemoryAccess& memory, std::size_t size, ChangeFeed& feed, const std::string& host,
         uint16_t port)
        : memory_(memory), size_(size), feed_(feed), givenName_(host) {
        try {
            posix::Listener listener(host, port);
            port_ = std::stoi(listener.address().substr(listener.address().rfind(':') + 1));
            // The daemon closes the descriptor it is given; the listener closes its own. The
            // copy is closed on exec too, so that a command run beside does not hold the port.
            const int fd = ::fcntl(listener.fd(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) throw std::runtime_error(std::string("dup: ") + std::strerror(errno));
            daemon_ = MHD_start_daemon(
                MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0,
                nullptr, nullptr, &Impl::access, this, MHD_OPTION_LISTEN_SOCKET, fd,
                MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_LIMIT,
                kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds,
                MHD_OPTION_NOTIFY_COMPLETED, &Impl::completed, this, MHD_OPTION_END);
            if (!daemon_) {
                ::close(fd);
                throw std::runtime_error("cannot start serving");
            }
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("the page: ") + e.what());
        }
        url_ = "http://" + posix::joinHostPort(host, port_) + "/";
        notifier_ = std::thread([this] { notify(); });
    }

    ~Impl() {
        feed_.stop();
        notifier_.join();
        {
            // A suspended connection must be resumed before the daemon stops; it then ends.
            std::lock_guard hold(streamsLock_);
            stopping_ = true;
            for (Stream* s : streams_) resume(*s);
        }
        MHD_stop_daemon(daemon_);
    }

    const std::string& url() const { return url_; }

private:
    // A POST's body as it arrives.
    struct Upload {
        std::string body;
    };

    // One live page.
    struct Stream {
        Impl* impl = nullptr;
        MHD_Connection* connection = nullptr;
        uint64_t seen = 0;
        Clock::time_point last{};
        std::string pending;  // the part of an event not yet taken
        bool suspended = false;
    };

    static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method,
                             const char*, const char* data, std::size_t* dataSize, void** context) {
        return static_cast<Impl*>(cls)->answer(c, url, method, data, dataSize, context);
    }

    MHD_Result answer(MHD_Connection* c, const char* url, const char* method, const char* data,
                      std::size_t* dataSize, void** context) {
        if (!*context) {
            // The headers are in, the body (if any) not yet read. An answer given now ends the
            // connection after it: what follows is never taken for another request.
            const char* host = header(c, MHD_HTTP_HEADER_HOST);
            if (!host || !pageHostAllowed(host, givenName_, port_))
                return plain(c, MHD_HTTP_FORBIDDEN,
                             "this page answers its address and its own names only");
            if (std::strcmp(method, MHD_HTTP_METHOD_POST) == 0) {
                const char* length = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
                if (length && std::strtoull(length, nullptr, 10) > kMaxBody)
                    return plain(c, MHD_HTTP_CONTENT_TOO_LARGE, "the body is too large");
                *context = new Upload;
                return MHD_YES;
            }
            if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0)
                return plain(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and POST are served");
            return get(c, url);
        }
        auto* upload = static_cast<Upload*>(*context);
        if (*dataSize > 0) {
            // A body without a length (chunked) that grows past the bound: the connection
            // is closed, nothing is answered.
            if (upload->body.size() + *dataSize > kMaxBody) return MHD_NO;
            upload->body.append(data, *dataSize);
            *dataSize = 0;
            return MHD_YES;
        }
        return write(c, url, upload->body);
    }

    static void completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
        delete static_cast<Upload*>(*context);
        *context = nullptr;
    }

    MHD_Result get(MHD_Connection* c, const char* url) {
        for (const page::Asset& asset : page::assets)
            if (std::strcmp(url, asset.path) == 0)
                return send(c, MHD_HTTP_OK, std::string(asset.body), asset.type);
        if (std::strcmp(url, "/state") == 0)
            return send(c, MHD_HTTP_OK, state(feed_.version()), "application/json");
        if (std::strcmp(url, "/events") == 0) return events(c);
        return plain(c, MHD_HTTP_NOT_FOUND, "no such page");
    }

    std::string state(uint64_t version) {
        // The version is taken before the bytes: a write in between only makes the next
        // update come sooner, never go missing.
        std::vector<uint8_t> bytes;
        try {
            bytes = memory_.read(0, std::min(size_, kPageBytes));
        } catch (const std::exception&) {
            // Shown as a memory without the slots rather than not at all.
        }
        int pages;
        {
            std::lock_guard hold(streamsLock_);
            pages = static_cast<int>(streams_.size());
        }
        return pageStateJson(version, size_, pages, bytes);
    }

    MHD_Result events(MHD_Connection* c) {
        auto stream = std::make_unique<Stream>();
        stream->impl = this;
        stream->connection = c;
        {
            std::lock_guard hold(streamsLock_);
            if (streams_.size() >= kMaxStreams)
                return plain(c, MHD_HTTP_SERVICE_UNAVAILABLE, "too many pages are open");
            streams_.insert(stream.get());
        }
        MHD_Response* r = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, 16 * 1024, &Impl::readStream, stream.get(), &Impl::freeStream);
        if (!r) {
            std::lock_guard hold(streamsLock_);
            streams_.erase(stream.get());
            return MHD_NO;
        }
        (void)stream.release();  // the response's now: freeStream
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
        for (const auto& h : kSecurityHeaders) MHD_add_response_header(r, h[0], h[1]);
        const MHD_Result queued = MHD_queue_response(c, MHD_HTTP_OK, r);
        MHD_destroy_response(r);
        return queued;
    }

    // The next piece of a live page's stream: an update when the memory changed, a comment
    // when nothing did for a while; else the connection is suspended until the notifier
    // resumes it.
    static ssize_t readStream(void* cls, uint64_t, char* buf, std::size_t max) {
        auto& s = *static_cast<Stream*>(cls);
        Impl& self = *s.impl;
        if (s.pending.empty()) {
            uint64_t version;
            {
                std::lock_guard hold(self.streamsLock_);
                if (self.stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
                version = self.feed_.version();
                const auto now = Clock::now();
                if (version == s.seen && now - s.last < kKeepAliveInterval - 1s) {
                    s.suspended = true;
                    MHD_suspend_connection(s.connection);
                    return 0;
                }
                s.last = now;
            }
            if (version == s.seen) {
                s.pending = ": keep-alive\n\n";
            } else {
                s.seen = version;
                s.pending = "retry: 1000\ndata: " + self.state(version) + "\n\n";
            }
        }
        const std::size_t n = std::min(max, s.pending.size());
        std::copy_n(s.pending.data(), n, buf);
        s.pending.erase(0, n);
        return static_cast<ssize_t>(n);
    }

    static void freeStream(void* cls) {
        auto* s = static_cast<Stream*>(cls);
        {
            std::lock_guard hold(s->impl->streamsLock_);
            s->impl->streams_.erase(s);
        }
        delete s;
    }

    // Under streamsLock_.
    static void resume(Stream& s) {
        if (!s.suspended) return;
        s.suspended = false;
        MHD_resume_connection(s.connection);
    }

    // Wakes the suspended streams after every change, at most once in kMinUpdateInterval, and
    // at least once in kKeepAliveInterval.
    void notify() {
        // Streams may have started, and looked at the feed, before this thread: the first
        // pass is at once.
        uint64_t seen = 0;
        while (!feed_.stopped()) {
            seen = feed_.waitPast(seen, kKeepAliveInterval);
            if (feed_.stopped()) return;
            {
                std::lock_guard hold(streamsLock_);
                for (Stream* s : streams_) resume(*s);
            }
            std::this_thread::sleep_for(kMinUpdateInterval);
        }
    }

    MHD_Result write(MHD_Connection* c, const char* url, const std::string& body) {
        // A browser names the page a request comes from; only the page itself may write.
        const char* origin = header(c, MHD_HTTP_HEADER_ORIGIN);
        const char* host = header(c, MHD_HTTP_HEADER_HOST);
        if (!origin || std::string(origin) != std::string("http://") + host)
            return plain(c, MHD_HTTP_FORBIDDEN, "writes are taken from this page only");
        constexpr std::string_view kSlots = "/slots/";
        const std::string_view path(url);
        const exchange::Slot* slot =
            path.substr(0, kSlots.size()) == kSlots
                ? exchange::findSlot(std::string(path.substr(kSlots.size())))
                : nullptr;
        if (!slot) return plain(c, MHD_HTTP_NOT_FOUND, "no such slot");
        std::vector<uint8_t> bytes;
        try {
            bytes = exchange::slotBytes(*slot, rtl::fromUtf8(body));
        } catch (const rtl::Exception& e) {
            // The window's error report, word for word.
            return jsonError(c, MHD_HTTP_UNPROCESSABLE_CONTENT,
                             rtl::toUtf8(rtl::reportText(e.message())));
        }
        try {
            // Returns once the write is durable: only then is it acknowledged.
            memory_.write(std::size_t(slot->offset), bytes);
        } catch (const BeyondMemory& e) {
            return jsonError(c, MHD_HTTP_UNPROCESSABLE_CONTENT,
                             std::string(slot->name) + ": " + e.what());
        } catch (const std::exception& e) {
            return jsonError(c, MHD_HTTP_INTERNAL_SERVER_ERROR, e.what());
        }
        feed_.changed();
        return send(c, MHD_HTTP_OK, "{}", "application/json");
    }

    MemoryAccess& memory_;
    std::size_t size_;
    ChangeFeed& feed_;
    std::string givenName_;
    int port_ = 0;
    std::string url_;
    MHD_Daemon* daemon_ = nullptr;
    std::mutex streamsLock_;
    std::set<Stream*> streams_;  // the live pages, suspended or not
    bool stopping_ = false;      // under streamsLock_
    std::thread notifier_;
};

PageServer::PageServer(MemoryAccess& memory, std::size_t size, ChangeFeed& feed,
                       const std::string& host, uint16_t port)
    : impl_(std::make_unique<Impl>(memory, size, feed, host, port)) {}

PageServer::~PageServer() = default;

const std::string& PageServer::url() const { return impl_->url(); }

}  // namespace device
