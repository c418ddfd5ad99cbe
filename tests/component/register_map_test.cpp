// Map lines: the registers a place takes, and what its line parses to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "component/register_map.h"

namespace component {
namespace {

using enum ByteOrder;

// The table overrules the type: a coil takes no register, and neither does a line without a place,
// even a STRING of 32 bytes. The steps reuse one MapLine, so what a step expects depends on the
// fields set before it.
TEST(RegisterMap, APlaceTakesTheRegistersItsTypeNeeds) {
    MapLine m;
    m.table = Table::Coil;
    EXPECT_EQ(m.registers(), 0);
    m.table = Table::Holding;
    m.bit = 3;
    EXPECT_EQ(m.registers(), 1);
    // A bit of -1 means no bit. It is cleared before the type is set, so that the STRING is
    // counted whole: 32 bytes at two to a register make 16.
    m.bit = -1;
    m.type = ZoValueType::String;
    m.size = 32;
    EXPECT_EQ(m.registers(), 16);
    // callerBytes() does not follow size: a text of 32 bytes still takes 257 bytes on the caller's
    // side, one more than the size=256 a map line may have.
    EXPECT_EQ(m.callerBytes(), 257);
    m.table = Table::None;
    EXPECT_EQ(m.registers(), 0);
}

// A place as a manual prints it, counted from 1 with its table first, is the place on the
// wire one lower; holding:N keeps the wire's number.
TEST(RegisterMap, AManualsAddressNamesThePlaceOneLower) {
    // The first digit picks the table and the rest, less one, is the wire address: 41026 becomes
    // 1026 - 1 = 1025. Five digits reach 9999 and six reach 65536, so the cases sit at both ends
    // of both forms. Leading zeros count as digits, as 00001 shows.
    const struct {
        const char* type;
        const char* place;
        Table table;
        int address;
        int bit;
    } accepted[] = {
        {"INT", "41026", Table::Holding, 1025, -1},
        {"INT", "40001", Table::Holding, 0, -1},
        {"INT", "49999", Table::Holding, 9998, -1},
        {"INT", "400001", Table::Holding, 0, -1},
        {"INT", "465536", Table::Holding, 65535, -1},
        {"INT", "410000", Table::Holding, 9999, -1},
        {"DINT", "30001", Table::Input, 0, -1},
        {"REAL", "365535", Table::Input, 65534, -1},
        {"BOOL", "00001", Table::Coil, 0, -1},
        {"BOOL", "00017", Table::Coil, 16, -1},
        {"BOOL", "065536", Table::Coil, 65535, -1},
        {"BOOL", "10001", Table::Discrete, 0, -1},
        {"BOOL", "165536", Table::Discrete, 65535, -1},
        {"BOOL", "40031.3", Table::Holding, 30, 3},
        {"BOOL", "300001.15", Table::Input, 0, 15},
        {"INT", "holding:41026", Table::Holding, 41026, -1},
        {"INT", "input:0", Table::Input, 0, -1},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.place);
        MapLine m;
        // parseMapLine takes the words after map, offset first, and returns an empty string on
        // success or the reason for the refusal. ABCD is the order a line gets when it names none.
        ASSERT_EQ(parseMapLine({"2", c.type, c.place}, ABCD, m), "");
        EXPECT_EQ(m.table, c.table);
        EXPECT_EQ(m.address, c.address);
        EXPECT_EQ(m.bit, c.bit);
    }
    // A place can fail on its form, its table digit, its range or its type. 465534 is address
    // 65533, in range by itself, but the four registers of an LREAL would end at 65536. 00001 is a
    // sound place, so its refusal is about the INT and names the wire form, coil:0.
    const struct {
        const char* type;
        const char* place;
        const char* reason;  // a part of the reason
    } refused[] = {
        {"INT", "40000", "bad address in \"40000\" (40001..49999, counted from 1)"},
        {"INT", "400000", "bad address in \"400000\" (400001..465536, counted from 1)"},
        {"INT", "465537", "(400001..465536"},
        {"INT", "00000", "(00001..09999"},
        {"INT", "25000", "starts with its table: 0 coil, 1 discrete input"},
        {"INT", "50001", "starts with its table"},
        {"INT", "90001", "starts with its table"},
        {"INT", "4001", "bad place \"4001\" (holding:N"},
        {"INT", "4000001", "bad place"},
        {"INT", "41026x", "bad place"},
        {"INT", "0", "bad place"},
        {"BOOL", "00001.2", "a bit is only in a register (4xxxx.B or 3xxxx.B)"},
        {"BOOL", "10001.0", "a bit is only in a register"},
        {"BOOL", "40001.16", "bad bit"},
        {"BOOL", "40001.", "bad bit"},
        {"INT", "00001", "cannot be held in coil:0"},
        {"DINT", "40001.1", "cannot be held"},
        {"LREAL", "465534", "beyond 65535"},
        {"INT", "holding:65536", "bad address"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.place);
        MapLine m;
        const std::string why = parseMapLine({"2", c.type, c.place}, ABCD, m);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

// Every place is shown on the wire and as a manual counts it, in six digits once a number
// needs five after the table's.
TEST(RegisterMap, APlaceIsShownBothWays) {
    // Both ends of a range get the same width: address 9998 fits five digits as 49999, but
    // 9998..9999 ends at 410000, so its start becomes 409999. An LREAL spans four registers, hence
    // 65532..65535.
    const struct {
        MapLine line;
        const char* text;
    } cases[] = {
        {{.type = ZoValueType::Int, .table = Table::Holding, .address = 1025},
         "holding:1025 (41026) order=ABCD"},
        {{.type = ZoValueType::Dint, .table = Table::Holding, .address = 9997, .order = CDAB},
         "holding:9997..9998 (49998..49999) order=CDAB"},
        {{.type = ZoValueType::Dint, .table = Table::Holding, .address = 9998, .order = CDAB},
         "holding:9998..9999 (409999..410000) order=CDAB"},
        {{.type = ZoValueType::LReal, .table = Table::Input, .address = 65532},
         "input:65532..65535 (365533..365536) order=ABCD"},
        {{.type = ZoValueType::Bool, .table = Table::Coil, .address = 16}, "coil:16 (00017)"},
        {{.type = ZoValueType::Bool, .table = Table::Discrete, .address = 0}, "discrete:0 (10001)"},
        {{.type = ZoValueType::Bool, .table = Table::Holding, .address = 30, .bit = 3},
         "bit 3 of holding:30 (40031.3)"},
        {{.type = ZoValueType::Bool, .table = Table::Input, .address = 9999},
         "input:9999 (310000)"},
        {{.type = ZoValueType::String, .table = Table::Holding, .address = 1100, .size = 32},
         "holding:1100..1115 (41101..41116) size=32"},
        {{.type = ZoValueType::Int, .table = Table::None}, "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(placeText(c.line), c.text);
    }
}

// The text of a line parses back to the same line, under the route's default order too.
TEST(RegisterMap, ALinesTextParsesBackToIt) {
    using enum ZoValueType;
    // An order is written where it differs from the route's, so the same CDAB line has two texts.
    // A BOOL shows none even under a CDAB route, and must come back as ABCD and not with the
    // route's order.
    const struct {
        MapLine line;
        ByteOrder routeOrder;
        const char* text;
    } cases[] = {
        {{.offset = 4, .type = Dint, .table = Table::Holding, .address = 2048, .order = CDAB},
         ABCD,
         "map 4 DINT holding:2048 order=CDAB"},
        {{.offset = 4, .type = Dint, .table = Table::Holding, .address = 2048, .order = CDAB},
         CDAB,
         "map 4 DINT holding:2048"},
        {{.offset = 2, .type = Int, .table = Table::Input, .address = 7},
         DCBA,
         "map 2 INT input:7 order=ABCD"},
        {{.offset = 0, .type = Bool, .table = Table::Holding, .address = 30, .bit = 3},
         CDAB,
         "map 0 BOOL holding:30.3"},
        {{.offset = 0, .type = Bool, .table = Table::Discrete, .address = 65535, .skipWrite = true},
         ABCD,
         "map 0 BOOL discrete:65535 skip-write"},
        {{.offset = 100,
          .type = String,
          .table = Table::Holding,
          .address = 50,
          .order = BADC,
          .size = 256},
         ABCD,
         "map 100 STRING holding:50 order=BADC size=256"},
        {{.offset = 12, .type = LReal, .table = Table::None}, ABCD, "map 12 LREAL none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = mapLineText(c.line, c.routeOrder);
        EXPECT_EQ(text, c.text);
        // The views point into text, so it must stay unchanged while words is in use.
        std::vector<std::string_view> words;
        for (size_t at = 0; at < text.size();) {
            // After the last word find() gives npos, which min() turns into the length of the
            // text; at then lands one past it and the loop ends.
            const size_t end = std::min(text.find(' ', at), text.size());
            words.emplace_back(text.data() + at, end - at);
            at = end + 1;
        }
        ASSERT_EQ(words.front(), "map");
        MapLine back;
        // The word map is dropped because parseMapLine starts at the offset. The route order must
        // be the one the text was written for, or an omitted order would come back as a different
        // one.
        EXPECT_EQ(parseMapLine({words.begin() + 1, words.end()}, c.routeOrder, back), "");
        EXPECT_EQ(back, c.line);
    }
}

}  // namespace
}  // namespace component
