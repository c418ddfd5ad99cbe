#include "link/ZoRixDll_marshal.h"

#include <mutex>

#include "com/local/proxy.h"
#include "link/ZoRixDll_TLB.h"

namespace com::marshal {

template <>
struct Methods<IZoClient> {
    static constexpr auto list = std::tuple{&IZoClient::Connect};
};

template <>
struct Methods<IZoRixSync> {
    static constexpr auto list =
        std::tuple{&IZoRixSync::Write,       &IZoRixSync::Read,       &IZoRixSync::ReadWrite,
                   &IZoRixSync::WriteMasked, &IZoRixSync::ReadState,  &IZoRixSync::ReadDeviceId,
                   &IZoRixSync::GetTimeout,  &IZoRixSync::SetTimeout, &IZoRixSync::Disconnect,
                   &IZoRixSync::Reconnect};
};

}  // namespace com::marshal

namespace {

using com::marshal::Proxy;

// A call the link has not told its timeout for may take the longest one it accepts.
constexpr std::chrono::milliseconds kLinkCallBound =
    std::chrono::milliseconds(ZO_MAX_TIMEOUT_MS) + com::marshal::kCallMargin;

class ClientProxy final : public Proxy<IZoClient> {
public:
    using Proxy::Proxy;
    ZoStatus Connect(NemNetId* netId, int32_t port, IZoRixSync** rix) override {
        return call<&IZoClient::Connect>(netId, port, rix);
    }
};

// Each call is bounded by the link's own timeout plus a margin: a server that takes longer
// than the link itself would is dead or hung. The timeout is asked for before the first call
// and follows SetTimeout.
class LinkProxy final : public Proxy<IZoRixSync> {
public:
    using Proxy::Proxy;
    ZoStatus Write(int32_t group, int32_t offset, int32_t length, const void* data) override {
        return bounded<&IZoRixSync::Write>(group, offset, length, data);
    }
    ZoStatus Read(int32_t group, int32_t offset, int32_t length, int32_t* cbRead,
                  void* buffer) override {
        return bounded<&IZoRixSync::Read>(group, offset, length, cbRead, buffer);
    }
    ZoStatus ReadWrite(int32_t group, int32_t readOffset, int32_t readLength, int32_t* cbRead,
                       void* readBuffer, int32_t writeOffset, int32_t writeLength,
                       const void* writeData) override {
        return bounded<&IZoRixSync::ReadWrite>(group, readOffset, readLength, cbRead, readBuffer,
                                               writeOffset, writeLength, writeData);
    }
    ZoStatus WriteMasked(int32_t group, int32_t offset, int32_t andMask, int32_t orMask) override {
        return bounded<&IZoRixSync::WriteMasked>(group, offset, andMask, orMask);
    }
    ZoStatus ReadState(int32_t* state) override { return bounded<&IZoRixSync::ReadState>(state); }
    ZoStatus ReadDeviceId(int32_t length, int32_t* cbRead, void* buffer) override {
        return bounded<&IZoRixSync::ReadDeviceId>(length, cbRead, buffer);
    }
    ZoStatus GetTimeout(int32_t* milliseconds) override {
        ZoStatus status = call<&IZoRixSync::GetTimeout>(milliseconds);
        if (status >= 0 && milliseconds) useTimeout(*milliseconds);
        return status;
    }
    ZoStatus SetTimeout(int32_t milliseconds) override {
        learnBound();
        ZoStatus status = call<&IZoRixSync::SetTimeout>(milliseconds);
        if (status >= 0) useTimeout(milliseconds);
        return status;
    }
    ZoStatus Disconnect() override { return bounded<&IZoRixSync::Disconnect>(); }
    ZoStatus Reconnect() override { return bounded<&IZoRixSync::Reconnect>(); }

private:
    // A call within the link's bound, which is asked for before the first.
    template <auto M, class... A>
    ZoStatus bounded(A... args) {
        learnBound();
        return call<M>(args...);
    }
    void learnBound() {
        if (known_) return;
        int32_t ms = 0;
        GetTimeout(&ms);
        known_ = true;  // asked once: a link that cannot say keeps the longest limit
    }
    void useTimeout(int32_t ms) {
        known_ = true;
        if (ms > 0) core_.setBound(std::chrono::milliseconds(ms) + com::marshal::kCallMargin);
    }

    bool known_ = false;
};

const com::marshal::InterfaceInfo kClient = com::marshal::interfaceInfo<IZoClient, ClientProxy>(
    ZO_E_NOT_CONNECTED, ZO_E_TIMEOUT, ZO_E_BAD_ARGUMENT, kLinkCallBound);
const com::marshal::InterfaceInfo kLink = com::marshal::interfaceInfo<IZoRixSync, LinkProxy>(
    ZO_E_NOT_CONNECTED, ZO_E_TIMEOUT, ZO_E_BAD_ARGUMENT, kLinkCallBound);

}  // namespace

void registerLinkInterfaces() {
    static std::once_flag once;
    // Create comes here every time, but only the first call registers; callers on other threads
    // wait until it has finished. If registering throws, the flag stays unset and the next call
    // tries again.
    std::call_once(once, [] {
        com::marshal::registerInterface(kClient);
        com::marshal::registerInterface(kLink);
    });
}
