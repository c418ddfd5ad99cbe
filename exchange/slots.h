#pragma once
// The six slots of the device's memory that the window exchanges: where each lies, and its
// text forms each way. The window's Read and Write commands and the simulator's views of its
// own memory all go through these, so a value reads the same wherever it is shown.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "link/ZoRixValues.h"
#include "runtime/ansistring.h"
#include "runtime/convert.h"
#include "runtime/ustring.h"

namespace exchange {

// A value of ZO_VALUES as the window shows it.
struct Slot : ZoValue {
    std::u16string_view label;  // the window's label
    int edit;                   // Edit1..Edit6
};

inline constexpr std::array<Slot, 6> kSlots{{
    {ZO_VALUES[0], u"BOOL<->Byte", 1},
    {ZO_VALUES[1], u"INT<->Smallint", 2},
    {ZO_VALUES[2], u"DINT<->Longint", 3},
    {ZO_VALUES[3], u"REAL<->Single", 4},
    {ZO_VALUES[4], u"LREAL<->Double", 5},
    {ZO_VALUES[5], u"STRING<->String", 6},
}};

// The slot named (ASCII, any case), or nullptr.
const Slot* findSlot(std::string_view name);

// A STRING's text to its variable, as the Write command converts it: never empty (an empty text
// becomes the one zero character); longer than ZO_STRING_CHARS after conversion is refused.
rtl::AnsiString stringFromText(const rtl::UString& text);

// A slot's text from its `slot.length` bytes of device memory, numbers with the decimal
// separator of `fs`.
rtl::UString slotText(const Slot& slot, const uint8_t* bytes,
                      const rtl::FormatSettings& fs = rtl::formatSettings());
// The bytes the Write command sends to the slot for this text (for STRING the characters and
// the zero after them). A refused text throws rtl::Exception with the runtime's message.
std::vector<uint8_t> slotBytes(const Slot& slot, const rtl::UString& text,
                               const rtl::FormatSettings& fs = rtl::formatSettings());

}  // namespace exchange
