#pragma once
// The three things the window does: start the connection, Read, Write; and the steps they are
// made of, which `zorix` takes one slot at a time.
#include <span>

#include "exchange/form.h"
#include "exchange/slots.h"

namespace exchange {

inline constexpr const char16_t* kCreateFailed = u"CoZoClient.Create() failed!";
inline constexpr const char16_t* kConnectFailed = u"client.Connect() failed!";
inline constexpr const char16_t* kReadFailed = u"rix.Read(...) failed!";
inline constexpr const char16_t* kWriteFailed = u"rix.Write(...) failed!";

// Creates the client (once) and connects it to the window's port: ZO_OK, or the status of
// Connect (ZO_E_NOT_CONNECTED when there is no client), with `message` set to kCreateFailed
// or kConnectFailed. Never throws.
ZoStatus connect(FormState& state, const char16_t*& message);

// Reads the slots, in the order given, into their variables, stopping at the first call that
// fails: ZO_OK, or that call's status (ZO_E_NOT_CONNECTED without a link). The variables read
// before it keep their new values.
ZoStatus readSlots(FormState& state, std::span<const Slot* const> slots);
// Writes the slots' variables, in the order given, stopping at the first call that fails.
ZoStatus writeSlots(FormState& state, std::span<const Slot* const> slots);

// Converts `text` into the slot's variable; a refused text throws rtl::Exception with the
// runtime's message and leaves the variable as it was.
void convertText(FormState& state, const Slot& slot, const rtl::UString& text,
                 const rtl::FormatSettings& fs = rtl::formatSettings());
// The slot's variable as bytes, as slotText takes them.
std::vector<uint8_t> variableBytes(const FormState& state, const Slot& slot);

// The window's creation handler: connect(), showing at most one of its messages. Never throws.
void formCreate(FormState& state, FormView& view);

// Reads the six slots and refreshes the six edits; kReadFailed on a failed call.
void readCommand(FormState& state, FormView& view);

// Converts the six edits and writes the six slots; kWriteFailed on a failed call. A refused
// text throws an rtl::Exception before anything is sent; the caller's default error report
// shows it.
void writeCommand(FormState& state, FormView& view);

}  // namespace exchange
