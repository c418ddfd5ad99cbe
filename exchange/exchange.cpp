#include "exchange/exchange.h"

#include <cstring>

#include "exchange/slots.h"

namespace exchange {
namespace {

constexpr int32_t kGroup = ZO_INDEX_GROUP_MEMORY;

// Ends a command's protected block: a negative link status or no link at all.
struct LinkFailed {};

IZoRixSync& link(FormState& state) {
    if (!state.rix) throw LinkFailed{};
    return *state.rix;
}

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
static_assert(kBool.type == SlotType::Bool && kInt.type == SlotType::Int &&
              kDint.type == SlotType::Dint && kReal.type == SlotType::Real &&
              kLReal.type == SlotType::LReal && kString.type == SlotType::String);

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
            checkStatus(state.client->Connect(&state.netId, kPort, state.rix.put()));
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
        } catch (...) {
        }
    }
}

void readCommand(FormState& state, FormView& view) {
    state.valString.setLength(kStringChars);
    bool failed = false;
    try {
        auto read = [&state](int32_t offset, int32_t length, void* buffer) {
            checkStatus(link(state).Read(kGroup, offset, length, &state.cbRead, buffer));
        };
        read(kBool.offset, kBool.length, &state.valBool);
        read(kInt.offset, kInt.length, &state.valInt);
        read(kDint.offset, kDint.length, &state.valDint);
        read(kReal.offset, kReal.length, &state.valReal);
        read(kLReal.offset, kLReal.length, &state.valLReal);
        read(kString.offset, static_cast<int32_t>(state.valString.length() + 1),
             state.valString.data());
    } catch (...) {
        failed = true;
    }
    if (failed) view.showMessage(u"rix.Read(...) failed!");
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

    bool failed = false;
    try {
        auto write = [&state](int32_t offset, int32_t length, const void* data) {
            checkStatus(link(state).Write(kGroup, offset, length, data));
        };
        write(kBool.offset, kBool.length, &state.valBool);
        write(kInt.offset, kInt.length, &state.valInt);
        write(kDint.offset, kDint.length, &state.valDint);
        write(kReal.offset, kReal.length, &state.valReal);
        write(kLReal.offset, kLReal.length, &state.valLReal);
        write(kString.offset, static_cast<int32_t>(state.valString.length() + 1),
              state.valString.data());
    } catch (...) {
        failed = true;
    }
    if (failed) view.showMessage(u"rix.Write(...) failed!");
}

}  // namespace exchange
