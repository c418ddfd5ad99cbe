#pragma once
// A route's register map: for each value a caller reads or writes at a byte offset of index
// group 0x4020, the place on the device that holds it and the order of its bytes there.
//
//   map OFFSET TYPE PLACE [order=ABCD|CDAB|BADC|DCBA] [size=BYTES] [skip-write]
//   OFFSET  the caller's byte offset
//   TYPE    BOOL (1 byte), INT (2), DINT (4), REAL (4), LREAL (8), STRING (up to 257)
//   PLACE   holding:N, input:N; for a BOOL also coil:N, discrete:N, holding:N.B, input:N.B
//           (bit B, 0 the lowest); none: the device has no such value. N counts from 0, as
//           on the wire. Or as manuals print it, counted from 1 with the table first: five
//           digits 0xxxx (coil), 1xxxx (discrete input), 3xxxx (input), 4xxxx (holding) for
//           1..9999, or six digits for 1..65536; .B after a register's. 41026 is holding:1025.
//   order   where the value's bytes are, ABCD being the most significant first; CDAB reverses
//           the registers, BADC swaps the bytes of each register, DCBA does both. An INT and a
//           STRING know only the swap: with ABCD a register's high byte holds the earlier
//           character.
//   size    a STRING's bytes on the device, even, 2..256
//   skip-write  a Write of the value succeeds and sends nothing
// Callers go on seeing little-endian numbers (component/placement.h puts them in their
// registers). Everything here is text and arithmetic.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/ZoRixValues.h"

namespace component {

enum class Table { None, Coil, Discrete, Holding, Input };
enum class ByteOrder { ABCD, CDAB, BADC, DCBA };

struct MapLine {
    int offset = 0;
    ZoValueType type = ZoValueType::Bool;
    Table table = Table::None;
    int address = 0;  // the first coil, input or register, as on the wire
    int bit = -1;     // a BOOL in one bit of a register, 0..15; -1 for the whole of it
    ByteOrder order = ByteOrder::ABCD;
    int size = 0;  // a STRING's bytes on the device
    bool skipWrite = false;
    int line = 0;  // where it was defined

    // The bytes a caller reads or writes: exactly these, or for a STRING 1 up to these.
    int callerBytes() const;
    // The registers it takes on the device; 0 for a coil, a discrete input or none.
    int registers() const;
    bool writable() const { return table == Table::Coil || table == Table::Holding; }

    friend bool operator==(const MapLine&, const MapLine&) = default;
};

// "map line 7 (DINT holding:2048)", for reasons.
std::string mapLineName(const MapLine& line);
// `count` places of `table` from `first`, on the wire and as a manual counts them:
// "holding:2048..2049 (42049..42050)", "coil:16 (00017)"; six digits where a number is
// above 9999, "holding:9999 (410000)". "none" for Table::None.
std::string rangeText(Table table, int first, int count);
// "holding:2048..2049 (42049..42050) order=CDAB", "coil:16 (00017)",
// "bit 3 of holding:30 (40031.3)", "none".
std::string placeText(const MapLine& line);
// The function that reads a place of `table`: 1, 2, 3 or 4.
uint8_t readFunction(Table table);

// The line as a routes file writes it, which parseMapLine takes back to `line` under the
// route's default `order`: "map 4 DINT holding:2048 order=CDAB".
std::string mapLineText(const MapLine& line, ByteOrder order);
// Parses the words after "map"; `order` is the route's default. The reason when it is refused.
std::string parseMapLine(const std::vector<std::string_view>& words, ByteOrder order,
                         MapLine& line);
// Why `a` and `b`, both of one route, cannot stand together: their offsets overlap, or both
// write the same place on the device. Empty when they can.
std::string mapConflict(const MapLine& a, const MapLine& b);
// "ABCD", ...; parseByteOrder is its inverse and false for other text.
std::string_view byteOrderName(ByteOrder order);
bool parseByteOrder(std::string_view text, ByteOrder& order);

}  // namespace component
