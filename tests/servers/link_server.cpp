// A stand-in for the link component, registered under its class identifier by the tests.
// Built several ways (see CMakeLists.txt): Connect succeeds, Connect fails, the created object
// offers no client interface, or the link's Read aborts or hangs. Every Connect and every final
// release is logged, so a test can check what the program passed and in which order it let go.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "com/base/object.h"
#include "link/ZoRixDll_TLB.h"
#include "tests/servers/test_servers.h"
#include "tests/support/link_stub.h"

#ifndef LINK_SERVER_CONNECT_STATUS
#error "LINK_SERVER_CONNECT_STATUS must be defined"
#endif
#ifndef LINK_SERVER_OFFERS_CLIENT
#error "LINK_SERVER_OFFERS_CLIENT must be defined"
#endif
#ifndef LINK_SERVER_READ_FAULT
#define LINK_SERVER_READ_FAULT 0  // 1: Read aborts, 2: Read hangs
#endif

namespace {

std::string eventLog;

void note(const std::string& line) { eventLog += line + "\n"; }

// Every operation refuses: the tests of this stand-in look only at creation, Connect and release.
// The faulty variants' Read takes its process down or never returns, as a fault inside a
// link can; their GetTimeout names the timeout a caller may bound its calls by.
class Link final : public testsupport::LinkStub<Link> {
public:
    ~Link() override { note("final release link"); }
#if LINK_SERVER_READ_FAULT
    ZoStatus GetTimeout(int32_t* milliseconds) override {
        *milliseconds = testservers::kFaultyLinkTimeoutMs;
        return ZO_OK;
    }
    ZoStatus Read(int32_t, int32_t, int32_t, int32_t*, void*) override {
#if LINK_SERVER_READ_FAULT == 1
        std::abort();
#else
        for (;;) pause();
#endif
    }
#endif
};

class Client final : public com::Object<Client, IZoClient> {
public:
    ~Client() override { note("final release client"); }

    ZoStatus Connect(NemNetId* netId, int32_t port, IZoRixSync** rix) override {
        std::string line = "connect";
        if (netId)
            for (uint8_t b : netId->b) line += " " + std::to_string(b);
        else
            line += " (no address)";
        note(line + " port " + std::to_string(port));
        if (!rix) return ZO_E_BAD_ARGUMENT;
        *rix = nullptr;
        if (LINK_SERVER_CONNECT_STATUS < 0) return LINK_SERVER_CONNECT_STATUS;
        *rix = Link::create();
        return *rix ? LINK_SERVER_CONNECT_STATUS : ZO_E_OUT_OF_MEMORY;
    }
};

// An object that is created but is not a client.
class Stranger final : public com::Object<Stranger, testservers::ITestThing> {
public:
    ~Stranger() override { note("final release stranger"); }
    int answer() override { return 0; }
};

class Factory final : public com::Object<Factory, com::IClassFactory> {
public:
    com::HResult CreateInstance(com::IUnknown* outer, const com::Guid& iid,
                                void** object) override {
        if (!object) return com::E_POINTER;
        *object = nullptr;
        if (outer) return com::CLASS_E_NOAGGREGATION;
        com::IUnknown* created;
        if (LINK_SERVER_OFFERS_CLIENT)
            created = static_cast<IZoClient*>(Client::create());
        else
            created = static_cast<testservers::ITestThing*>(Stranger::create());
        if (!created) return com::E_OUTOFMEMORY;
        com::HResult hr = created->QueryInterface(iid, object);
        created->Release();
        return hr;
    }
    com::HResult LockServer(bool) override { return com::S_OK; }
};

}  // namespace

extern "C" com::HResult DllGetClassObject(const com::Guid& clsid, const com::Guid& iid,
                                          void** object) {
    if (!object) return com::E_POINTER;
    *object = nullptr;
    if (!(clsid == CLSID_ZoClient)) return com::CLASS_E_CLASSNOTAVAILABLE;
    Factory* factory = Factory::create();
    if (!factory) return com::E_OUTOFMEMORY;
    com::HResult hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
}

extern "C" const char* zorix_test_link_log() { return eventLog.c_str(); }
