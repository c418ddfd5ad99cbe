#pragma once
// The caller's side of a local server: one connection (Channel) shared by the proxies made on
// it, and the proxy of an interface, which sends each call over the connection and waits for
// its answer within a time limit.
//
// Apartment rules: a channel belongs to the thread that opened it; a call from any other
// thread fails without being sent. Calls are one at a time by construction (each blocks until
// answered). Once a call fails on the wire (the server died, garbled an answer or did not
// answer within the time limit) the channel is broken for good: the server, if it is still
// running, is stopped, and every later call fails at once. Each such failure writes one line
// on standard error that says how the server ended.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "com/local/call_codec.h"
#include "com/local/wire.h"
#include "posix/unique_fd.h"

namespace com::marshal {

// What a call may take beyond the time its object itself allows.
inline constexpr std::chrono::milliseconds kCallMargin{1000};
// The time limit of the layer's own calls (IUnknown, IClassFactory).
inline constexpr std::chrono::milliseconds kLayerCallBound{10000};

class Channel {
public:
    enum class Outcome { Ok, Lost, TimedOut };

    // Takes over `fd`, this end of a socket pair whose other end the child process `server`
    // serves. The channel reaps that child: at the end it closes its end and waits up to
    // kCallMargin for the server to exit before it stops it.
    Channel(posix::UniqueFd fd, pid_t server);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Waits up to `bound` for the server's first frame; false, with what it said instead (or
    // why it said nothing), when that is not "ready". The server is stopped then.
    bool greeted(std::chrono::milliseconds bound, std::string& why);
    // Sends `request` and waits for its answer until `bound` has passed.
    Outcome transact(wire::Writer& request, std::vector<uint8_t>& answer,
                     std::chrono::milliseconds bound);
    // Tells the server to release its object `id`; a broken channel drops it, as the server
    // has let go of everything or is about to be stopped.
    void releaseObject(uint64_t id);
    // Marks the channel broken because of `what` the server did, and stops the server.
    void breakOff(const char* what);
    // How the server ended, in words; empty while the channel works.
    std::string reason();

    bool onItsThread() const { return std::this_thread::get_id() == thread_; }

private:
    void breakOffLocked(const char* what);

    std::mutex mutex_;
    posix::UniqueFd fd_;
    pid_t server_;
    bool broken_ = false;
    std::string reason_;
    std::thread::id thread_;
};

// What every proxy holds, whatever its interface.
class ProxyCore {
public:
    ProxyCore(std::shared_ptr<Channel> channel, uint64_t id, const InterfaceInfo& info);
    ~ProxyCore();
    ProxyCore(const ProxyCore&) = delete;
    ProxyCore& operator=(const ProxyCore&) = delete;

    HResult queryInterface(void* self, const Guid& iid, void** object);
    uint32_t addRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // The count left; at 0 the server's object has been released and the proxy must go.
    uint32_t release();
    // Calls method `index` of the interface with the caller's arguments.
    int32_t invoke(size_t index, Slot* slots);

    void setBound(std::chrono::milliseconds bound) { bound_ = bound; }

private:
    // Sends a request of this proxy; a failure writes its line on standard error.
    Channel::Outcome transact(wire::Writer& request, std::vector<uint8_t>& answer);
    // Breaks the channel over an answer that does not fit its call, and says so.
    void garbled();
    void reportLost() noexcept;

    std::shared_ptr<Channel> channel_;
    uint64_t id_;
    const InterfaceInfo& info_;
    std::atomic<uint32_t> refs_{1};
    std::chrono::milliseconds bound_;
};

// The proxy of interface I: IUnknown's part here, I's own methods in a class derived from it,
// each one line: `return call<&I::Method>(arguments...);`.
template <class I>
class Proxy : public I {
public:
    Proxy(std::shared_ptr<Channel> channel, uint64_t id, const InterfaceInfo& info)
        : core_(std::move(channel), id, info) {}

    HResult QueryInterface(const Guid& iid, void** object) override {
        return core_.queryInterface(static_cast<I*>(this), iid, object);
    }
    uint32_t AddRef() override { return core_.addRef(); }
    uint32_t Release() override {
        uint32_t left = core_.release();
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~Proxy() = default;

    template <auto M, class... A>
    int32_t call(A... args) {
        constexpr size_t index = kMethodIndex<I, M>;
        static_assert(index != SIZE_MAX, "the method is not in the interface's list");
        static_assert(std::is_invocable_r_v<int32_t, decltype(M), I*, A...>,
                      "the arguments do not fit the method");
        std::array<Slot, sizeof...(A)> slots{toSlot(args)...};
        return core_.invoke(index, slots.data());
    }

    ProxyCore core_;
};

// makeProxy of an InterfaceInfo for the proxy class P.
template <class P, class I>
void* makeProxy(std::shared_ptr<Channel> channel, uint64_t id, const InterfaceInfo& info) {
    return static_cast<I*>(new (std::nothrow) P(std::move(channel), id, info));
}

// The InterfaceInfo of interface I, whose proxy class is P (the rest as InterfaceInfo says).
template <class I, class P>
constexpr InterfaceInfo interfaceInfo(int32_t lost, int32_t timedOut, int32_t badArgument,
                                      std::chrono::milliseconds callBound) {
    return {&InterfaceId<I>::value,
            kMethodTable<I>.data(),
            kMethodTable<I>.size(),
            &asUnknown<I>,
            &makeProxy<P, I>,
            lost,
            timedOut,
            badArgument,
            callBound};
}

}  // namespace com::marshal
