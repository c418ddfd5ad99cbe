#include "com/local/local_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "com/local/call_codec.h"
#include "com/local/local_socket.h"
#include "posix/unique_fd.h"

namespace com {
namespace {

using marshal::InterfaceInfo;
using wire::Clock;

// How long the server looks for a caller's next call before it sleeps.
constexpr std::chrono::microseconds kCallSpin{100};

// A caller that has started a frame finishes it within this, or is dropped.
constexpr std::chrono::seconds kFrameBound{5};

struct Held {
    void* object;
    const InterfaceInfo* info;
};

// One caller: its objects, numbered for it alone, so that no caller can name another's.
class Connection final : public marshal::Exporter {
public:
    explicit Connection(posix::UniqueFd fd) : fd_(std::move(fd)) {}
    ~Connection() {
        // Newest first: what was made from an object goes before it.
        for (auto it = held_.rbegin(); it != held_.rend(); ++it)
            it->second.info->asUnknown(it->second.object)->Release();
    }
    int fd() const { return fd_.get(); }

    uint64_t exportObject(void* object, const InterfaceInfo& info) override {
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
            if (!in.atEnd()) return false;
            void* object = nullptr;
            HResult hr = getClassObject(clsid, iid, &object);
            answerObject(out, failed(hr) ? nullptr : object, hr, iid);
            break;
        }
        case wire::Message::QueryInterface: {
            uint64_t id = in.value<uint64_t>();
            Guid iid = in.value<Guid>();
            auto it = held_.find(id);
            if (!in.atEnd() || it == held_.end()) return false;
            void* object = nullptr;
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
            if (!in.ok() || it == held_.end() || index >= it->second.info->methodCount)
                return false;
            const marshal::Method& m = it->second.info->methods[index];
            marshal::CallFrame frame;
            if (!marshal::decodeArguments(m, in, frame)) return false;
            int32_t result = m.invoke(it->second.object, frame.slots.data());
            marshal::encodeResults(m, frame, result, out, *this);
            break;
        }
        case wire::Message::Release: {
            uint64_t id = in.value<uint64_t>();
            auto it = held_.find(id);
            if (!in.atEnd() || it == held_.end()) return false;
            Held held = it->second;
            held_.erase(it);
            held.info->asUnknown(held.object)->Release();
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
                static_cast<IUnknown*>(object)->Release();
                hr = E_NOINTERFACE;
            }
        } else if (succeeded(hr)) {
            hr = E_UNEXPECTED;  // success without an object
        }
        out.value(hr);
        out.value(id);
    }

    posix::UniqueFd fd_;
    std::map<uint64_t, Held> held_;
    uint64_t next_ = 1;
};

void tellStarter(int& readyFd, const std::string& line) {
    if (readyFd < 0) return;
    std::string text = line + "\n";
    ssize_t ignored = write(readyFd, text.data(), text.size());
    (void)ignored;
    close(readyFd);
    readyFd = -1;
}

// A new caller, kept only when it runs as this server's user.
std::unique_ptr<Connection> acceptCaller(int listener) {
    posix::UniqueFd fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return nullptr;
    uid_t uid = 0;
    if (!peerUser(fd.get(), uid) || uid != geteuid()) {
        std::fprintf(stderr, "zorix local server: refused a caller running as uid %ld\n",
                     static_cast<long>(uid));
        return nullptr;
    }
    return std::make_unique<Connection>(std::move(fd));
}

// With no caller left: exits unless one is connecting right now (it holds the start lock
// while it does, or is waiting to be accepted). The socket goes before the lock does, so a
// caller that takes the lock next finds no server and starts a new one.
bool mayExit(const LocalServerOptions& options, int listener,
             std::vector<std::unique_ptr<Connection>>& callers) {
    posix::UniqueFd lock(
        open(startLockPath(options.socketPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) return true;
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
    if (auto caller = acceptCaller(listener)) {
        callers.push_back(std::move(caller));
        return false;
    }
    unlink(options.socketPath.c_str());
    return true;
}

}  // namespace

bool parseLocalServerArguments(int argc, char** argv, LocalServerOptions& out, std::string& why) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            why = arg + " needs a value";
            return false;
        }
        std::string value = argv[++i];
        if (arg == "--socket") {
            out.socketPath = value;
        } else if (arg == "--library") {
            out.library = value;
        } else if (arg == "--ready-fd") {
            char* end = nullptr;
            long fd = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end || fd < 0 || fd > 1 << 20) {
                why = "--ready-fd " + value + ": not a descriptor";
                return false;
            }
            out.readyFd = static_cast<int>(fd);
        } else {
            why = "unknown argument " + arg;
            return false;
        }
    }
    if (out.socketPath.empty() || out.socketPath[0] != '/') {
        why = "--socket must name an absolute path";
        return false;
    }
    return true;
}

int refuseToServe(const LocalServerOptions& options, const std::string& why) {
    std::fprintf(stderr, "zorix local server: %s\n", why.c_str());
    int fd = options.readyFd;
    tellStarter(fd, why);
    return 2;
}

int serveLocal(const LocalServerOptions& options, GetClassObjectFn getClassObject) {
    int readyFd = options.readyFd;
    // Detached from the starter, which waits only for this first process to end.
    pid_t child = fork();
    if (child < 0) return refuseToServe(options, std::string("cannot fork: ") + strerror(errno));
    if (child > 0) _exit(0);
    setsid();
    signal(SIGPIPE, SIG_IGN);

    std::string why;
    posix::UniqueFd listening(listenOn(options.socketPath, why));
    if (!listening) return refuseToServe(options, why);
    const int listener = listening.get();
    tellStarter(readyFd, "ready");

    std::vector<std::unique_ptr<Connection>> callers;
    bool served = false;
    const auto started = Clock::now();
    auto lastServed = started;
    for (;;) {
        if (callers.empty() && (served || Clock::now() - started > kIdleExit) &&
            mayExit(options, listener, callers))
            break;
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (auto& c : callers) fds.push_back({c->fd(), POLLIN, 0});
        // The next call of a command follows the last one's answer within microseconds: look
        // for it a little while before sleeping, which would cost a wake-up on each call.
        int ready = 0;
        do {
            ready = poll(fds.data(), fds.size(), 0);
        } while (ready == 0 && !callers.empty() && Clock::now() < lastServed + kCallSpin);
        if (ready == 0) ready = poll(fds.data(), fds.size(), callers.empty() ? 50 : -1);
        if (ready < 0 && errno != EINTR) break;
        // Callers first; a caller that is done is dropped with its objects.
        for (size_t i = fds.size() - 1; i >= 1; --i) {
            if (!fds[i].revents) continue;
            if (!callers[i - 1]->serveOne(getClassObject))
                callers.erase(callers.begin() + long(i - 1));
            lastServed = Clock::now();
        }
        if (fds[0].revents & POLLIN) {
            if (auto caller = acceptCaller(listener)) {
                callers.push_back(std::move(caller));
                served = true;
            }
        }
    }
    return 0;
}

}  // namespace com
