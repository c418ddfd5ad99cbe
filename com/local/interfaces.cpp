// The interfaces the layer itself marshals (IUnknown, IClassFactory), and the table of every
// interface known to this process's proxies and stubs.
#include <mutex>
#include <vector>

#include "com/local/proxy.h"

namespace com::marshal {

template <>
struct Methods<IUnknown> {
    static constexpr auto list = std::tuple{};
};

template <>
struct Methods<IClassFactory> {
    static constexpr auto list =
        std::tuple{&IClassFactory::CreateInstance, &IClassFactory::LockServer};
};

namespace {

class UnknownProxy final : public Proxy<IUnknown> {
    using Proxy::Proxy;
};

class ClassFactoryProxy final : public Proxy<IClassFactory> {
public:
    using Proxy::Proxy;
    HResult CreateInstance(IUnknown* outer, const Guid& iid, void** object) override {
        // Aggregation cannot span two processes.
        if (outer) {
            if (object) *object = nullptr;
            return CLASS_E_NOAGGREGATION;
        }
        return call<&IClassFactory::CreateInstance>(outer, iid, object);
    }
    HResult LockServer(bool lock) override { return call<&IClassFactory::LockServer>(lock); }
};

const InterfaceInfo kUnknown = interfaceInfo<IUnknown, UnknownProxy>(
    RPC_E_DISCONNECTED, RPC_E_TIMEOUT, E_INVALIDARG, kLayerCallBound);
const InterfaceInfo kClassFactory = interfaceInfo<IClassFactory, ClassFactoryProxy>(
    RPC_E_DISCONNECTED, RPC_E_TIMEOUT, E_INVALIDARG, kLayerCallBound);

struct Table {
    std::mutex mutex;
    std::vector<const InterfaceInfo*> known{&kUnknown, &kClassFactory};
};

// Built on first use, so a registration made during static initialisation finds the two built-in
// entries already there.
Table& table() {
    static Table t;
    return t;
}

}  // namespace

// Keeps the address and makes no copy, so info must stay alive as long as lookups or proxies may
// use it.
void registerInterface(const InterfaceInfo& info) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    for (const InterfaceInfo*& known : t.known)
        if (*known->iid == *info.iid) {
            // A second registration of the same identifier replaces the first in place, so an
            // identifier has at most one entry.
            known = &info;
            return;
        }
    t.known.push_back(&info);
}

const InterfaceInfo* findInterface(const Guid& iid) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    for (const InterfaceInfo* known : t.known)
        if (*known->iid == iid) return known;
    return nullptr;
}

}  // namespace com::marshal
