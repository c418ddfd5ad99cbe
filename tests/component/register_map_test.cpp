// Map lines: the registers a place takes, and what its line parses to.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "component/register_map.h"

namespace component {
namespace {

using enum ByteOrder;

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
