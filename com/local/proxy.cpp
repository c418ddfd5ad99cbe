#include "com/local/proxy.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace com::marshal {
namespace {

std::atomic<int> channels{0};

// A reply that cannot come: the server is stopped rather than left holding the socket and the
// objects of a caller that has given up on it. A hung server is of no use to anyone.
void stopServer(pid_t server) {
    if (server > 0) kill(server, SIGKILL);
}

}  // namespace

Channel::Channel(posix::UniqueFd fd, pid_t server)
    : fd_(std::move(fd)), server_(server), thread_(std::this_thread::get_id()) {
    ++channels;
}

Channel::~Channel() {
    // Closing (fd_, after this) is what tells the server this caller is gone; it then
    // releases what is left.
    --channels;
}

int Channel::liveChannels() { return channels.load(); }

void Channel::breakOff() {
    if (broken_) return;
    broken_ = true;
    stopServer(server_);
    shutdown(fd_.get(), SHUT_RDWR);
}

Channel::Outcome Channel::transact(wire::Writer& request, std::vector<uint8_t>& answer,
                                   std::chrono::milliseconds bound) {
    std::lock_guard lock(mutex_);
    if (broken_) return Outcome::Lost;
    const auto deadline = wire::Clock::now() + bound;
    wire::Io io = wire::sendFrame(fd_.get(), request, deadline);
    if (io == wire::Io::Ok) io = wire::recvFrame(fd_.get(), answer, deadline, kAnswerSpin);
    if (io == wire::Io::Ok) return Outcome::Ok;
    breakOff();
    return io == wire::Io::TimedOut ? Outcome::TimedOut : Outcome::Lost;
}

void Channel::releaseObject(uint64_t id) {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    wire::Writer w;
    w.value(wire::Message::Release);
    w.value(id);
    // A release is small, and the server reads it before anything else: a short time limit keeps
    // the window's closing from waiting on a server that stopped reading.
    if (wire::sendFrame(fd_.get(), w, wire::Clock::now() + kCallMargin) != wire::Io::Ok) breakOff();
}

ProxyCore::ProxyCore(std::shared_ptr<Channel> channel, uint64_t id, const InterfaceInfo& info)
    : channel_(std::move(channel)), id_(id), info_(info), bound_(info.callBound) {}

ProxyCore::~ProxyCore() = default;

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
    switch (channel_->transact(w, answer, bound_)) {
    case Channel::Outcome::Ok: break;
    case Channel::Outcome::Lost: return RPC_E_DISCONNECTED;
    case Channel::Outcome::TimedOut: return RPC_E_TIMEOUT;
    }
    wire::Reader r(answer);
    HResult hr = r.value<HResult>();
    uint64_t id = r.value<uint64_t>();
    if (!r.atEnd() || (succeeded(hr) != (id != 0))) {
        channel_->breakOff();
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
    switch (channel_->transact(w, answer, bound_)) {
    case Channel::Outcome::Ok: break;
    case Channel::Outcome::Lost: return info_.lost;
    case Channel::Outcome::TimedOut: return info_.timedOut;
    }
    int32_t result = 0;
    if (!applyResults(m, slots, wire::Reader(answer), result, channel_)) {
        channel_->breakOff();
        return info_.lost;
    }
    return result;
}

}  // namespace com::marshal
