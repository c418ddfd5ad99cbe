/*
 * Turns the words of a map line into a MapLine, checks it, and turns it back into text for files
 * and messages. parseMapLine goes from offset to type to place to options and ends with checkLine;
 * the order matters, since options are judged by the type and checkLine needs the size an option
 * may set. A parser returns an empty string on success and otherwise the reason, and may then
 * leave the MapLine half filled. mapConflict compares two lines that have passed all this. The
 * only shared data are constant name tables.
 */
#include "component/register_map.h"

#include <algorithm>
#include <optional>

#include "component/route_text.h"
#include "modbus/byte_image.h"
#include "modbus/codes.h"

namespace component {
namespace {

// Names in the order of their enum's values.
constexpr std::string_view kTables[] = {"none", "coil", "discrete", "holding", "input"};
// byteOrderName indexes this table with the enum, and named() casts an index back to it, so the
// table and the enum must change together.
constexpr std::string_view kOrders[] = {"ABCD", "CDAB", "BADC", "DCBA"};

// The value whose name `text` is, from names[from] on.
template <class E, size_t N>
std::optional<E> named(const std::string_view (&names)[N], std::string_view text, size_t from = 0) {
    // The index found is the enum's value. Starting at 1 lets parsePlace pass over "none", so that
    // "none:5" is refused as a place.
    for (size_t i = from; i < N; ++i)
        if (names[i] == text) return E(i);
    return std::nullopt;
}

// The match is exact, so a type in lower case is found only if ZO_VALUES spells it that way.
std::optional<ZoValueType> typeNamed(std::string_view text) {
    for (const ZoValue& v : ZO_VALUES)
        if (v.name == text) return v.type;
    return std::nullopt;
}

std::string typeName(ZoValueType type) { return std::string(zoValueOf(type).name); }

// Writes the wire form that parsePlace reads, such as "holding:30.3", so mapLineText can be parsed
// again.
std::string addressText(const MapLine& m) {
    if (m.table == Table::None) return "none";
    std::string text = std::string(kTables[size_t(m.table)]) + ":" + std::to_string(m.address);
    if (m.bit >= 0) text += "." + std::to_string(m.bit);
    return text;
}

constexpr std::string_view kPlaces =
    "holding:N, input:N, coil:N, discrete:N, holding:N.B, input:N.B, none, or as a manual counts "
    "from 1: 0xxxx coil, 1xxxx discrete input, 3xxxx input, 4xxxx holding register, or six "
    "digits";

// The first digit of a manual's address for a table; 0 for none.
char manualDigit(Table table) {
    switch (table) {
    case Table::Coil: return '0';
    case Table::Discrete: return '1';
    case Table::Input: return '3';
    case Table::Holding: return '4';
    case Table::None: break;
    }
    return 0;
}

bool allDigits(std::string_view text) {
    // all_of is true for an empty range, so empty text has to be ruled out first.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ".B" after a register's address into `m`.
std::string parseBit(std::string_view text, std::string_view bit, MapLine& m) {
    const auto value = decimal(bit, 0, 15);
    if (!value) return "bad bit in " + quoted(text) + " (0..15, 0 the lowest)";
    m.bit = int(*value);
    return {};
}

// A manual's address into `m`: counted from 1, the table in its first digit, five digits
// (1..9999) or six (1..65536), ".B" after a register's. 41026 is holding:1025.
std::string parseManualPlace(std::string_view text, MapLine& m) {
    const size_t dot = text.find('.');
    // Without a dot, find gives npos and substr keeps the whole text.
    const std::string_view digits = text.substr(0, dot);
    if (!allDigits(digits) || (digits.size() != 5 && digits.size() != 6))
        return "bad place " + quoted(text) + " (" + std::string(kPlaces) + ")";
    const Table tables[] = {Table::Coil, Table::Holding, Table::Discrete, Table::Input};
    const auto table = std::find_if(std::begin(tables), std::end(tables),
                                    [&](Table t) { return manualDigit(t) == digits[0]; });
    if (table == std::end(tables))
        return "bad place " + quoted(text) +
               " (a manual's address starts with its table: 0 coil, 1 discrete input, 3 input "
               "register, 4 holding register)";
    // The length alone picks the range. "400001" has six digits and gives holding:0, and "465536"
    // gives holding:65535. Number 0 is refused because the count starts at 1, so the subtraction
    // below cannot go negative.
    const bool six = digits.size() == 6;
    const auto number = decimal(digits.substr(1), 1, six ? 65536 : 9999);
    if (!number)
        return "bad address in " + quoted(text) + " (" + digits[0] + (six ? "00001.." : "0001..") +
               digits[0] + (six ? "65536" : "9999") + ", counted from 1)";
    m.table = *table;
    m.address = int(*number) - 1;
    if (dot == std::string_view::npos) return {};
    // Coils and discrete inputs are single bits already, so ".B" has no meaning there.
    if (m.table != Table::Holding && m.table != Table::Input)
        return "a bit is only in a register (4xxxx.B or 3xxxx.B)";
    return parseBit(text, text.substr(dot + 1), m);
}

// "holding:N", "input:N.B", "41026", "none", ... into `m`.
std::string parsePlace(std::string_view text, MapLine& m) {
    // Relies on a fresh MapLine, whose table is None, address 0 and bit -1 by default.
    if (text == "none") return {};
    // No table name starts with a digit, so the first character tells the two notations apart.
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') return parseManualPlace(text, m);
    const size_t colon = text.find(':');
    const auto table = named<Table>(kTables, text.substr(0, colon), 1);
    // Without a colon the substr above is the whole text, so plain "holding" would be found as a
    // table. The colon must be tested on its own, before colon + 1 is used.
    if (colon == std::string_view::npos || !table)
        return "bad place " + quoted(text) + " (" + std::string(kPlaces) + ")";
    m.table = *table;
    std::string_view number = text.substr(colon + 1);
    const size_t dot = number.find('.');
    const auto address = decimal(number.substr(0, dot), 0, 65535);
    if (!address) return "bad address in " + quoted(text) + " (0..65535)";
    m.address = int(*address);
    if (dot == std::string_view::npos) return {};
    if (m.table != Table::Holding && m.table != Table::Input)
        return "a bit is only in a register (holding:N.B or input:N.B)";
    return parseBit(text, number.substr(dot + 1), m);
}

// order=, size= or skip-write into `m`.
std::string parseMapOption(std::string_view word, MapLine& m) {
    const size_t eq = word.find('=');
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : word.substr(eq + 1);
    // Compared with the whole word, so "skip-write=1" ends as an unknown word.
    if (word == "skip-write") {
        m.skipWrite = true;
        return {};
    }
    if (key == "order" && eq != std::string_view::npos) {
        // The type is already set here, because parseMapLine reads it before any option.
        if (m.type == ZoValueType::Bool) return "order= does not apply to a BOOL";
        if (!parseByteOrder(value, m.order))
            return "bad order " + quoted(value) + " (ABCD, CDAB, BADC or DCBA)";
        return {};
    }
    if (key == "size" && eq != std::string_view::npos) {
        if (m.type != ZoValueType::String) return "size= is for a STRING only";
        // A register holds two bytes, so an odd size would leave half a register over.
        const auto size = decimal(value, 2, ZO_STRING_CHARS);
        if (!size || *size % 2) return "bad size " + quoted(value) + " (even, 2..256 bytes)";
        m.size = int(*size);
        return {};
    }
    return "unknown word " + quoted(word) +
           " (expected order=ABCD|CDAB|BADC|DCBA, size=BYTES or skip-write)";
}

// What the line's type and place say together.
std::string checkLine(const MapLine& m) {
    // A bit of a register counts as a bit place just as a coil does, so an INT at holding:5.3 is
    // refused.
    const bool bitPlace = m.table == Table::Coil || m.table == Table::Discrete || m.bit >= 0;
    if (bitPlace && m.type != ZoValueType::Bool)
        return typeName(m.type) + " cannot be held in " + addressText(m) +
               " (a single bit holds a BOOL only)";
    // Zero can only mean that size= was not given, since parseMapOption accepts no size below 2.
    if (m.type == ZoValueType::String && m.size == 0)
        return "a STRING needs size=BYTES (even, 2..256)";
    // parseMapLine limits only the first offset. A DINT at the last offset would run three bytes
    // past the end, which shows up only here, once the type is known.
    if (m.offset + m.callerBytes() > modbus::kImageBytes)
        return "offsets " + std::to_string(m.offset) + ".." +
               std::to_string(m.offset + m.callerBytes() - 1) + " beyond the memory (0.." +
               std::to_string(modbus::kImageBytes - 1) + ")";
    // A DINT at holding:65535 would need 65536 as well and is refused. For places that take no
    // registers the sum stays below the address, so the test cannot fail.
    if (m.address + m.registers() - 1 > 65535)
        return addressText(m) + " takes registers up to " +
               std::to_string(m.address + m.registers() - 1) + ", beyond 65535";
    return {};
}

// Both ranges are half open, so neighbours do not overlap: 0 and 2 with counts of 2 give 0 < 4 but
// not 2 < 2.
bool overlaps(int a, int aCount, int b, int bCount) { return a < b + bCount && b < a + aCount; }

}  // namespace

// For a STRING this is the most a caller may pass, not its size on the device.
int MapLine::callerBytes() const { return zoValueOf(type).length; }

// The order of the tests counts. A BOOL is one byte to the caller, and half of that would round
// down to 0 although it takes a whole register. A STRING goes by its size on the device. The rest
// are two bytes to a register, so an LREAL of 8 bytes takes 4.
int MapLine::registers() const {
    if (table == Table::None || table == Table::Coil || table == Table::Discrete) return 0;
    if (type == ZoValueType::Bool) return 1;
    if (type == ZoValueType::String) return size / 2;
    return callerBytes() / 2;
}

std::string mapLineName(const MapLine& m) {
    return "map line " + std::to_string(m.line) + " (" + typeName(m.type) + " " + addressText(m) +
           ")";
}

std::string rangeText(Table table, int first, int count) {
    if (table == Table::None) return "none";
    // A coil reports 0 registers, so a count below 1 is treated as one place and the range never
    // ends before it starts.
    const int last = first + std::max(count, 1) - 1;
    // Five digits while every number fits four after the table's; else six for all of them.
    const size_t width = last + 1 > 9999 ? 5 : 4;
    // Address 2048 becomes 2049 behind the 4, giving 42049; coil 16 becomes 17, is padded to 0017
    // and gives 00017. The width comes from the last address, so both ends of a range have the
    // same number of digits.
    const auto manual = [&](int address) {
        std::string number = std::to_string(address + 1);
        return manualDigit(table) + std::string(width - number.size(), '0') + number;
    };
    const std::string wire = std::string(kTables[size_t(table)]) + ":" + std::to_string(first);
    if (last == first) return wire + " (" + manual(first) + ")";
    return wire + ".." + std::to_string(last) + " (" + manual(first) + ".." + manual(last) + ")";
}

std::string placeText(const MapLine& m) {
    if (m.table == Table::None) return "none";
    if (m.bit >= 0) {
        // The closing bracket is cut off to put the bit inside: "holding:30 (40031)" becomes
        // "holding:30 (40031.3)".
        const std::string place = rangeText(m.table, m.address, 1);
        return "bit " + std::to_string(m.bit) + " of " + place.substr(0, place.size() - 1) + "." +
               std::to_string(m.bit) + ")";
    }
    std::string text = rangeText(m.table, m.address, m.registers());
    if (m.type == ZoValueType::String) return text + " size=" + std::to_string(m.size);
    if (m.type != ZoValueType::Bool) text += " order=" + std::string(byteOrderName(m.order));
    return text;
}

std::string mapLineText(const MapLine& m, ByteOrder order) {
    std::string text =
        "map " + std::to_string(m.offset) + " " + typeName(m.type) + " " + addressText(m);
    // The order is written only where it differs from the route's default, because parseMapLine
    // starts from that default. A BOOL has no order to write, and parseMapOption would refuse one.
    if (m.type != ZoValueType::Bool && m.order != order)
        text += " order=" + std::string(byteOrderName(m.order));
    if (m.type == ZoValueType::String) text += " size=" + std::to_string(m.size);
    if (m.skipWrite) text += " skip-write";
    return text;
}

uint8_t readFunction(Table table) {
    switch (table) {
    case Table::Coil: return modbus::function::kReadCoils;
    case Table::Discrete: return modbus::function::kReadDiscreteInputs;
    case Table::Input: return modbus::function::kReadInputRegisters;
    // Holding and None both come here; None is on no device, so its answer has no meaning.
    default: return modbus::function::kReadHoldingRegisters;
    }
}

std::string_view byteOrderName(ByteOrder order) { return kOrders[size_t(order)]; }

bool parseByteOrder(std::string_view text, ByteOrder& order) {
    // When the text is no order name, the caller's value is left as it was.
    const auto found = named<ByteOrder>(kOrders, text);
    if (found) order = *found;
    return found.has_value();
}

std::string parseMapLine(const std::vector<std::string_view>& words, ByteOrder order, MapLine& m) {
    if (words.size() < 3)
        return "expected map OFFSET TYPE PLACE [order=...] [size=BYTES] [skip-write]";
    const auto offset = decimal(words[0], 0, modbus::kImageBytes - 1);
    if (!offset) return "bad offset " + quoted(words[0]) + " (0..131071)";
    m.offset = int(*offset);
    const auto type = typeNamed(words[1]);
    if (!type) return "bad type " + quoted(words[1]) + " (" + std::string(ZO_VALUE_NAMES) + ")";
    m.type = *type;
    // Set before the options, so that order= overrides the default. A BOOL keeps ABCD whatever the
    // route says.
    if (m.type != ZoValueType::Bool) m.order = order;
    if (std::string why = parsePlace(words[2], m); !why.empty()) return why;
    std::vector<std::string_view> seen;
    for (size_t i = 3; i < words.size(); ++i) {
        // Only the part before "=" is compared, so "order=ABCD order=CDAB" is refused instead of
        // the last one winning.
        const std::string_view key = words[i].substr(0, words[i].find('='));
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            return std::string(key) + " given twice";
        seen.push_back(key);
        if (std::string why = parseMapOption(words[i], m); !why.empty()) return why;
    }
    // Comes last because only now are the type, the place and the size all known.
    return checkLine(m);
}

// The line `a` is the one named in the reason, so callers pass the earlier line first. Overlapping
// offsets are refused even when neither line writes, since an offset must lead to one value.
std::string mapConflict(const MapLine& a, const MapLine& b) {
    const std::string other = " as map line " + std::to_string(a.line) + " does";
    if (overlaps(a.offset, a.callerBytes(), b.offset, b.callerBytes()))
        return "offsets " + std::to_string(b.offset) + ".." +
               std::to_string(b.offset + b.callerBytes() - 1) + " overlap those of map line " +
               std::to_string(a.line);
    // Two values may share a register as long as at most one of them is sent there. Inputs are not
    // writable and skip-write sends nothing, so neither can clash.
    const bool bothWrite = a.writable() && b.writable() && !a.skipWrite && !b.skipWrite;
    if (!bothWrite || a.table != b.table) return {};
    if (a.table == Table::Coil)
        return a.address == b.address ? "writes " + addressText(b) + other : "";
    // Writing one bit can leave the others as they are. The same bit twice, or a bit inside a
    // whole value, goes on to the test below.
    if (a.bit >= 0 && b.bit >= 0 && a.bit != b.bit) return {};  // two bits of one register
    // A DINT at holding:10 takes 10 and 11, so an INT at holding:11 clashes with it.
    if (overlaps(a.address, a.registers(), b.address, b.registers()))
        return "writes " + addressText(b) + other;
    return {};
}

}  // namespace component
