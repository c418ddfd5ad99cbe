/*
 * Runs a server over one connected socket: it sends a first frame, then waits for requests,
 * decodes each, acts on an object and writes the answer. A request names an object by the number
 * it was given when handed out, and the connection keeps a reference under that number until a
 * Release message or its own destruction. Requests are served in turn on the thread that runs
 * serveLocal, so the table of objects has no lock. A malformed request ends the connection, and
 * with it the serving loop, without an answer.
 */
#include "com/local/local_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "com/local/call_codec.h"
#include "posix/unique_fd.h"

namespace com {
namespace {

using marshal::InterfaceInfo;
using wire::Clock;

// A caller that has started a frame finishes it within this, or is dropped.
constexpr std::chrono::seconds kFrameBound{5};

struct Held {
    void* object;
    const InterfaceInfo* info;
};

// The caller and the objects it holds, by the numbers it knows them by.
class Connection final : public marshal::Exporter {
public:
    explicit Connection(posix::UniqueFd fd) : fd_(std::move(fd)) {}
    ~Connection() {
        // Newest first: what was made from an object goes before it.
        for (auto it = held_.rbegin(); it != held_.rend(); ++it)
            it->second.info->asUnknown(it->second.object)->Release();
    }
    int fd() const { return fd_.get(); }

    // Takes over the caller's reference without adding one; it is given back by a Release message
    // or by the destructor.
    uint64_t exportObject(void* object, const InterfaceInfo& info) override {
        // Numbers only go up and are not reused after a release, so a late request for a released
        // object finds nothing instead of a newer object.
        uint64_t id = next_++;
        held_.emplace(id, Held{object, &info});
        return id;
    }

    // Serves one message; false when the connection is to be closed (the caller closed it,
    // broke the protocol or stopped reading).
    bool serveOne(GetClassObjectFn getClassObject) {
        std::vector<uint8_t> body;
        if (wire::recvFrame(fd_.get(), body, Clock::now() + kFrameBound) != wire::Io::Ok)
            return false;
        wire::Reader in(body);
        wire::Writer out(128);
        switch (in.value<wire::Message>()) {
        case wire::Message::GetClassObject: {
            Guid clsid = in.value<Guid>();
            Guid iid = in.value<Guid>();
            // The length is checked before the call, so a frame that is too short or too long
            // never reaches the class factory.
            if (!in.atEnd()) return false;
            void* object = nullptr;
            HResult hr = getClassObject(clsid, iid, &object);
            // With a failed status the pointer is passed on as null, whatever the call left in it,
            // so no number goes out beside a failure.
            answerObject(out, failed(hr) ? nullptr : object, hr, iid);
            break;
        }
        case wire::Message::QueryInterface: {
            uint64_t id = in.value<uint64_t>();
            Guid iid = in.value<Guid>();
            auto it = held_.find(id);
            if (!in.atEnd() || it == held_.end()) return false;
            void* object = nullptr;
            // The table is asked first: an interface without an entry could not be exported, so
            // the object is not queried for it.
            HResult hr =
                marshal::findInterface(iid)
                    ? it->second.info->asUnknown(it->second.object)->QueryInterface(iid, &object)
                    : E_NOINTERFACE;
            answerObject(out, failed(hr) ? nullptr : object, hr, iid);
            break;
        }
        case wire::Message::Call: {
            uint64_t id = in.value<uint64_t>();
            uint16_t index = in.value<uint16_t>();
            auto it = held_.find(id);
            // Only ok() is tested here, not atEnd(), because the arguments still follow in the
            // frame. The index is checked against the interface this number was exported as,
            // before it is used on the method table.
            if (!in.ok() || it == held_.end() || index >= it->second.info->methodCount)
                return false;
            const marshal::Method& m = it->second.info->methods[index];
            marshal::CallFrame frame;
            if (!marshal::decodeArguments(m, in, frame)) return false;
            int32_t result = m.invoke(it->second.object, frame.slots.data());
            // The connection passes itself as the Exporter, so interfaces the method hands out can
            // get numbers here too.
            marshal::encodeResults(m, frame, result, out, *this);
            break;
        }
        case wire::Message::Release: {
            uint64_t id = in.value<uint64_t>();
            auto it = held_.find(id);
            if (!in.atEnd() || it == held_.end()) return false;
            // Copied first because erase invalidates the iterator. The entry is gone before the
            // object's Release runs, so the destructor cannot release it a second time.
            Held held = it->second;
            held_.erase(it);
            held.info->asUnknown(held.object)->Release();
            // The proxy's side does not wait after a release; an answer sent here would be read as
            // the answer to its next call.
            return true;  // no answer
        }
        default: return false;
        }
        return wire::sendFrame(fd_.get(), out, Clock::now() + kFrameBound) == wire::Io::Ok;
    }

private:
    // The answer that hands back an object (or the failure): its number on this connection.
    void answerObject(wire::Writer& out, void* object, HResult hr, const Guid& iid) {
        uint64_t id = 0;
        if (object) {
            if (const InterfaceInfo* info = marshal::findInterface(iid)) {
                id = exportObject(object, *info);
            } else {
                // The interface has no entry and so no number can be given; the reference just
                // received is dropped here or it would leak.
                static_cast<IUnknown*>(object)->Release();
                hr = E_NOINTERFACE;
            }
        } else if (succeeded(hr)) {
            hr = E_UNEXPECTED;  // success without an object
        }
        // Status first, then number. The proxy accepts only success with a non-zero number or
        // failure with 0, and takes other pairs as a garbled answer.
        out.value(hr);
        out.value(id);
    }

    posix::UniqueFd fd_;
    // Ordered by number, which is also the order of creation; the destructor's newest-first walk
    // relies on it.
    std::map<uint64_t, Held> held_;
    // Starts at 1 because 0 in an answer means no object.
    uint64_t next_ = 1;
};

// The first frame: "ready", or why this server cannot serve.
void tellCaller(int fd, const std::string& text) {
    // The descriptor is still -1 when the arguments failed before a channel was read.
    if (fd < 0) return;
    wire::Writer w(text.size() + 8);
    w.bytes(text.data(), text.size());
    (void)wire::sendFrame(fd, w, Clock::now() + kFrameBound);
}

}  // namespace

// Arguments come in name and value pairs, and a repeated name overwrites the earlier value. On
// failure, out may already hold what was read before the error, which lets refuseToServe use a
// channel already parsed.
bool parseLocalServerArguments(int argc, char** argv, LocalServerOptions& out, std::string& why) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            why = arg + " needs a value";
            return false;
        }
        std::string value = argv[++i];
        if (arg == "--library") {
            out.library = value;
        } else if (arg == "--channel-fd") {
            char* end = nullptr;
            long fd = std::strtol(value.c_str(), &end, 10);
            // *end rejects trailing text such as "12x". A number too large for long comes back as
            // LONG_MAX and fails the upper limit of 1048576, which also keeps the cast to int
            // exact.
            if (value.empty() || *end || fd < 0 || fd > 1 << 20) {
                why = "--channel-fd " + value + ": not a descriptor";
                return false;
            }
            out.channelFd = static_cast<int>(fd);
        } else {
            why = "unknown argument " + arg;
            return false;
        }
    }
    if (out.channelFd < 0) {
        why = "--channel-fd is missing: the server is started by the component layer";
        return false;
    }
    return true;
}

int refuseToServe(const LocalServerOptions& options, const std::string& why) {
    std::fprintf(stderr, "zorix local server: %s\n", why.c_str());
    tellCaller(options.channelFd, why);
    return 2;
}

int serveLocal(const LocalServerOptions& options, GetClassObjectFn getClassObject) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Without this, writing to a caller that has gone could kill the process before the held
    // objects are released; ignored, the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);
    // Owns the descriptor from here on. On return the destructor body releases the held objects
    // first, and the socket closes after it.
    Connection caller{posix::UniqueFd(options.channelFd)};
    tellCaller(caller.fd(), "ready");
    // A call comes whenever the caller wants; only a frame once begun has a time limit.
    for (;;) {
        pollfd p{caller.fd(), POLLIN, 0};
        const int ready = poll(&p, 1, -1);
        // A signal that interrupts the wait is not an end of the connection.
        if (ready < 0 && errno == EINTR) continue;
        // A hang-up also wakes poll; the read in serveOne then fails and the loop ends with status
        // 0, as it does after a protocol error.
        if (ready < 0 || !caller.serveOne(getClassObject)) return 0;
    }
}

}  // namespace com
