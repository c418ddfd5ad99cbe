// How a value's bytes lie in the device's registers for each type and byte order, against
// registers worked out by hand: the caller's bytes are little-endian, the wire's big-endian.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "component/register_map.h"

namespace component {
namespace {

using enum ByteOrder;

struct OrderCase {
    ZoValueType type;
    ByteOrder order;
    std::vector<uint8_t> caller;  // what Read gives and Write takes
    std::vector<uint16_t> registers;
};

TEST(RegisterMap, NumbersLieInTheirRegistersAsTheOrderSays) {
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
        ASSERT_EQ(m.registers(), static_cast<int>(c.registers.size()));
        std::vector<uint16_t> regs(c.registers.size());
        numberToRegisters(m, c.caller.data(), regs.data());
        EXPECT_EQ(regs, c.registers);
        std::vector<uint8_t> back(c.caller.size());
        numberFromRegisters(m, c.registers.data(), back.data());
        EXPECT_EQ(back, c.caller);
    }
}

// A text knows only the swap: with ABCD and CDAB the high byte holds the earlier character.
TEST(RegisterMap, TextKnowsOnlyTheSwapOfEachRegister) {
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
        std::vector<uint16_t> regs(3);
        textToRegisters(m, text, regs.data());
        EXPECT_EQ(regs, c.registers) << static_cast<int>(c.order);
        uint8_t back[6] = {};
        textFromRegisters(m, c.registers.data(), 3, back);
        EXPECT_EQ(std::memcmp(back, text, 6), 0) << static_cast<int>(c.order);
    }
}

TEST(RegisterMap, APlaceTakesTheRegistersItsTypeNeeds) {
    MapLine m;
    m.table = Table::Coil;
    EXPECT_EQ(m.registers(), 0);
    m.table = Table::Holding;
    m.bit = 3;
    EXPECT_EQ(m.registers(), 1);
    m.bit = -1;
    m.type = ZoValueType::String;
    m.size = 32;
    EXPECT_EQ(m.registers(), 16);
    EXPECT_EQ(m.callerBytes(), 257);
    m.table = Table::None;
    EXPECT_EQ(m.registers(), 0);
}

}  // namespace
}  // namespace component
