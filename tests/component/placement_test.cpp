// Where a caller's bytes lie in the registers, on the byte image and on a map, against
// registers worked out by hand (the caller's bytes are little-endian, the wire's big-endian);
// and the link over a transport the test scripts: how they become requests, and that a failed
// Read leaves the caller's buffer alone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "component/modbus_link.h"
#include "component/placement.h"
#include "modbus/byte_image.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/stderr_capture.h"

namespace component {
namespace {

using testsupport::ScriptedTransport;
using enum ByteOrder;

struct OrderCase {
    ZoValueType type;
    ByteOrder order;
    std::vector<uint8_t> caller;  // what Read gives and Write takes
    std::vector<uint16_t> registers;
};

TEST(PlacementMap, NumbersLieInTheirRegistersAsTheOrderSays) {
    const std::vector<uint8_t> int16 = {0x34, 0x12};                    // 0x1234
    const std::vector<uint8_t> int32 = {0x44, 0x33, 0x22, 0x11};        // 0x11223344
    const std::vector<uint8_t> real = {0x00, 0x00, 0x60, 0x40};         // 3.5f, 0x40600000
    const std::vector<uint8_t> lreal = {0, 0, 0, 0, 0, 0, 0x02, 0xC0};  // -2.25, 0xC002000000000000
    const std::vector<uint8_t> int64 = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    const OrderCase cases[] = {
        {ZoValueType::Int, ABCD, int16, {0x1234}},
        {ZoValueType::Int, CDAB, int16, {0x1234}},  // one register: nothing to reverse
        {ZoValueType::Int, BADC, int16, {0x3412}},
        {ZoValueType::Int, DCBA, int16, {0x3412}},
        {ZoValueType::Dint, ABCD, int32, {0x1122, 0x3344}},
        {ZoValueType::Dint, CDAB, int32, {0x3344, 0x1122}},
        {ZoValueType::Dint, BADC, int32, {0x2211, 0x4433}},
        {ZoValueType::Dint, DCBA, int32, {0x4433, 0x2211}},
        {ZoValueType::Real, ABCD, real, {0x4060, 0x0000}},
        {ZoValueType::Real, CDAB, real, {0x0000, 0x4060}},
        {ZoValueType::Real, BADC, real, {0x6040, 0x0000}},
        {ZoValueType::LReal, ABCD, lreal, {0xC002, 0, 0, 0}},
        {ZoValueType::LReal, CDAB, lreal, {0, 0, 0, 0xC002}},
        {ZoValueType::LReal, ABCD, int64, {0x1122, 0x3344, 0x5566, 0x7788}},
        {ZoValueType::LReal, CDAB, int64, {0x7788, 0x5566, 0x3344, 0x1122}},
        {ZoValueType::LReal, BADC, int64, {0x2211, 0x4433, 0x6655, 0x8877}},
        {ZoValueType::LReal, DCBA, int64, {0x8877, 0x6655, 0x4433, 0x2211}},
    };
    for (const OrderCase& c : cases) {
        MapLine m;
        m.type = c.type;
        m.table = Table::Holding;
        m.order = c.order;
        SCOPED_TRACE(::testing::Message()
                     << static_cast<int>(c.type) << " order " << static_cast<int>(c.order));
        const Placement p({m});
        const auto n = static_cast<int32_t>(c.caller.size());
        std::vector<uint16_t> regs;
        uint16_t kept[2];
        const Reach w = p.write(0, n, c.caller.data(), regs, kept);
        ASSERT_EQ(w.count, static_cast<int>(c.registers.size()));
        EXPECT_EQ(regs, c.registers);
        EXPECT_EQ(kept[0] | kept[1], 0);
        std::vector<uint8_t> back(c.caller.size());
        p.fromDevice(p.read(0, n), c.registers.data(), w.count, back.data());
        EXPECT_EQ(back, c.caller);
    }
}

// A text knows only the swap: with ABCD and CDAB the high byte holds the earlier character.
TEST(PlacementMap, TextKnowsOnlyTheSwapOfEachRegister) {
    const uint8_t text[6] = {'A', 'B', 'C', 'D', 'E', 0};
    const struct {
        ByteOrder order;
        std::vector<uint16_t> registers;
    } cases[] = {
        {ABCD, {0x4142, 0x4344, 0x4500}},
        {CDAB, {0x4142, 0x4344, 0x4500}},
        {BADC, {0x4241, 0x4443, 0x0045}},
        {DCBA, {0x4241, 0x4443, 0x0045}},
    };
    for (const auto& c : cases) {
        MapLine m;
        m.type = ZoValueType::String;
        m.table = Table::Holding;
        m.order = c.order;
        m.size = 6;
        const Placement p({m});
        std::vector<uint16_t> regs;
        uint16_t kept[2];
        EXPECT_EQ(p.write(0, 6, text, regs, kept).count, 3);
        EXPECT_EQ(regs, c.registers) << static_cast<int>(c.order);
        uint8_t back[8];
        std::memset(back, 0xEE, sizeof back);
        p.fromDevice(p.read(0, 8), c.registers.data(), 3, back);
        EXPECT_EQ(std::memcmp(back, text, 6), 0) << static_cast<int>(c.order);
        EXPECT_EQ(back[6] | back[7], 0) << "zeros after the text";
    }
}

// The image: byte o is the low (o even) or the high byte of register o / 2; a register at a
// ragged edge of a Write keeps its other byte.
TEST(PlacementImage, LowByteIsByteZeroAndARaggedEdgeKeepsTheOtherByte) {
    const Placement p({});
    const uint16_t regs[] = {0x2211, 0x4433, 0x6655};
    uint8_t out[6] = {};
    const Reach whole = p.read(20, 6);
    EXPECT_EQ(whole.first, 10);
    EXPECT_EQ(whole.count, 3);
    p.fromDevice(whole, regs, 3, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    uint8_t odd[3] = {};
    p.fromDevice(p.read(21, 3), regs, 3, odd);
    EXPECT_EQ(std::vector<uint8_t>(odd, odd + 3), (std::vector<uint8_t>{0x22, 0x33, 0x44}));

    const uint8_t data[] = {0xA1, 0xB2, 0xC3};
    std::vector<uint16_t> sent;
    uint16_t kept[2];
    const Reach ragged = p.write(11, 3, data, sent, kept);  // the high byte of 5, all of 6
    EXPECT_EQ(ragged.first, 5);
    EXPECT_EQ(sent, (std::vector<uint16_t>{0xA100, 0xC3B2}));
    EXPECT_EQ(kept[0], 0x00FF);
    EXPECT_EQ(kept[1], 0);
    p.write(0, 1, data, sent, kept);
    EXPECT_EQ(sent, std::vector<uint16_t>{0x00A1});
    EXPECT_EQ(kept[0], 0xFF00);
    const uint8_t four[] = {0x01, 0x80, 0xFF, 0x00};
    p.write(2, 4, four, sent, kept);
    EXPECT_EQ(sent, (std::vector<uint16_t>{0x8001, 0x00FF}));
    EXPECT_EQ(kept[0] | kept[1], 0);
}

struct Fixture {
    ScriptedTransport* transport;
    ModbusLink* link;
    explicit Fixture(const Route& route = builtInRoute()) {
        auto t = std::make_unique<ScriptedTransport>();
        transport = t.get();
        link = ModbusLink::create(std::move(t), route, "test");
    }
    ~Fixture() { link->Release(); }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    std::vector<uint8_t> functions() const { return testsupport::functionsOf(transport->requests); }
    uint16_t startOf(size_t request) const {
        return modbus::getWord(&transport->requests.at(request).bytes[1]);
    }
    uint16_t countOf(size_t request) const {
        return modbus::getWord(&transport->requests.at(request).bytes[3]);
    }
};

constexpr int32_t G = ZO_INDEX_GROUP_MEMORY;

// What one request reads with a Read of a place: the places of its table beside it, each
// within the gap of the next, all within `most` registers; nothing in between with no gap.
TEST(PlacementGathering, APlaceIsReadWithThePlacesBesideItInItsTable) {
    using enum ZoValueType;
    const auto line = [](int32_t offset, ZoValueType type, Table table, int address, int bit = -1,
                         int size = 0) {
        return MapLine{.offset = offset,
                       .type = type,
                       .table = table,
                       .address = address,
                       .bit = bit,
                       .size = size};
    };
    const std::vector<MapLine> outOfOrder = {line(0, Bool, Table::Holding, 2, 0),
                                             line(2, Int, Table::Holding, 3),
                                             line(100, String, Table::Holding, 0, -1, 4)};
    const std::vector<MapLine> tables = {
        line(0, Bool, Table::Coil, 5), line(1, Bool, Table::Coil, 6),
        line(2, Int, Table::Holding, 7), line(4, Dint, Table::Input, 8)};
    const std::vector<MapLine> gaps = {line(2, Int, Table::Holding, 20),
                                       line(4, Dint, Table::Holding, 23),
                                       line(8, Real, Table::Holding, 40)};
    const std::vector<MapLine> bits = {line(0, Bool, Table::Holding, 7, 0),
                                       line(1, Bool, Table::Holding, 7, 1),
                                       line(2, Int, Table::Holding, 8)};
    const struct {
        const char* what;
        std::vector<MapLine> map;  // none: the image
        int32_t offset, length;    // the Read's
        int gap, most;
        Table table;
        int first, count;
        std::vector<int32_t> offsets;  // of the places read
    } cases[] = {
        {"image, BOOL", {}, 0, 1, 0, 125, Table::Holding, 0, 10, {0, 2, 4, 8, 12}},
        {"image, LREAL: those before it",
         {},
         12,
         8,
         0,
         125,
         Table::Holding,
         0,
         10,
         {0, 2, 4, 8, 12}},
        {"image, STRING: alone", {}, 100, 257, 0, 125, Table::Holding, 50, 129, {100}},
        {"image, STRING, any gap", {}, 100, 257, 123, 125, Table::Holding, 50, 129, {100}},
        {"image, within 4 registers", {}, 2, 2, 0, 4, Table::Holding, 0, 4, {0, 2, 4}},
        {"map, places out of order", outOfOrder, 0, 1, 0, 125, Table::Holding, 0, 4, {100, 0, 2}},
        {"map, coils apart from registers", tables, 0, 1, 0, 125, Table::Coil, 5, 2, {0, 1}},
        {"map, holding apart from input", tables, 2, 2, 0, 125, Table::Holding, 7, 1, {2}},
        {"map, a gap of 2 without gather-gap", gaps, 2, 2, 0, 125, Table::Holding, 20, 1, {2}},
        {"map, a gap of 2, gather-gap=1", gaps, 2, 2, 1, 125, Table::Holding, 20, 1, {2}},
        {"map, a gap of 2, gather-gap=2", gaps, 4, 4, 2, 125, Table::Holding, 20, 5, {2, 4}},
        {"map, gather-gap=16 ends at 16", gaps, 2, 2, 16, 125, Table::Holding, 20, 22, {2, 4, 8}},
        {"map, two bits of one register", bits, 1, 1, 0, 125, Table::Holding, 7, 2, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Placement p(c.map);
        const int at = p.placeAt(c.offset, c.length);
        ASSERT_GE(at, 0);
        const Gathering g = p.gathering(at, c.gap, c.most);
        EXPECT_EQ(g.table, c.table);
        EXPECT_EQ(g.first, c.first);
        EXPECT_EQ(g.count, c.count);
        std::vector<int32_t> offsets;
        for (int i : g.places) offsets.push_back(p.places()[size_t(i)].offset);
        EXPECT_EQ(offsets, c.offsets);
    }
}

// Only a Read of a place's very bytes is one: never bytes inside or across places.
TEST(PlacementGathering, APlaceIsExactlyAValuesBytes) {
    const Placement image({});
    EXPECT_EQ(image.places().size(), 6u);
    for (const ZoValue& v : ZO_VALUES) EXPECT_GE(image.placeAt(v.offset, v.length), 0) << v.name;
    for (auto [offset, length] : {std::pair{3, 4}, {2, 1}, {0, 2}, {100, 10}, {4, 8}, {1, 1}})
        EXPECT_EQ(image.placeAt(offset, length), -1) << offset << " " << length;
    const Placement map({MapLine{.offset = 100,
                                 .type = ZoValueType::String,
                                 .table = Table::Holding,
                                 .address = 0,
                                 .size = 8},
                         MapLine{.offset = 4, .type = ZoValueType::Dint}});  // none
    EXPECT_EQ(map.places().size(), 1u);
    EXPECT_EQ(map.placeAt(100, 257), 0);
    EXPECT_EQ(map.placeAt(100, 9), -1);
    EXPECT_EQ(map.placeAt(4, 4), -1);
}

TEST(LinkOnImage, ARangeBeyond125RegistersIsReadInPiecesAndReachesTheBufferWhole) {
    Fixture f;
    for (int r = 0; r < 300; ++r) f.transport->memory[50 + r] = static_cast<uint16_t>(r * 257);
    std::vector<uint8_t> out(257, 0xEE);
    int32_t cb = 0;
    // Offset 101 and 257 bytes: registers 50..178, 129 of them, in two requests.
    ASSERT_EQ(f.link->Read(G, 101, 257, &cb, out.data()), ZO_OK);
    EXPECT_EQ(cb, 257);
    EXPECT_EQ(f.functions(), (std::vector<uint8_t>{3, 3}));
    EXPECT_EQ(f.countOf(0), 125);
    EXPECT_EQ(f.countOf(1), 4);
    std::vector<uint8_t> expected(257);
    modbus::registersToBytes(f.transport->memory.data(), 0, 101, 257, expected.data());
    EXPECT_EQ(out, expected);

    // A piece that fails, the first or the second, leaves the buffer as it was.
    for (int answered = 0; answered < 2; ++answered) {
        std::vector<uint8_t> untouched(257, 0xEE);
        f.transport->failures = {{modbus::Failure::TimedOut}};
        f.transport->answersFirst = answered;
        EXPECT_EQ(f.link->Read(G, 101, 257, &cb, untouched.data()), ZO_E_TIMEOUT);
        EXPECT_EQ(untouched, std::vector<uint8_t>(257, 0xEE));
    }
}

// Two bytes or more that fit one request go in one write; a ragged edge is read first and
// its other byte sent back as it was. A longer write sends the piece with its end first. A
// lone byte goes by mask write.
TEST(LinkOnImage, AWriteGoesAsWholeRegistersWithItsRaggedEdgesReadFirst) {
    Fixture f;
    f.transport->memory[4] = 0xAAAA;
    f.transport->memory[6] = 0xBBBB;
    const uint8_t four[4] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(f.link->Write(G, 9, 4, four), ZO_OK);
    EXPECT_EQ(f.functions(), (std::vector<uint8_t>{3, 3, 16}));
    EXPECT_EQ(f.transport->memory[4], 0x11AA);
    EXPECT_EQ(f.transport->memory[5], 0x3322);
    EXPECT_EQ(f.transport->memory[6], 0xBB44);

    f.transport->requests.clear();
    std::vector<uint8_t> text(257, 0);
    ASSERT_EQ(f.link->Write(G, 100, 257, text.data()), ZO_OK);
    ASSERT_EQ(f.functions(), (std::vector<uint8_t>{3, 16, 16}));
    EXPECT_EQ(f.startOf(0), 178);  // the ragged end
    EXPECT_EQ(f.startOf(1), 173);  // the piece with the end
    EXPECT_EQ(f.startOf(2), 50);

    f.transport->requests.clear();
    const uint8_t byte = 0x5A;
    ASSERT_EQ(f.link->Write(G, 9, 1, &byte), ZO_OK);
    ASSERT_EQ(f.link->Write(G, 12, 1, &byte), ZO_OK);
    EXPECT_EQ(f.functions(), (std::vector<uint8_t>{22, 22}));
    EXPECT_EQ(f.transport->memory[4], 0x5AAA);
    EXPECT_EQ(f.transport->memory[6], 0xBB5A);
}

// A device that takes fewer registers a write than the link sends: the piece with the end
// is written, the next refused. The reason says what was written and what may help.
TEST(LinkOnImage, AWriteRefusedAfterItsFirstPieceSaysWhatItWrote) {
    Fixture f;
    f.transport->mostWritten = 100;
    std::vector<uint8_t> text(257, 'x');
    testsupport::StderrCapture err;
    EXPECT_EQ(f.link->Write(G, 100, 257, text.data()), zoDeviceException(3));
    ASSERT_EQ(f.functions(), (std::vector<uint8_t>{3, 16, 16}));
    EXPECT_EQ(f.transport->memory[173], 0x7878);  // the piece with the end was written
    EXPECT_EQ(f.transport->memory[50], 0);
    const std::string reason = err.text();
    EXPECT_NE(reason.find("device exception 3"), std::string::npos) << reason;
    EXPECT_NE(reason.find("applied in part: registers 173 to 178 were written"), std::string::npos)
        << reason;
    EXPECT_NE(reason.find("max-registers="), std::string::npos) << reason;
}

// On a map a failure names the slot's map line: with six lines, the route's alone does not
// tell which failed.
TEST(LinkOnMap, AFailureNamesTheSlotsMapLine) {
    Route route = builtInRoute();
    MapLine bool_;
    bool_.offset = 0;
    bool_.table = Table::Coil;
    bool_.address = 16;
    bool_.line = 2;
    MapLine dint;
    dint.offset = 4;
    dint.type = ZoValueType::Dint;
    dint.table = Table::Holding;
    dint.address = 2048;
    dint.line = 3;
    route.map = {bool_, dint};
    Fixture f(route);
    const uint8_t value[4] = {1, 2, 3, 4};
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "Write" : "Read");
        f.transport->failures = {{modbus::Failure::TimedOut}};
        testsupport::StderrCapture err;
        uint8_t buffer[4];
        int32_t cb = 0;
        EXPECT_EQ(write ? f.link->Write(G, 4, 4, value) : f.link->Read(G, 4, 4, &cb, buffer),
                  ZO_E_TIMEOUT);
        const std::string reason = err.text();
        EXPECT_NE(reason.find(": map line 3 (DINT holding:2048): "), std::string::npos) << reason;
    }
}

}  // namespace
}  // namespace component
