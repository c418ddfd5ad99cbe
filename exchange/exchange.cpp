#include "exchange/exchange.h"

#include <array>
#include <cstring>

#include "exchange/slots.h"

namespace exchange {
namespace {

constexpr int32_t kGroup = ZO_INDEX_GROUP_MEMORY;

// Ends a command's protected block: a negative link status or no link at all.
struct LinkFailed {};

void checkStatus(ZoStatus status) {
    if (status < 0) throw LinkFailed{};
}

// Where each variable goes, from the slot table, in the commands' order.
constexpr const Slot& kBool = kSlots[0];
constexpr const Slot& kInt = kSlots[1];
constexpr const Slot& kDint = kSlots[2];
constexpr const Slot& kReal = kSlots[3];
constexpr const Slot& kLReal = kSlots[4];
constexpr const Slot& kString = kSlots[5];
static_assert(kBool.type == ZoValueType::Bool && kInt.type == ZoValueType::Int &&
              kDint.type == ZoValueType::Dint && kReal.type == ZoValueType::Real &&
              kLReal.type == ZoValueType::LReal && kString.type == ZoValueType::String);

// One link call's place and buffer: a slot and the variable that holds it.
struct Transfer {
    int32_t offset;
    int32_t length;
    void* data;
};

// The six, in the commands' order. STRING spans the string's characters and the zero after
// them: 257 bytes for a Read (the string was given 256 characters), the text's byte count
// plus one for a Write.
std::array<Transfer, 6> transfers(FormState& state) {
    return {{
        {kBool.offset, kBool.length, &state.valBool},
        {kInt.offset, kInt.length, &state.valInt},
        {kDint.offset, kDint.length, &state.valDint},
        {kReal.offset, kReal.length, &state.valReal},
        {kLReal.offset, kLReal.length, &state.valLReal},
        {kString.offset, static_cast<int32_t>(state.valString.length() + 1),
         state.valString.data()},
    }};
}

// A command's protected block: `call` for each transfer in order, until one returns a
// negative status or throws, or there is no link at all. True when all six succeeded.
template <class Call>
bool protectedBlock(FormState& state, Call call) {
    try {
        if (!state.rix) throw LinkFailed{};
        for (const Transfer& t : transfers(state)) checkStatus(call(*state.rix, t));
        return true;
    } catch (...) {
        return false;
    }
}

void refresh(const FormState& state, FormView& view) {
    view.setEditText(kBool.edit, boolText(state.valBool));
    view.setEditText(kInt.edit, intText(state.valInt));
    view.setEditText(kDint.edit, dintText(state.valDint));
    view.setEditText(kReal.edit, realText(state.valReal));
    view.setEditText(kLReal.edit, lrealText(state.valLReal));
    view.setEditText(kString.edit, stringText(state.valString.data(), state.valString.length()));
}

}  // namespace

void formCreate(FormState& state, FormView& view) {
    std::memset(state.netId.b, 0, sizeof state.netId.b);
    const char16_t* message = nullptr;
    try {
        state.client = CoZoClient::Create();
        if (!state.client) throw LinkFailed{};
        try {
            state.rix.reset();
            checkStatus(state.client->Connect(&state.netId, ZO_WINDOW_PORT, state.rix.put()));
        } catch (...) {
            message = u"client.Connect() failed!";
        }
    } catch (...) {
        message = u"CoZoClient.Create() failed!";
    }
    if (message) {
        // The window opens whatever happens here, so nothing may leave this handler.
        try {
            view.showMessage(message);
        } catch (...) {}
    }
}

void readCommand(FormState& state, FormView& view) {
    state.valString.setLength(ZO_STRING_CHARS);
    const bool ok = protectedBlock(state, [&state](IZoRixSync& rix, const Transfer& t) {
        return rix.Read(kGroup, t.offset, t.length, &state.cbRead, t.data);
    });
    if (!ok) view.showMessage(u"rix.Read(...) failed!");
    refresh(state, view);
}

void writeCommand(FormState& state, FormView& view) {
    // Conversions stay outside the protected block: a refused text reaches the caller's error
    // report, the variables converted before it keep their new values, and nothing is sent.
    state.valBool = boolFromText(view.editText(kBool.edit));
    state.valInt = intFromText(view.editText(kInt.edit));
    state.valDint = dintFromText(view.editText(kDint.edit));
    state.valReal = realFromText(view.editText(kReal.edit));
    state.valLReal = lrealFromText(view.editText(kLReal.edit));
    state.valString = stringFromText(view.editText(kString.edit));

    const bool ok = protectedBlock(state, [](IZoRixSync& rix, const Transfer& t) {
        return rix.Write(kGroup, t.offset, t.length, t.data);
    });
    if (!ok) view.showMessage(u"rix.Write(...) failed!");
}

}  // namespace exchange
