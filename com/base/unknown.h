#pragma once
// The base interface every component object offers. The layout is plain virtual functions so
// that a shared library built with the same compiler can hand objects across.
#include <cstdint>

#include "com/base/guid.h"
#include "com/base/hresult.h"

namespace com {

struct IUnknown {
    virtual HResult QueryInterface(const Guid& iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;  // objects go away through Release, never through delete
};

// {00000000-0000-0000-C000-000000000046}
inline constexpr Guid IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IClassFactory : IUnknown {
    virtual HResult CreateInstance(IUnknown* outer, const Guid& iid, void** object) = 0;
    virtual HResult LockServer(bool lock) = 0;

protected:
    ~IClassFactory() = default;
};

// {00000001-0000-0000-C000-000000000046}
inline constexpr Guid IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Each interface type names its identifier through this trait, so that Ref<T> can query for it.
template <class T>
struct InterfaceId;

template <>
struct InterfaceId<IUnknown> {
    static constexpr const Guid& value = IID_IUnknown;
};

template <>
struct InterfaceId<IClassFactory> {
    static constexpr const Guid& value = IID_IClassFactory;
};

// What an in-process server exports, under the name kGetClassObjectSymbol.
using GetClassObjectFn = HResult (*)(const Guid& clsid, const Guid& iid, void** object);
inline constexpr const char* kGetClassObjectSymbol = "DllGetClassObject";

}  // namespace com
