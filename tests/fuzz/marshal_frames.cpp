// The generic marshalling on arbitrary bytes, for every method of IZoRixSync: as a call the
// server decodes (never a crash; a decoded call hands the method buffers exactly as long as
// its length arguments say, which the method then fills and reads whole), and as an answer
// the caller applies (an answer that does not fit the call leaves every argument as it was;
// one that fits writes no byte outside the caller's buffers).
#include <cstdint>
#include <cstring>
#include <vector>

#include "com/local/call_codec.h"
#include "link/ZoRixDll_TLB.h"
#include "link/ZoRixDll_marshal.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace com::marshal;
namespace wire = com::wire;

// Touches every byte the arguments say it may: reads each input buffer whole and fills each
// output buffer whole. Succeeds for even groups, fails for odd ones.
class Toucher final : public IZoRixSync {
public:
    com::HResult QueryInterface(const com::Guid&, void**) override { return com::E_NOINTERFACE; }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }

    ZoStatus Write(int32_t g, int32_t, int32_t n, const void* d) override { return in(g, n, d); }
    ZoStatus Read(int32_t g, int32_t, int32_t n, int32_t* cb, void* b) override {
        return out(g, n, cb, b);
    }
    ZoStatus ReadWrite(int32_t g, int32_t, int32_t rn, int32_t* cb, void* rb, int32_t, int32_t wn,
                       const void* wd) override {
        in(g, wn, wd);
        return out(g, rn, cb, rb);
    }
    ZoStatus WriteMasked(int32_t g, int32_t, int32_t, int32_t) override { return status(g); }
    ZoStatus ReadState(int32_t* s) override { return value(s); }
    ZoStatus ReadDeviceId(int32_t n, int32_t* cb, void* b) override { return out(0, n, cb, b); }
    ZoStatus GetTimeout(int32_t* ms) override { return value(ms); }
    ZoStatus SetTimeout(int32_t ms) override { return status(ms); }
    ZoStatus Disconnect() override { return ZO_OK; }
    ZoStatus Reconnect() override { return ZO_E_NOT_CONNECTED; }

    unsigned sum = 0;

private:
    static ZoStatus status(int32_t g) { return (g & 1) ? ZO_E_BAD_ARGUMENT : ZO_OK; }
    ZoStatus in(int32_t g, int32_t n, const void* d) {
        const auto* p = static_cast<const uint8_t*>(d);
        for (int32_t i = 0; p && i < n; ++i) sum += p[i];
        return status(g);
    }
    ZoStatus out(int32_t g, int32_t n, int32_t* cb, void* b) {
        if (b && n > 0) std::memset(b, 0x5A, static_cast<size_t>(n));
        if (cb) *cb = n;
        return status(g);
    }
    static ZoStatus value(int32_t* v) {
        if (!v) return ZO_E_BAD_ARGUMENT;
        *v = 7;
        return ZO_OK;
    }
};

class Releaser final : public Exporter {
public:
    uint64_t exportObject(void* object, const InterfaceInfo&) override {
        static_cast<com::IUnknown*>(object)->Release();
        return 0;
    }
};

const InterfaceInfo& link() {
    static const InterfaceInfo* info = [] {
        registerLinkInterfaces();
        return findInterface(IID_IZoRixSync);
    }();
    return *info;
}

void asCall(const Method& m, const uint8_t* data, size_t size) {
    wire::Reader in(data, size);
    CallFrame frame;
    if (!decodeArguments(m, in, frame)) return;
    for (size_t i = 0; i < m.count; ++i) {
        Kind k = m.params[i].kind;
        if ((k == Kind::InBytes || k == Kind::OutBytes) && frame.slots[i].ptr)
            FUZZ_CHECK(int64_t(frame.buffers[i].size()) == boundLength(m, frame.slots.data(), i));
    }
    static Toucher toucher;
    int32_t result = m.invoke(static_cast<IZoRixSync*>(&toucher), frame.slots.data());
    wire::Writer out;
    Releaser releaser;
    encodeResults(m, frame, result, out, releaser);
}

// The caller's arguments: every value 8 (so every length is 8), every buffer and value of its
// own, on the heap at exactly its size, filled with a mark.
void asAnswer(const Method& m, const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> storage(m.count);
    std::array<Slot, kMaxParams> slots{};
    for (size_t i = 0; i < m.count; ++i) {
        const Param& p = m.params[i];
        if (p.kind == Kind::Value) {
            slots[i].value = 8;
            continue;
        }
        size_t n = p.kind == Kind::InOutValue ? p.size : 8;
        storage[i].assign(n, 0xA5);
        slots[i].ptr = storage[i].data();
    }
    const auto before = storage;
    int32_t result = 0;
    if (!applyResults(m, slots.data(), wire::Reader(data, size), result, nullptr))
        FUZZ_CHECK(storage == before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const InterfaceInfo& info = link();
    const Method& m = info.methods[data[0] % info.methodCount];
    asCall(m, data + 1, size - 1);
    asAnswer(m, data + 1, size - 1);
    return 0;
}
