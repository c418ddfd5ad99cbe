#include "exchange/exchange.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace exchange {
namespace {

constexpr int32_t kGroup = ZO_INDEX_GROUP_MEMORY;

// The six in the commands' order.
constexpr std::array<const Slot*, 6> kAll{&kSlots[0], &kSlots[1], &kSlots[2],
                                          &kSlots[3], &kSlots[4], &kSlots[5]};

// The variable that holds a slot.
void* variable(FormState& state, const Slot& slot) {
    switch (slot.type) {
    case ZoValueType::Bool: return &state.valBool;
    case ZoValueType::Int: return &state.valInt;
    case ZoValueType::Dint: return &state.valDint;
    case ZoValueType::Real: return &state.valReal;
    case ZoValueType::LReal: return &state.valLReal;
    case ZoValueType::String: return state.valString.data();
    }
    return nullptr;
}

const uint8_t* variable(const FormState& state, const Slot& slot) {
    return static_cast<const uint8_t*>(variable(const_cast<FormState&>(state), slot));
}

// A command's protected block: `call` for each slot in order, until one returns a negative
// status or throws, or there is no link at all.
template <class Call>
ZoStatus protectedBlock(FormState& state, std::span<const Slot* const> slots, Call call) {
    try {
        if (!state.rix) return ZO_E_NOT_CONNECTED;
        for (const Slot* slot : slots)
            if (const ZoStatus s = call(*state.rix, *slot); s < 0) return s;
        return ZO_OK;
    } catch (...) {
        return ZO_E_NOT_CONNECTED;
    }
}

}  // namespace

ZoStatus connect(FormState& state, const char16_t*& message) {
    std::memset(state.netId.b, 0, sizeof state.netId.b);
    message = kCreateFailed;
    try {
        if (!state.client) state.client = CoZoClient::Create();
    } catch (...) {}
    if (!state.client) return ZO_E_NOT_CONNECTED;
    message = kConnectFailed;
    ZoStatus s = ZO_E_NOT_CONNECTED;
    try {
        state.rix.reset();
        s = state.client->Connect(&state.netId, ZO_WINDOW_PORT, state.rix.put());
    } catch (...) {}
    if (s < 0) return s;
    message = nullptr;
    return ZO_OK;
}

ZoStatus readSlots(FormState& state, std::span<const Slot* const> slots) {
    // STRING spans the string's characters and the zero after them: the string is given 256
    // characters, and 257 bytes are read.
    state.valString.setLength(ZO_STRING_CHARS);
    return protectedBlock(state, slots, [&state](IZoRixSync& rix, const Slot& slot) {
        return rix.Read(kGroup, slot.offset, slot.length, &state.cbRead, variable(state, slot));
    });
}

ZoStatus writeSlots(FormState& state, std::span<const Slot* const> slots) {
    return protectedBlock(state, slots, [&state](IZoRixSync& rix, const Slot& slot) {
        // STRING: the text's bytes and the zero after them.
        const auto length = slot.type == ZoValueType::String
                                ? static_cast<int32_t>(state.valString.length() + 1)
                                : slot.length;
        return rix.Write(kGroup, slot.offset, length, variable(state, slot));
    });
}

void convertText(FormState& state, const Slot& slot, const rtl::UString& text,
                 const rtl::FormatSettings& fs) {
    if (slot.type == ZoValueType::String) {
        state.valString = stringFromText(text);
        return;
    }
    const std::vector<uint8_t> bytes = slotBytes(slot, text, fs);
    std::memcpy(variable(state, slot), bytes.data(), bytes.size());
}

std::vector<uint8_t> variableBytes(const FormState& state, const Slot& slot) {
    const uint8_t* bytes = variable(state, slot);
    // STRING: its characters and the zero after them.
    const size_t count = slot.type == ZoValueType::String
                             ? std::min(state.valString.length() + 1, size_t(slot.length))
                             : size_t(slot.length);
    return {bytes, bytes + count};
}

void formCreate(FormState& state, FormView& view) {
    const char16_t* message = nullptr;
    if (connect(state, message) < 0) {
        // The window opens whatever happens here, so nothing may leave this handler.
        try {
            view.showMessage(message);
        } catch (...) {}
    }
}

void readCommand(FormState& state, FormView& view) {
    if (readSlots(state, kAll) < 0) view.showMessage(kReadFailed);
    for (const Slot* slot : kAll)
        view.setEditText(slot->edit, slotText(*slot, variable(std::as_const(state), *slot)));
}

void writeCommand(FormState& state, FormView& view) {
    // Conversions stay outside the protected block: a refused text reaches the caller's error
    // report, the variables converted before it keep their new values, and nothing is sent.
    for (const Slot* slot : kAll) convertText(state, *slot, view.editText(slot->edit));
    if (writeSlots(state, kAll) < 0) view.showMessage(kWriteFailed);
}

}  // namespace exchange
