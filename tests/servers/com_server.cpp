// The generic in-process server the component layer's tests create from: one good class, one
// whose factory refuses, and nothing for any other class.
#include <atomic>

#include "com/base/object.h"
#include "tests/servers/test_servers.h"

namespace {

using namespace testservers;

// Counts Thing and Factory objects together, raised in their constructors and lowered in their
// destructors, so a reference that is never released leaves it above zero.
std::atomic<int> live{0};

class Thing final : public com::Object<Thing, ITestThing> {
public:
    Thing() { ++live; }
    ~Thing() override { --live; }
    int answer() override { return 42; }
};

class Factory final : public com::Object<Factory, com::IClassFactory> {
public:
    explicit Factory(bool refuses) : refuses_(refuses) { ++live; }
    ~Factory() override { --live; }

    com::HResult CreateInstance(com::IUnknown* outer, const com::Guid& iid,
                                void** object) override {
        if (!object) return com::E_POINTER;
        *object = nullptr;
        if (outer) return com::CLASS_E_NOAGGREGATION;
        if (refuses_) return com::E_OUTOFMEMORY;
        Thing* thing = Thing::create();
        if (!thing) return com::E_OUTOFMEMORY;
        // QueryInterface takes a reference of its own when it succeeds, so the Release below drops
        // only the one from creation. For an interface Thing lacks, that Release is the last one
        // and destroys it.
        com::HResult hr = thing->QueryInterface(iid, object);
        thing->Release();
        return hr;
    }
    com::HResult LockServer(bool) override { return com::S_OK; }

private:
    bool refuses_;
};

}  // namespace

extern "C" com::HResult DllGetClassObject(const com::Guid& clsid, const com::Guid& iid,
                                          void** object) {
    if (!object) return com::E_POINTER;
    *object = nullptr;
    if (!(clsid == CLSID_Good) && !(clsid == CLSID_FactoryRefuses))
        return com::CLASS_E_CLASSNOTAVAILABLE;
    // CLSID_Good gives refuses_ false, CLSID_FactoryRefuses true. Getting the factory works the
    // same either way; the refusal shows only in CreateInstance.
    Factory* factory = Factory::create(clsid == CLSID_FactoryRefuses);
    if (!factory) return com::E_OUTOFMEMORY;
    com::HResult hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
}

extern "C" int zorix_test_live_objects() { return live.load(); }
