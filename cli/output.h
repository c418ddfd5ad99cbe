#pragma once
// What `zorix` prints: a slot's value in the window's text form or as JSON, rounds of
// `watch` as lines, CSV or JSON, and hex dumps. Pure functions of their arguments, so that
// every form can be checked without a device.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "exchange/slots.h"

namespace cli {

// A slot and the bytes read from it.
struct Value {
    const exchange::Slot* slot;
    std::vector<uint8_t> bytes;
};

// zorix reads and prints numbers with a point in every locale, as its JSON does; the window
// keeps the locale's separator.
inline constexpr rtl::FormatSettings kPoint{};

// The window's text form, with a point, as UTF-8, control characters escaped (\n, \t, \r, \\, \xNN,
// and \u0080 to \u009f).
std::string displayText(const Value& value);
// Why zorix refuses `text` for the slot, in English: "INT: 40000 is out of range -32768..32767
// (and $8000..$FFFF as a 16-bit pattern)".
std::string refusal(const exchange::Slot& slot, const std::string& text);
// "SLOT=TEXT"
std::string assignment(const Value& value);
// The value as a JSON value: true/false, an integer, the shortest number that reads back to
// the same bits ("INF", "-INF" and "NAN" as strings), or a string.
std::string jsonValue(const Value& value);

// "2026-12-26T13:50:00.125Z"
std::string isoTime(std::chrono::system_clock::time_point t);

// One round of `watch`, without its newline. An empty `error` means the values hold. The JSON
// object has the values read, then "error" when one failed.
std::string jsonLine(const std::vector<Value>& values, const std::string* time,
                     const std::string& error = {});
std::string csvHeader(const std::vector<const exchange::Slot*>& slots);
std::string csvLine(const std::string& time, const std::vector<Value>& values,
                    const std::string& error, size_t slotCount);
std::string plainLine(const std::string& time, const std::vector<Value>& values,
                      const std::string& error);

// 16 bytes a line: "00000064  48 61 6c 6c 6f ...  Hallo..."
std::string hexDump(int32_t offset, const std::vector<uint8_t>& bytes);

}  // namespace cli
