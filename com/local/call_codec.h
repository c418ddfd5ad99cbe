#pragma once
// The one encoder and decoder of calls, driven by a method's parameter descriptions
// (com/marshal.h). The caller's side encodes arguments and applies results; the server's side
// decodes arguments into a frame of its own and encodes results.
#include <array>
#include <memory>
#include <vector>

#include "com/local/marshal.h"
#include "com/local/wire.h"

namespace com::marshal {

// The byte length a buffer parameter carries: its length parameter, never negative.
int64_t boundLength(const Method& m, const Slot* slots, size_t param);

// The caller's side. False when an argument cannot cross (nothing is sent then).
bool encodeArguments(const Method& m, const Slot* slots, wire::Writer& out);
// Applies an answer to the caller's arguments: out values and buffers, and new proxies on
// `channel` for interface references. False, with nothing applied, when the answer does not
// fit the call.
bool applyResults(const Method& m, Slot* slots, wire::Reader in, int32_t& result,
                  const std::shared_ptr<Channel>& channel);

// The server's side: the arguments of one call, decoded into storage that lives as long as it.
struct CallFrame {
    std::array<Slot, kMaxParams> slots{};
    std::array<std::vector<uint8_t>, kMaxParams> buffers;
    std::array<void*, kMaxParams> objects{};  // where out interface references land
};

// False when the request does not fit the method (buffer lengths included).
bool decodeArguments(const Method& m, wire::Reader& in, CallFrame& frame);

// Hands an object the server's side passes back to the caller a number the answer carries;
// 0 when it cannot (the reference is released then).
class Exporter {
public:
    virtual uint64_t exportObject(void* object, const InterfaceInfo& info) = 0;

protected:
    ~Exporter() = default;
};

// Encodes the results of a call made with `frame`; interface references it handed back are
// exported (or released when their interface is unknown here).
void encodeResults(const Method& m, CallFrame& frame, int32_t result, wire::Writer& out,
                   Exporter& exporter);

}  // namespace com::marshal
