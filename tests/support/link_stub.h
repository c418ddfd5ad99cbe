#pragma once
// The base of every stand-in for the link: each of its operations refuses with
// ZO_E_NOT_SUPPORTED and is counted, so a stand-in overrides only what its test drives and a
// call it did not expect shows in `unexpectedCalls`.
//   class FakeLink final : public testsupport::LinkStub<FakeLink> { ... };
#include <cstdint>

#include "com/base/object.h"
#include "link/ZoRixDll_TLB.h"

namespace testsupport {

template <class Derived>
class LinkStub : public com::Object<Derived, IZoRixSync> {
public:
    ZoStatus Write(int32_t, int32_t, int32_t, const void*) override { return unexpected(); }
    ZoStatus Read(int32_t, int32_t, int32_t, int32_t*, void*) override { return unexpected(); }
    ZoStatus ReadWrite(int32_t, int32_t, int32_t, int32_t*, void*, int32_t, int32_t,
                       const void*) override {
        return unexpected();
    }
    ZoStatus WriteMasked(int32_t, int32_t, int32_t, int32_t) override { return unexpected(); }
    ZoStatus ReadState(int32_t*) override { return unexpected(); }
    ZoStatus ReadDeviceId(int32_t, int32_t*, void*) override { return unexpected(); }
    ZoStatus GetTimeout(int32_t*) override { return unexpected(); }
    ZoStatus SetTimeout(int32_t) override { return unexpected(); }
    ZoStatus Disconnect() override { return unexpected(); }
    ZoStatus Reconnect() override { return unexpected(); }

    int unexpectedCalls = 0;

protected:
    ZoStatus unexpected() {
        ++unexpectedCalls;
        return ZO_E_NOT_SUPPORTED;
    }
};

}  // namespace testsupport
