#pragma once
// How calls of an interface cross to a local server: each method's parameters are described
// from its C++ signature, so that one generic encoder and decoder serve every method and the
// proxies and stubs never marshal by hand.
//
// From the parameter's type:
//   integer or bool              a value, in
//   const T&                     the bytes of T, in (identifiers)
//   T* (T a plain struct/scalar) the bytes of T, in and back out; a null one stays null
//   const void*                  a buffer, in; its length is the nearest integer before it
//   void*                        a buffer, out; its length is the nearest integer before it;
//                                it comes back only when the call succeeds (result not
//                                negative), so a failed call leaves the caller's buffer as it
//                                was
//   I** (I an interface)         an interface reference, out: handed back as a new proxy
//   void**                       the same, of the interface the nearest const Guid& before it
//                                names
//   I*                           an interface reference, in: only a null one can cross
// Results are 32-bit signed statuses.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "com/base/unknown.h"

namespace com::marshal {

enum class Kind : uint8_t {
    Value,
    InRef,
    InOutValue,
    InBytes,
    OutBytes,
    OutInterface,
    InInterface
};

struct Param {
    Kind kind = Kind::Value;
    uint16_t size = 0;          // Value, InRef, InOutValue: bytes of the value
    int bound = -1;             // InBytes, OutBytes: the length parameter; void**: the iid one
    const Guid* iid = nullptr;  // OutInterface from I**: the interface
    bool isSigned = false;      // Value: of a signed type
    bool untyped = false;       // OutInterface from void**: of the interface `bound` names
};

// One argument as the generic code holds it.
struct Slot {
    int64_t value = 0;
    void* ptr = nullptr;
};

inline constexpr size_t kMaxParams = 8;
// The largest buffer one argument may carry; a longer length fails the call unsent.
inline constexpr int64_t kMaxBufferBytes = 16 << 20;

using Invoke = int32_t (*)(void* object, Slot* slots);

struct Method {
    std::array<Param, kMaxParams> params{};
    uint8_t count = 0;
    Invoke invoke = nullptr;  // the server's side: calls the method with decoded arguments
};

class Channel;

// What the generic code knows of one interface.
struct InterfaceInfo {
    const Guid* iid;
    const Method* methods;  // the interface's own methods, in slot order after IUnknown's
    size_t methodCount;
    IUnknown* (*asUnknown)(void* object);
    // A new proxy (one reference) for the server's object `id`, as the interface's pointer;
    // null when out of memory.
    void* (*makeProxy)(std::shared_ptr<Channel> channel, uint64_t id, const InterfaceInfo& info);
    // What a call returns when the server is gone or garbled its answer, did not answer in
    // time, or when an argument cannot cross (a buffer too long, an interface handed in).
    int32_t lost;
    int32_t timedOut;
    int32_t badArgument;
    // How long a call may take before the server counts as dead or hung.
    std::chrono::milliseconds callBound;
};

// Known to the proxies and stubs of this process from now on. IUnknown and IClassFactory are
// known from the start.
void registerInterface(const InterfaceInfo& info);
const InterfaceInfo* findInterface(const Guid& iid);

// ---- Signatures --------------------------------------------------------------------------

template <class F>
struct Signature;
template <class I, class... A>
struct Signature<int32_t (I::*)(A...)> {
    using Interface = I;
    using Args = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
};

template <class T>
constexpr Param paramOf() {
    using V = std::remove_cv_t<std::remove_pointer_t<T>>;
    if constexpr (std::is_same_v<T, const void*>) {
        return {Kind::InBytes, 0, -1, nullptr};
    } else if constexpr (std::is_same_v<T, void*>) {
        return {Kind::OutBytes, 0, -1, nullptr};
    } else if constexpr (std::is_same_v<T, void**>) {
        return {Kind::OutInterface, 0, -1, nullptr, false, true};
    } else if constexpr (std::is_pointer_v<T> && std::is_pointer_v<V>) {
        using I = std::remove_pointer_t<V>;
        static_assert(std::is_base_of_v<IUnknown, I>, "T** must be an interface reference");
        return {Kind::OutInterface, 0, -1, &InterfaceId<I>::value};
    } else if constexpr (std::is_pointer_v<T> && std::is_base_of_v<IUnknown, V>) {
        return {Kind::InInterface, 0, -1, nullptr};
    } else if constexpr (std::is_pointer_v<T>) {
        static_assert(!std::is_const_v<std::remove_pointer_t<T>> && std::is_trivially_copyable_v<V>,
                      "pointers to plain values are passed in and out");
        return {Kind::InOutValue, static_cast<uint16_t>(sizeof(V)), -1, nullptr};
    } else if constexpr (std::is_reference_v<T>) {
        using R = std::remove_cvref_t<T>;
        static_assert(std::is_const_v<std::remove_reference_t<T>> &&
                      std::is_trivially_copyable_v<R>);
        return {Kind::InRef, static_cast<uint16_t>(sizeof(R)), -1, nullptr};
    } else {
        static_assert(std::is_integral_v<T> && sizeof(T) < sizeof(int64_t));
        return {Kind::Value, static_cast<uint16_t>(sizeof(T)), -1, nullptr, std::is_signed_v<T>};
    }
}

template <class T>
requires(!std::is_class_v<T>) Slot toSlot(T arg) {
    Slot s;
    if constexpr (std::is_pointer_v<T>)
        s.ptr = const_cast<void*>(static_cast<const void*>(arg));
    else
        s.value = static_cast<int64_t>(arg);
    return s;
}
template <class T>
requires std::is_class_v<T> Slot toSlot(const T& arg) {
    Slot s;
    s.ptr = const_cast<T*>(&arg);
    return s;
}

template <class T>
T fromSlot(const Slot& s) {
    if constexpr (std::is_pointer_v<T>)
        return static_cast<T>(s.ptr);
    else if constexpr (std::is_reference_v<T>)
        return *static_cast<std::remove_reference_t<T>*>(s.ptr);
    else
        return static_cast<T>(s.value);
}

template <auto M, size_t... Is>
int32_t invokeWith(void* object, Slot* slots, std::index_sequence<Is...>) {
    using S = Signature<decltype(M)>;
    auto* self = static_cast<typename S::Interface*>(object);
    return (self->*M)(fromSlot<std::tuple_element_t<Is, typename S::Args>>(slots[Is])...);
}

template <auto M>
int32_t invoke(void* object, Slot* slots) {
    return invokeWith<M>(object, slots, std::make_index_sequence<Signature<decltype(M)>::arity>{});
}

// Binds each buffer to the nearest integer before it, and each void** to the nearest
// identifier before it; a method whose parameters do not allow that fails to compile.
constexpr void bindParams(Method& m) {
    for (int i = 0; i < m.count; ++i) {
        Param& p = m.params[size_t(i)];
        const bool buffer = p.kind == Kind::InBytes || p.kind == Kind::OutBytes;
        if (!buffer && !p.untyped) continue;
        const Kind wanted = buffer ? Kind::Value : Kind::InRef;
        for (int j = i - 1; j >= 0 && p.bound < 0; --j)
            if (m.params[size_t(j)].kind == wanted) p.bound = j;
        if (p.bound < 0) throw "a buffer needs its length, a void** its identifier, before it";
    }
}

template <auto M, size_t... Is>
constexpr Method methodOf(std::index_sequence<Is...>) {
    using S = Signature<decltype(M)>;
    static_assert(S::arity <= kMaxParams);
    Method m;
    m.count = static_cast<uint8_t>(S::arity);
    ((m.params[Is] = paramOf<std::tuple_element_t<Is, typename S::Args>>()), ...);
    bindParams(m);
    m.invoke = &invoke<M>;
    return m;
}

// The method table of an interface whose Methods<I> names `list`: its own methods as member
// pointers, in slot order.
template <class I>
struct Methods;

template <class I, size_t... Ks>
constexpr auto methodTable(std::index_sequence<Ks...>) {
    constexpr auto& list = Methods<I>::list;
    return std::array<Method, sizeof...(Ks)>{methodOf<std::get<Ks>(list)>(
        std::make_index_sequence<
            Signature<std::remove_cvref_t<decltype(std::get<Ks>(list))>>::arity>{})...};
}

template <auto>
struct Constant {};

template <class I, auto M, size_t... Ks>
constexpr size_t indexIn(std::index_sequence<Ks...>) {
    constexpr auto& list = Methods<I>::list;
    size_t found = SIZE_MAX;
    ((found = std::is_same_v<Constant<std::get<Ks>(list)>, Constant<M>> ? Ks : found), ...);
    return found;
}

// The index of method M in Methods<I>::list.
template <class I, auto M>
inline constexpr size_t kMethodIndex = indexIn<I, M>(
    std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Methods<I>::list)>>>{});

template <class I>
inline constexpr auto kMethodTable = methodTable<I>(
    std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Methods<I>::list)>>>{});

template <class I>
IUnknown* asUnknown(void* object) {
    return static_cast<I*>(object);
}

}  // namespace com::marshal
