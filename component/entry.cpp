// The in-process server's entry: the one exported symbol and the class factory behind it.
#include <type_traits>

#include "com/base/object.h"
#include "component/zo_client.h"
#include "link/ZoRixDll_TLB.h"

namespace component {
namespace {

// Makes a new ZoClient for each CreateInstance and keeps no state of its own between calls.
class ClientFactory final : public com::Object<ClientFactory, com::IClassFactory> {
public:
    ClientFactory() = default;

    com::HResult CreateInstance(com::IUnknown* outer, const com::Guid& iid,
                                void** object) override {
        if (!object) return com::E_POINTER;
        *object = nullptr;
        if (outer) return com::CLASS_E_NOAGGREGATION;
        ZoClient* client = ZoClient::create();
        if (!client) return com::E_OUTOFMEMORY;
        // QueryInterface takes a reference for the caller, and the Release after it gives up the
        // one from create(). If iid is refused, that Release drops the last reference and the
        // client goes away.
        com::HResult hr = client->QueryInterface(iid, object);
        client->Release();
        return hr;
    }

    // The component layer never unloads a server, so there is nothing to pin.
    com::HResult LockServer(bool) override { return com::S_OK; }

private:
    // The destructor is private, so outside code can neither delete a factory nor hold one as a
    // local variable; the base needs this friendship to destroy it.
    friend class com::Object<ClientFactory, com::IClassFactory>;
    ~ClientFactory() override = default;
};

}  // namespace
}  // namespace component

// The C linkage keeps the name unmangled and the attribute exports it even from a build with
// hidden symbols, so a lookup by name finds it.
extern "C" __attribute__((visibility("default"))) com::HResult DllGetClassObject(
    const com::Guid& clsid, const com::Guid& iid, void** object) {
    if (!object) return com::E_POINTER;
    *object = nullptr;
    if (!(clsid == CLSID_ZoClient)) return com::CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = component::ClientFactory::create();
    if (!factory) return com::E_OUTOFMEMORY;
    com::HResult hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
}

static_assert(std::is_same_v<decltype(&DllGetClassObject), com::GetClassObjectFn>,
              "the export must match what the component layer looks up");
