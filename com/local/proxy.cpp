#include "com/local/proxy.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix/stderr_line.h"
#include "posix/wait.h"

namespace com::marshal {
namespace {

// How the child `server` ended, once it has: waits up to `grace` for it to end by itself and
// stops it after that. Empty when it was stopped here (or was not this process's child).
std::string reap(pid_t server, std::chrono::milliseconds grace) {
    int status = 0;
    pid_t got = waitpid(server, &status, WNOHANG);
    if (got == 0) {
        posix::UniqueFd ended(static_cast<int>(syscall(SYS_pidfd_open, server, 0)));
        if (ended) posix::waitReady(ended.get(), POLLIN, wire::Clock::now() + grace);
        got = waitpid(server, &status, WNOHANG);
    }
    if (got == 0) {
        // Still the unreaped child, so the number cannot name any other process yet.
        kill(server, SIGKILL);
        while (waitpid(server, &status, 0) < 0 && errno == EINTR) {}
        return {};
    }
    if (got != server) return {};
    if (WIFEXITED(status)) return "it exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = strsignal(WTERMSIG(status));
        return "it ended on signal " + std::to_string(WTERMSIG(status)) + " (" +
               (name ? name : "?") + ")";
    }
    return {};
}

}  // namespace

Channel::Channel(posix::UniqueFd fd, pid_t server)
    : fd_(std::move(fd)), server_(server), thread_(std::this_thread::get_id()) {}

Channel::~Channel() {
    // Closing tells the server this caller is gone; it then releases what is left and exits.
    fd_.reset();
    if (!broken_) reap(server_, kCallMargin);
}

void Channel::breakOff(const char* what) {
    std::lock_guard lock(mutex_);
    breakOffLocked(what);
}

std::string Channel::reason() {
    std::lock_guard lock(mutex_);
    return reason_;
}

void Channel::breakOffLocked(const char* what) {
    if (broken_) return;
    broken_ = true;
    shutdown(fd_.get(), SHUT_RDWR);
    // A server that closed its end is ending already: it gets a moment to, so that what it
    // died of can be told.
    const std::string ended = reap(server_, what ? std::chrono::milliseconds(0) : kCallMargin);
    reason_ = "the local server is gone: ";
    if (what)
        reason_ += std::string(what) + ", and was stopped";
    else
        reason_ += ended.empty() ? std::string("it closed the connection and was stopped") : ended;
}

bool Channel::greeted(std::chrono::milliseconds bound, std::string& why) {
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> first;
    const wire::Io io = wire::recvFrame(fd_.get(), first, wire::Clock::now() + bound);
    const std::string said(first.begin(), first.end());
    if (io == wire::Io::Ok && said == "ready") return true;
    if (io == wire::Io::Ok)
        why = said;
    else if (io == wire::Io::TimedOut)
        why = "it did not say it was ready within " + std::to_string(bound.count()) + " ms";
    else
        why = "it ended without saying why";
    breakOffLocked("it did not start");
    return false;
}

Channel::Outcome Channel::transact(wire::Writer& request, std::vector<uint8_t>& answer,
                                   std::chrono::milliseconds bound) {
    std::lock_guard lock(mutex_);
    if (broken_) return Outcome::Lost;
    const auto deadline = wire::Clock::now() + bound;
    wire::Io io = wire::sendFrame(fd_.get(), request, deadline);
    if (io == wire::Io::Ok) io = wire::recvFrame(fd_.get(), answer, deadline);
    if (io == wire::Io::Ok) return Outcome::Ok;
    if (io == wire::Io::TimedOut) {
        const std::string what =
            "it did not answer within " + std::to_string(bound.count()) + " ms";
        breakOffLocked(what.c_str());
        return Outcome::TimedOut;
    }
    breakOffLocked(io == wire::Io::Closed ? nullptr : "the connection to it failed");
    return Outcome::Lost;
}

void Channel::releaseObject(uint64_t id) {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    wire::Writer w;
    w.value(wire::Message::Release);
    w.value(id);
    // A release is small, and the server reads it before anything else: a short time limit keeps
    // the window's closing from waiting on a server that stopped reading.
    if (wire::sendFrame(fd_.get(), w, wire::Clock::now() + kCallMargin) != wire::Io::Ok)
        breakOffLocked("it took no release");
}

ProxyCore::ProxyCore(std::shared_ptr<Channel> channel, uint64_t id, const InterfaceInfo& info)
    : channel_(std::move(channel)), id_(id), info_(info), bound_(info.callBound) {}

ProxyCore::~ProxyCore() = default;

Channel::Outcome ProxyCore::transact(wire::Writer& request, std::vector<uint8_t>& answer) {
    const Channel::Outcome outcome = channel_->transact(request, answer, bound_);
    if (outcome != Channel::Outcome::Ok) reportLost();
    return outcome;
}

void ProxyCore::garbled() {
    channel_->breakOff("it garbled an answer");
    reportLost();
}

void ProxyCore::reportLost() noexcept {
    try {
        posix::writeStderr("zorixcom: a call failed: " + channel_->reason() + "\n");
    } catch (...) {
        // Out of memory for the text: the status is what counts.
    }
}

uint32_t ProxyCore::release() {
    uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) channel_->releaseObject(id_);
    return left;
}

HResult ProxyCore::queryInterface(void* self, const Guid& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == *info_.iid) {
        addRef();
        *object = self;
        return S_OK;
    }
    const InterfaceInfo* target = findInterface(iid);
    if (!target) return E_NOINTERFACE;  // no proxy could carry it, whatever the object offers
    if (!channel_->onItsThread()) return RPC_E_WRONG_THREAD;
    wire::Writer w;
    w.value(wire::Message::QueryInterface);
    w.value(id_);
    w.value(iid);
    std::vector<uint8_t> answer;
    switch (transact(w, answer)) {
    case Channel::Outcome::Ok: break;
    case Channel::Outcome::Lost: return RPC_E_DISCONNECTED;
    case Channel::Outcome::TimedOut: return RPC_E_TIMEOUT;
    }
    wire::Reader r(answer);
    HResult hr = r.value<HResult>();
    uint64_t id = r.value<uint64_t>();
    if (!r.atEnd() || (succeeded(hr) != (id != 0))) {
        garbled();
        return RPC_E_DISCONNECTED;
    }
    if (failed(hr)) return hr;
    void* proxy = target->makeProxy(channel_, id, *target);
    if (!proxy) {
        channel_->releaseObject(id);
        return E_OUTOFMEMORY;
    }
    *object = proxy;
    return S_OK;
}

int32_t ProxyCore::invoke(size_t index, Slot* slots) {
    if (index >= info_.methodCount) return info_.badArgument;
    if (!channel_->onItsThread()) return info_.lost;
    const Method& m = info_.methods[index];
    wire::Writer w(128);
    w.value(wire::Message::Call);
    w.value(id_);
    w.value(static_cast<uint16_t>(index));
    if (!encodeArguments(m, slots, w)) return info_.badArgument;
    std::vector<uint8_t> answer;
    switch (transact(w, answer)) {
    case Channel::Outcome::Ok: break;
    case Channel::Outcome::Lost: return info_.lost;
    case Channel::Outcome::TimedOut: return info_.timedOut;
    }
    int32_t result = 0;
    if (!applyResults(m, slots, wire::Reader(answer), result, channel_)) {
        garbled();
        return info_.lost;
    }
    return result;
}

}  // namespace com::marshal
