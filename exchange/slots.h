#pragma once
// The six slots of the device's memory that the window exchanges: where each lies, and its
// text forms each way. The window's Read and Write commands and the simulator's views of its
// own memory all go through these, so a value reads the same wherever it is shown.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/ansistring.h"
#include "runtime/ustring.h"

namespace exchange {

enum class SlotType { Bool, Int, Dint, Real, LReal, String };

struct Slot {
    SlotType type;
    std::string_view name;      // "BOOL": the slot on a command line and on the page
    std::u16string_view label;  // the window's label
    int32_t offset;             // in index group 0x4020
    int32_t length;             // bytes the Read command fetches
    int edit;                   // Edit1..Edit6
};

// The STRING slot holds 256 characters and the position after them.
inline constexpr int32_t kStringChars = 256;

inline constexpr std::array<Slot, 6> kSlots{{
    {SlotType::Bool, "BOOL", u"BOOL<->Byte", 0, 1, 1},
    {SlotType::Int, "INT", u"INT<->Smallint", 2, 2, 2},
    {SlotType::Dint, "DINT", u"DINT<->Longint", 4, 4, 3},
    {SlotType::Real, "REAL", u"REAL<->Single", 8, 4, 4},
    {SlotType::LReal, "LREAL", u"LREAL<->Double", 12, 8, 5},
    {SlotType::String, "STRING", u"STRING<->String", 100, kStringChars + 1, 6},
}};

// The slot named (ASCII, any case), or nullptr.
const Slot* findSlot(std::string_view name);

// Variable to text, as the Read command shows it.
rtl::UString boolText(uint8_t value);
rtl::UString intText(int16_t value);
rtl::UString dintText(int32_t value);
rtl::UString realText(float value);
rtl::UString lrealText(double value);
// The characters up to the first zero among the first `count` (at most kStringChars).
rtl::UString stringText(const char* chars, size_t count);

// Text to variable, as the Write command converts it; a refused text throws rtl::Exception
// with the runtime's message.
uint8_t boolFromText(const rtl::UString& text);
int16_t intFromText(const rtl::UString& text);
int32_t dintFromText(const rtl::UString& text);
float realFromText(const rtl::UString& text);
double lrealFromText(const rtl::UString& text);
// Never empty (an empty text becomes the one zero character); longer than kStringChars
// after conversion is refused.
rtl::AnsiString stringFromText(const rtl::UString& text);

// A slot's text from its `slot.length` bytes of device memory.
rtl::UString slotText(const Slot& slot, const uint8_t* bytes);
// The bytes the Write command sends to the slot for this text (for STRING the characters and
// the zero after them). Throws as the conversions above.
std::vector<uint8_t> slotBytes(const Slot& slot, const rtl::UString& text);

}  // namespace exchange
