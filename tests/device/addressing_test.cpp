// Which requests the simulator accepts: the address range of its memory, its unit
// identifiers and its function codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "tests/device/modbus_client.h"
#include "tests/support/device_process.h"

using devicetest::lastException;
using devicetest::ModbusClient;

namespace {

// The order matters: operator<< uses the value as an index into its table of names. The last two
// values send the same combined request and differ in which half carries the range under test.
enum class Op {
    Read,
    WriteSingle,
    WriteMultiple,
    MaskWrite,
    WriteReadWritePart,
    WriteReadReadPart
};

// The size is in bytes but first and count are in registers of two bytes, so 200 bytes hold
// registers 0 to 99.
struct RangeCase {
    int sizeBytes;
    Op op;
    int first, count;
    bool accepted;
};

std::ostream& operator<<(std::ostream& out, const RangeCase& c) {
    // One name for each Op, in the same order. A new Op without a name here would be read past the
    // end of the array.
    const char* names[] = {"read",
                           "write single",
                           "write multiple",
                           "mask write",
                           "write/read (write part)",
                           "write/read (read part)"};
    return out << names[static_cast<int>(c.op)] << " of " << c.count << " at " << c.first
               << " with " << c.sizeBytes << " bytes, " << (c.accepted ? "accepted" : "refused");
}

// Sends the request; the number of registers the call reports, or -1.
int perform(modbus_t* ctx, const RangeCase& c) {
    // Source of the writes and also the buffer for a plain read, hence count elements long. 0x7777
    // differs from the test's 0x5A5A, so a write that lands shows.
    std::vector<uint16_t> values(static_cast<std::size_t>(c.count), 0x7777);
    uint16_t read[125];
    switch (c.op) {
    case Op::Read: return modbus_read_registers(ctx, c.first, c.count, values.data());
    case Op::WriteSingle: return modbus_write_register(ctx, c.first, 0x7777);
    case Op::WriteMultiple: return modbus_write_registers(ctx, c.first, c.count, values.data());
    // The AND mask 0 clears the old bits and the OR mask sets 0x7777, so the register would end
    // with the same value as after the other writes.
    case Op::MaskWrite: return modbus_mask_write_register(ctx, c.first, 0x0000, 0x7777);
    case Op::WriteReadWritePart:
        // The half not under test is one register at 0, which exists in every memory size, so a
        // refusal can only come from the other half.
        return modbus_write_and_read_registers(ctx, c.first, c.count, values.data(), 0, 1, read);
    case Op::WriteReadReadPart:
        return modbus_write_and_read_registers(ctx, 0, 1, values.data(), c.first, c.count, read);
    }
    return -1;
}

class AddressRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(AddressRange, BeyondTheMemoryIsIllegalDataAddressAndChangesNothing) {
    const RangeCase& c = GetParam();
    testsupport::DeviceProcess device({"--size", std::to_string(c.sizeBytes)});
    ModbusClient client(device.port());
    // Also the first address that does not exist: 200 bytes give 100, and register 99 is the last.
    const int registers = c.sizeBytes / 2;

    // A recognisable pattern over the last registers, where refused writes would land.
    const int tail = std::min(registers, 4);
    std::vector<uint16_t> pattern(static_cast<std::size_t>(tail), 0x5A5A);
    // With 200 bytes this fills registers 96 to 99; with 2 bytes the tail shrinks to the single
    // register 0. It must succeed, or the comparison after a refusal would have no known starting
    // point.
    ASSERT_EQ(modbus_write_registers(client, registers - tail, tail, pattern.data()), tail);

    int rc = perform(client, c);
    if (c.accepted) {
        // The calls return how many registers they handled, which differs by operation, so one or
        // more is enough here.
        EXPECT_GE(rc, 1) << modbus_strerror(errno);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(lastException(), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS) << modbus_strerror(errno);
        // Three registers at 98 would cover 98 and 99 before leaving the memory, so a device that
        // wrote as far as it could would be caught here.
        EXPECT_EQ(client.read(registers - tail, tail), pattern);
        if (c.op == Op::WriteReadReadPart) {
            // The pattern covers only the last four registers, so register 0 still holds its
            // initial 0. With a memory of four registers or fewer, this check would find the
            // pattern instead.
            EXPECT_EQ(client.read(0, 1)[0], 0u);  // its write part is not applied either
        }
    }
}

// The cases sit on both sides of the end: at 200 bytes, 97 + 3 = 100 just fits and 98 + 3 = 101
// does not. 131072 bytes are 65536 registers, the whole 16-bit address space, where two registers
// at 65535 must be refused and not wrap round to register 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressRange,
    ::testing::Values(
        RangeCase{200, Op::Read, 99, 1, true}, RangeCase{200, Op::Read, 99, 2, false},
        RangeCase{200, Op::Read, 100, 1, false}, RangeCase{200, Op::Read, 65535, 1, false},
        RangeCase{200, Op::WriteSingle, 99, 1, true},
        RangeCase{200, Op::WriteSingle, 100, 1, false},
        RangeCase{200, Op::WriteMultiple, 97, 3, true},
        RangeCase{200, Op::WriteMultiple, 98, 3, false}, RangeCase{200, Op::MaskWrite, 99, 1, true},
        RangeCase{200, Op::MaskWrite, 100, 1, false},
        RangeCase{200, Op::WriteReadWritePart, 97, 3, true},
        RangeCase{200, Op::WriteReadWritePart, 98, 3, false},
        RangeCase{200, Op::WriteReadReadPart, 98, 3, false}, RangeCase{2, Op::Read, 0, 1, true},
        RangeCase{2, Op::Read, 1, 1, false}, RangeCase{2, Op::WriteMultiple, 0, 2, false},
        RangeCase{131072, Op::Read, 65535, 1, true}, RangeCase{131072, Op::Read, 65535, 2, false},
        RangeCase{131072, Op::WriteMultiple, 65534, 3, false}));

// 0 and 255 are answered as the device itself, as Modbus TCP devices commonly do, so that a
// route with unit=0 works.
TEST(Units, TheConfiguredUnit0And255AreServedOthersGetGatewayTargetFailed) {
    testsupport::DeviceProcess device({"--unit", "7"});
    struct Case {
        int unit;
        bool served;
    };
    // Besides the served units, this tries 1, the neighbour 8, and 247, the highest ordinary
    // Modbus unit.
    for (Case c : {Case{7, true}, Case{255, true}, Case{0, true}, Case{1, false}, Case{8, false},
                   Case{247, false}}) {
        SCOPED_TRACE("unit " + std::to_string(c.unit));
        ModbusClient client(device.port(), c.unit);
        uint16_t value = 0;
        int rc = modbus_read_registers(client, 0, 1, &value);
        if (c.served) {
            EXPECT_EQ(rc, 1) << modbus_strerror(errno);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(lastException(), MODBUS_EXCEPTION_GATEWAY_TARGET) << modbus_strerror(errno);
        }
    }
}

}  // namespace
