#include "link/ZoRixDll_TLB.h"

#include "com/base/error.h"
#include "com/create.h"
#include "link/ZoRixDll_marshal.h"

IZoClientPtr CoZoClient::Create() {
    // A registration may put the client in a local server: its proxies must be known first.
    registerLinkInterfaces();
    // Each failure says why on standard error; the caller shows only its own message.
    com::Ref<com::IUnknown> unknown;
    com::HResult hr = com::createInstance(CLSID_ZoClient, com::CLSCTX_SERVER, unknown);
    if (com::failed(hr)) {
        com::reportFailure("CoZoClient.Create", com::lastCreateError());
        com::check(hr, "CoZoClient.Create");
    }
    IZoClientPtr client;
    hr = unknown.query(client);
    if (com::failed(hr)) {
        com::reportFailure("CoZoClient.Create", "the object is not a client (no IZoClient)");
        com::check(hr, "CoZoClient.Create: IZoClient");
    }
    return client;
}

IZoClientPtr CoZoClient::CreateRemote(const std::string& MachineName) {
    if (MachineName.empty() || MachineName == "localhost" || MachineName == "127.0.0.1")
        return Create();
    throw com::Error(
        com::CO_E_SERVER_EXEC_FAILURE,
        "CoZoClient.CreateRemote: remote machines are not supported (" + MachineName + ")");
}
