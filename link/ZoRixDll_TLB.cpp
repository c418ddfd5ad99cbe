#include "link/ZoRixDll_TLB.h"

#include "com/base/error.h"
#include "com/create.h"
#include "link/ZoRixDll_marshal.h"

IZoClientPtr CoZoClient::Create() {
    // A registration may put the client in a local server: its proxies must be known first.
    registerLinkInterfaces();
    com::Ref<com::IUnknown> unknown;
    com::check(com::createInstance(CLSID_ZoClient, com::CLSCTX_SERVER, unknown),
               "CoZoClient.Create");
    IZoClientPtr client;
    com::check(unknown.query(client), "CoZoClient.Create: IZoClient");
    return client;
}

IZoClientPtr CoZoClient::CreateRemote(const std::string& MachineName) {
    if (MachineName.empty() || MachineName == "localhost" || MachineName == "127.0.0.1")
        return Create();
    throw com::Error(
        com::CO_E_SERVER_EXEC_FAILURE,
        "CoZoClient.CreateRemote: remote machines are not supported (" + MachineName + ")");
}
