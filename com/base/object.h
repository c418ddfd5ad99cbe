/*
 * Implements the three IUnknown methods once for a whole list of interfaces. An object starts with
 * one reference, a successful QueryInterface adds one, and the Release that reaches zero deletes
 * it as Derived.
 */
#pragma once
// Reference counting and interface lookup for objects that implement interfaces. Use as
//   class Thing final : public com::Object<Thing, IFoo, IBar> { ... };
// and create with com::Object<...>::create(args...), which hands back one reference.
#include <atomic>
#include <new>
#include <tuple>
#include <type_traits>

#include "com/base/unknown.h"

namespace com {

template <class Derived, class... Interfaces>
class Object : public Interfaces... {
    static_assert(sizeof...(Interfaces) > 0);

public:
    HResult QueryInterface(const Guid& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // With several interfaces IUnknown is an ambiguous base, so the cast goes through the
        // first one. Each query thus gives the same IUnknown pointer, which lets callers compare
        // identity.
        if (iid == IID_IUnknown) {
            *object = static_cast<IUnknown*>(static_cast<First*>(this));
        } else {
            (void)(... || tryCast<Interfaces>(iid, object));
        }
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() override {
        uint32_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        // The count is kept in a local because the object may be gone after this line.
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

    template <class... Args>
    static Derived* create(Args&&... args) {
        // Null when memory runs out, so callers must check.
        return new (std::nothrow) Derived(std::forward<Args>(args)...);
    }

protected:
    Object() = default;
    virtual ~Object() = default;

private:
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

    template <class I>
    bool tryCast(const Guid& iid, void** object) {
        if (!(iid == InterfaceId<I>::value)) return false;
        *object = static_cast<I*>(this);
        return true;
    }

    std::atomic<uint32_t> count_{1};
};

}  // namespace com
