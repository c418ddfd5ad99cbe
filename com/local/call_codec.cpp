#include "com/local/call_codec.h"

#include "com/local/proxy.h"

#include <algorithm>
#include <cstring>

namespace com::marshal {

int64_t boundLength(const Method& m, const Slot* slots, size_t param) {
    const int bound = m.params[param].bound;
    if (bound < 0 || bound >= m.count) return 0;
    return std::max<int64_t>(0, slots[bound].value);
}

namespace {

// The interface an out reference of parameter `i` is of: its own, or the one its bound
// parameter names.
const Guid* outInterfaceId(const Method& m, const Slot* slots, size_t i) {
    const Param& p = m.params[i];
    if (p.iid) return p.iid;
    if (p.bound < 0 || p.bound >= m.count || m.params[p.bound].kind != Kind::InRef) return nullptr;
    return static_cast<const Guid*>(slots[p.bound].ptr);
}

bool fitsParameter(const Param& p, int64_t v) {
    const int bits = 8 * p.size;
    if (p.isSigned) return v >= -(int64_t(1) << (bits - 1)) && v < (int64_t(1) << (bits - 1));
    return v >= 0 && v < (int64_t(1) << bits);
}

}  // namespace

bool encodeArguments(const Method& m, const Slot* slots, wire::Writer& out) {
    for (size_t i = 0; i < m.count; ++i) {
        const Param& p = m.params[i];
        const Slot& s = slots[i];
        switch (p.kind) {
        case Kind::Value: out.value(s.value); break;
        case Kind::InRef: out.bytes(s.ptr, p.size); break;
        case Kind::InOutValue:
            out.value<uint8_t>(s.ptr != nullptr);
            if (s.ptr) out.bytes(s.ptr, p.size);
            break;
        case Kind::InBytes:
        case Kind::OutBytes: {
            out.value<uint8_t>(s.ptr != nullptr);
            if (!s.ptr) break;
            int64_t n = boundLength(m, slots, i);
            if (n > kMaxBufferBytes) return false;
            out.value(static_cast<uint32_t>(n));
            if (p.kind == Kind::InBytes) out.bytes(s.ptr, static_cast<size_t>(n));
            break;
        }
        case Kind::OutInterface:
            if (s.ptr && !outInterfaceId(m, slots, i)) return false;
            out.value<uint8_t>(s.ptr != nullptr);
            break;
        case Kind::InInterface:
            if (s.ptr) return false;
            break;
        }
    }
    return true;
}

namespace {

// One pass over an answer: checks it when `apply` is false, writes it into the caller's
// arguments when true. The check pass runs first, so an answer is applied whole or not at all.
bool walkResults(const Method& m, Slot* slots, wire::Reader in, int32_t& result, bool apply,
                 const std::shared_ptr<Channel>& channel) {
    result = in.value<int32_t>();
    for (size_t i = 0; i < m.count && in.ok(); ++i) {
        const Param& p = m.params[i];
        Slot& s = slots[i];
        if (!s.ptr) continue;
        switch (p.kind) {
        case Kind::InOutValue:
            if (const uint8_t* at = in.bytes(p.size); at && apply) std::memcpy(s.ptr, at, p.size);
            break;
        case Kind::OutBytes:
            if (result >= 0) {
                size_t n = static_cast<size_t>(boundLength(m, slots, i));
                if (const uint8_t* at = in.bytes(n); at && apply && n) std::memcpy(s.ptr, at, n);
            }
            break;
        case Kind::OutInterface: {
            uint64_t id = in.value<uint64_t>();
            const InterfaceInfo* info = findInterface(*outInterfaceId(m, slots, i));
            if (id != 0 && !info) return false;
            if (!apply) break;
            void* proxy = id ? info->makeProxy(channel, id, *info) : nullptr;
            if (id && !proxy) channel->releaseObject(id);  // out of memory: the server lets go
            *static_cast<void**>(s.ptr) = proxy;
            break;
        }
        default: break;
        }
    }
    return in.atEnd();
}

}  // namespace

bool applyResults(const Method& m, Slot* slots, wire::Reader in, int32_t& result,
                  const std::shared_ptr<Channel>& channel) {
    if (!walkResults(m, slots, in, result, false, channel)) return false;
    return walkResults(m, slots, in, result, true, channel);
}

namespace {

// Decodes argument `i` into the frame; `sent` receives a buffer's length as the caller sent
// it. False when the argument cannot be what its parameter takes.
bool decodeArgument(const Param& p, wire::Reader& in, CallFrame& frame, size_t i, int64_t& sent) {
    Slot& s = frame.slots[i];
    std::vector<uint8_t>& buffer = frame.buffers[i];
    switch (p.kind) {
    case Kind::Value:
        s.value = in.value<int64_t>();
        // A value its parameter's type cannot hold would reach the method as another one
        // than the buffer lengths were checked against.
        return fitsParameter(p, s.value);
    case Kind::InRef:
    case Kind::InOutValue:
        if (p.kind == Kind::InOutValue && !in.value<uint8_t>()) return true;  // a null one
        if (const uint8_t* at = in.bytes(p.size)) {
            buffer.assign(at, at + p.size);
            s.ptr = buffer.data();
        }
        return true;
    case Kind::InBytes:
    case Kind::OutBytes: {
        if (!in.value<uint8_t>()) return true;  // a null one
        const uint32_t n = in.value<uint32_t>();
        if (n > kMaxBufferBytes) return false;
        sent = n;
        if (p.kind == Kind::InBytes) {
            const uint8_t* at = in.bytes(n);
            if (!at) return false;
            buffer.assign(at, at + n);
        } else {
            buffer.assign(n, 0);
        }
        // A zero-length buffer still passes as a pointer, as the caller's did.
        buffer.reserve(1);
        s.ptr = buffer.data();
        return true;
    }
    case Kind::OutInterface:
        if (in.value<uint8_t>()) s.ptr = &frame.objects[i];
        return true;
    case Kind::InInterface: return true;
    }
    return false;
}

}  // namespace

bool decodeArguments(const Method& m, wire::Reader& in, CallFrame& frame) {
    std::array<int64_t, kMaxParams> sent{};
    for (size_t i = 0; i < m.count; ++i)
        if (!decodeArgument(m.params[i], in, frame, i, sent[i]) || !in.ok()) return false;
    // Every buffer holds exactly what its length parameter says, or the method could run off
    // its end.
    for (size_t i = 0; i < m.count; ++i) {
        const Kind k = m.params[i].kind;
        if (!frame.slots[i].ptr) continue;
        if ((k == Kind::InBytes || k == Kind::OutBytes) &&
            sent[i] != boundLength(m, frame.slots.data(), i))
            return false;
        if (k == Kind::OutInterface && !outInterfaceId(m, frame.slots.data(), i)) return false;
    }
    return in.atEnd();
}

void encodeResults(const Method& m, CallFrame& frame, int32_t result, wire::Writer& out,
                   Exporter& exporter) {
    out.value(result);
    for (size_t i = 0; i < m.count; ++i) {
        const Param& p = m.params[i];
        const Slot& s = frame.slots[i];
        if (!s.ptr) continue;
        switch (p.kind) {
        case Kind::InOutValue: out.bytes(s.ptr, p.size); break;
        case Kind::OutBytes:
            if (result >= 0) out.bytes(s.ptr, frame.buffers[i].size());
            break;
        case Kind::OutInterface: {
            void* object = frame.objects[i];
            uint64_t id = 0;
            if (object) {
                const InterfaceInfo* info =
                    findInterface(*outInterfaceId(m, frame.slots.data(), i));
                if (info)
                    id = exporter.exportObject(object, *info);
                else
                    static_cast<IUnknown*>(object)->Release();
            }
            out.value(id);
            break;
        }
        default: break;
        }
    }
}

}  // namespace com::marshal
