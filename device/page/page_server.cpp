#include "device/page/page_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>

#include "device/page/page_assets.h"
#include "device/page/page_state.h"
#include "exchange/slots.h"
#include "posix/host_port.h"
#include "runtime/errors.h"

namespace device {
namespace {

using namespace std::chrono_literals;

// A slot's text is at most 256 characters of at most 3 bytes in UTF-8; a body well past
// that is not a text the page sent.
constexpr std::size_t kMaxBody = 4096;
// Writes at a high rate would otherwise mean an update per write to every page: updates
// follow the changes, but no faster than this.
constexpr auto kMinUpdateInterval = 50ms;
// A comment now and then, so a stream whose page is gone is noticed and ended.
constexpr auto kKeepAliveInterval = 15s;
constexpr int kRequestThreads = PageServer::kMaxStreams + 4;

const char* const securityHeaders[][2] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
     "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

void plain(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void jsonError(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content("{\"error\":" + jsonString(message) + "}", "application/json");
}

}  // namespace

class PageServer::Handlers {
public:
    Handlers(MemoryAccess& memory, std::size_t size, ChangeFeed& feed, bool loopback,
             std::string boundHost)
        : memory_(memory),
          size_(size),
          feed_(feed),
          loopback_(loopback),
          boundHost_(std::move(boundHost)) {}

    void install(httplib::Server& http) {
        http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (hostAllowed(req)) return httplib::Server::HandlerResponse::Unhandled;
            plain(res, 403, "this page is served to loopback host names only");
            return httplib::Server::HandlerResponse::Handled;
        });
        http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
            for (const auto& h : securityHeaders) res.set_header(h[0], h[1]);
        });
        for (const page::Asset& asset : page::assets) {
            http.Get(asset.path, [&asset](const httplib::Request&, httplib::Response& res) {
                res.set_content(asset.body.data(), asset.body.size(), asset.type);
            });
        }
        http.Get("/state", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(state(feed_.version()), "application/json");
        });
        http.Get("/events",
                 [this](const httplib::Request&, httplib::Response& res) { events(res); });
        http.Post(R"(/slots/([A-Za-z]+))",
                  [this](const httplib::Request& req, httplib::Response& res) { write(req, res); });
    }

    void setPort(int port) { port_ = port; }

private:
    // On a loopback address the Host header must name loopback: a page elsewhere that reaches
    // us through a name of its own that resolves to 127.0.0.1 sends its own name.
    bool hostAllowed(const httplib::Request& req) const {
        if (!loopback_) return true;
        const std::string host = req.get_header_value("Host");
        const std::string port = ":" + std::to_string(port_);
        for (const std::string& name : {std::string("127.0.0.1"), std::string("localhost"),
                                        std::string("[::1]"), bracketed(boundHost_)})
            if (host == name + port) return true;
        return false;
    }

    // A browser names the page a request comes from; only the page itself may write.
    static bool sameOrigin(const httplib::Request& req) {
        return req.get_header_value("Origin") == "http://" + req.get_header_value("Host");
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
        return pageStateJson(version, size_, streams_.load(), bytes);
    }

    void events(httplib::Response& res) {
        if (streams_.fetch_add(1) >= kMaxStreams) {
            streams_.fetch_sub(1);
            plain(res, 503, "too many pages are open");
            return;
        }
        struct Stream {
            uint64_t seen = 0;
            std::chrono::steady_clock::time_point last{};
        };
        auto stream = std::make_shared<Stream>();
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](std::size_t, httplib::DataSink& sink) {
                if (stream->seen != 0) {
                    const auto since = std::chrono::steady_clock::now() - stream->last;
                    if (since < kMinUpdateInterval)
                        std::this_thread::sleep_for(kMinUpdateInterval - since);
                    const uint64_t now = feed_.waitPast(stream->seen, kKeepAliveInterval);
                    if (feed_.stopped()) return false;
                    if (now == stream->seen) {
                        static constexpr char kPing[] = ": keep-alive\n\n";
                        return sink.write(kPing, sizeof kPing - 1);
                    }
                }
                stream->seen = feed_.version();
                stream->last = std::chrono::steady_clock::now();
                const std::string event = "retry: 1000\ndata: " + state(stream->seen) + "\n\n";
                return sink.write(event.data(), event.size());
            },
            [this](bool) { streams_.fetch_sub(1); });
    }

    void write(const httplib::Request& req, httplib::Response& res) {
        if (!sameOrigin(req)) {
            plain(res, 403, "writes are taken from this page only");
            return;
        }
        const exchange::Slot* slot = exchange::findSlot(req.matches[1].str());
        if (!slot) {
            plain(res, 404, "no such slot");
            return;
        }
        std::vector<uint8_t> bytes;
        try {
            bytes = exchange::slotBytes(*slot, rtl::fromUtf8(req.body));
        } catch (const rtl::Exception& e) {
            // The window's error report, word for word.
            jsonError(res, 422, rtl::toUtf8(rtl::reportText(e.message())));
            return;
        }
        try {
            memory_.write(std::size_t(slot->offset), bytes);
        } catch (const BeyondMemory& e) {
            jsonError(res, 422, std::string(slot->name) + ": " + e.what());
            return;
        } catch (const std::exception& e) {
            jsonError(res, 500, e.what());
            return;
        }
        feed_.changed();
        res.set_content("{}", "application/json");
    }

    MemoryAccess& memory_;
    std::size_t size_;
    ChangeFeed& feed_;
    bool loopback_;
    std::string boundHost_;
    int port_ = 0;
    std::atomic<int> streams_{0};
};

PageServer::PageServer(MemoryAccess& memory, std::size_t size, ChangeFeed& feed,
                       const std::string& host, uint16_t port)
    : http_(std::make_unique<httplib::Server>()), feed_(feed) {
    handlers_ =
        std::make_unique<Handlers>(memory, size, feed, posix::resolvesToLoopback(host), host);
    http_->new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
    http_->set_payload_max_length(kMaxBody);
    http_->set_keep_alive_timeout(5);
    http_->set_read_timeout(5);
    http_->set_write_timeout(5);
    handlers_->install(*http_);

    const int bound =
        port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
    if (bound <= 0)
        throw std::runtime_error("cannot serve the page on " + posix::joinHostPort(host, port));
    handlers_->setPort(bound);
    url_ = "http://" + posix::joinHostPort(host, bound) + "/";
    thread_ = std::thread([this] { http_->listen_after_bind(); });
    // stop() is lost on a server that is not running yet.
    while (!http_->is_running()) std::this_thread::sleep_for(1ms);
}

PageServer::~PageServer() {
    feed_.stop();
    http_->stop();
    thread_.join();
}

}  // namespace device
