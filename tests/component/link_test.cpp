// The component against the shipped simulator: the memory image, splitting, device errors and
// the further operations.
#include <gtest/gtest.h>

#include <modbus/modbus.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/component/link_fixture.h"
#include "tests/support/device_process.h"

namespace componenttest {
namespace {

// Writes bytes through the component into a simulator process and checks them twice: read back
// through the component, and as registers fetched straight from the device with libmodbus. The
// fixture starts a device for each test, writes a routes file with its port and connects through
// that route, so the device has to be up before the file is written. Most tests lay down a known
// background, change part of it and compare a window around the change, so a byte spilled into a
// neighbour shows. The last two tests do without the fixture, because they need two devices or no
// routes file.
constexpr int32_t G = ZO_INDEX_GROUP_MEMORY;

// Registers as the device holds them, read past the component, so that a fault made twice
// (on the way out and on the way back) still shows.
std::vector<uint16_t> rawRegisters(int port, int first, int count) {
    // Opens a second connection of its own, beside the component's. Any failure gives an empty
    // vector, so callers assert the size before they index.
    std::unique_ptr<modbus_t, void (*)(modbus_t*)> ctx(modbus_new_tcp("127.0.0.1", port),
                                                       modbus_free);
    if (!ctx || modbus_connect(ctx.get()) != 0) return {};
    modbus_set_slave(ctx.get(), 1);
    std::vector<uint16_t> regs(static_cast<size_t>(count));
    // Modbus allows at most 125 registers in one read: 256 registers go as 125, 125 and 6.
    for (int done = 0; done < count;) {
        int n = std::min(125, count - done);
        if (modbus_read_registers(ctx.get(), first + done, n, regs.data() + done) != n) return {};
        done += n;
    }
    modbus_close(ctx.get());
    return regs;
}

// Members are destroyed in reverse order: the link is released first, then the routes file goes,
// and the device ends last.
class SimulatorTest : public ::testing::Test {
protected:
    explicit SimulatorTest(std::vector<std::string> args = {}) : device_(std::move(args)) {}

    void SetUp() override {
        routes_ = std::make_unique<RoutesFile>(routeLine(device_.port(), 2000));
        Connection c = connectTo();
        ASSERT_EQ(c.status, ZO_OK);
        rix_ = c.rix;
    }

    // The count starts at -1, so a call that succeeds without setting it still fails the test.
    // EXPECT is used because ASSERT cannot return from a function with a result; after a failed
    // read the test goes on with whatever the buffer holds, zeros if nothing was written.
    std::vector<uint8_t> read(int32_t offset, int32_t length) {
        std::vector<uint8_t> out(static_cast<size_t>(length));
        int32_t cb = -1;
        EXPECT_EQ(rix_->Read(G, offset, length, &cb, out.data()), ZO_OK)
            << "offset " << offset << " length " << length;
        EXPECT_EQ(cb, length);
        return out;
    }
    void write(int32_t offset, const std::vector<uint8_t>& data) {
        EXPECT_EQ(rix_->Write(G, offset, static_cast<int32_t>(data.size()), data.data()), ZO_OK)
            << "offset " << offset << " length " << data.size();
    }

    testsupport::DeviceProcess device_;
    std::unique_ptr<RoutesFile> routes_;
    IZoRixSyncPtr rix_;
};

struct Slot {
    const char* name;
    int32_t offset;
    int32_t length;
};
// The slots leave gaps at byte 1, at bytes 20 to 99 and from byte 357 on. BOOL fills just the low
// byte of register 0, and STRING ends at byte 356, the low byte of register 178, so both share a
// register with a byte that must survive.
constexpr Slot kSlots[] = {{"BOOL", 0, 1}, {"INT", 2, 2},    {"DINT", 4, 4},
                           {"REAL", 8, 4}, {"LREAL", 12, 8}, {"STRING", 100, 257}};

TEST_F(SimulatorTest, SixSlotsRoundTripAndLeaveTheirNeighbours) {
    std::vector<uint8_t> image = pattern(512, 1);
    write(0, image);
    uint8_t seed = 100;
    for (const Slot& s : kSlots) {
        SCOPED_TRACE(s.name);
        // The seed moves on by 17 for each slot (117, 134, 151 and so on), so every slot gets a
        // pattern of its own.
        std::vector<uint8_t> value = pattern(static_cast<size_t>(s.length), seed += 17);
        write(s.offset, value);
        EXPECT_EQ(read(s.offset, s.length), value);
        std::copy(value.begin(), value.end(), image.begin() + s.offset);
        // Everything else of the image is as it was.
        ASSERT_EQ(read(0, 512), image);
    }
    // Checks the gaps against a fresh copy of the first pattern, independent of the image that was
    // updated along the way.
    std::vector<uint8_t> pristine = pattern(512, 1);
    std::vector<uint8_t> now = read(0, 512);
    EXPECT_EQ(now[1], pristine[1]);
    for (int i = 20; i < 100; ++i) EXPECT_EQ(now[i], pristine[i]) << "byte " << i;
    EXPECT_EQ(now[357], pristine[357]);

    // The contract: byte o is byte (o mod 2) of register (o div 2), byte 0 the low one.
    std::vector<uint16_t> regs = rawRegisters(device_.port(), 0, 256);
    ASSERT_EQ(regs.size(), 256u);
    for (int r = 0; r < 256; ++r)
        ASSERT_EQ(regs[r], image[2 * r] | (image[2 * r + 1] << 8)) << "register " << r;
}

TEST_F(SimulatorTest, ReadsAndWritesBeyondOneRequest) {
    // 351 registers touched at an odd offset: a leading and a trailing byte and three
    // write requests in between; the read needs three requests too.
    std::vector<uint8_t> background = pattern(2000, 9);
    // Bytes 1001 to 1700 lie in registers 500 to 850. The outer two are half covered, which leaves
    // 349 whole registers; at the Modbus limit of 123 per write that makes 123, 123 and 103.
    // Reading all 351 takes 125, 125 and 101.
    write(0, background);
    std::vector<uint8_t> data = pattern(700, 201);
    write(1001, data);
    EXPECT_EQ(read(1001, 700), data);
    std::vector<uint8_t> expected = background;
    std::copy(data.begin(), data.end(), expected.begin() + 1001);
    EXPECT_EQ(read(0, 2000), expected);

    std::vector<uint16_t> regs = rawRegisters(device_.port(), 0, 1000);
    ASSERT_EQ(regs.size(), 1000u);
    for (int r = 0; r < 1000; ++r)
        ASSERT_EQ(regs[r], expected[2 * r] | (expected[2 * r + 1] << 8)) << "register " << r;
}

TEST_F(SimulatorTest, WholeAddressSpaceInOneCall) {
    std::vector<uint8_t> all = pattern(ZO_MEMORY_LIMIT, 77);
    write(0, all);
    EXPECT_EQ(read(0, ZO_MEMORY_LIMIT), all);
}

TEST_F(SimulatorTest, OddOffsetsAndLengths) {
    struct Case {
        int32_t offset;
        int32_t length;
    };
    // Several cases sit at the Modbus limits of 123 registers per write and 125 per read. Offset 1
    // with length 248 covers 123 whole registers and touches 125, exactly both limits; offset 5
    // with length 250 covers 124 and touches 126, one past each. Offset 1 with length 2 spans two
    // registers and fills neither. Byte 131071 is the high byte of register 65535, the last a
    // 16-bit address reaches.
    const Case cases[] = {{1, 1},   {1, 2},   {3, 3},     {0, 3},   {6, 1},   {5, 250},
                          {7, 251}, {2, 249}, {255, 300}, {1, 246}, {1, 248}, {131071, 1}};
    std::vector<uint8_t> background = pattern(1200, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " length " << c.length);
        // The window compared starts at 0, or 100 bytes before a far offset: 131071 gives base
        // 130971. The span is cut so that it stays within ZO_MEMORY_LIMIT. Rewriting the
        // background for each case removes what the case before left.
        int32_t base = c.offset > 1000 ? c.offset - 100 : 0;
        int32_t span = std::min<int32_t>(1200, ZO_MEMORY_LIMIT - base);
        write(base, std::vector<uint8_t>(background.begin(), background.begin() + span));
        std::vector<uint8_t> data =
            pattern(static_cast<size_t>(c.length), static_cast<uint8_t>(c.offset * 3 + 1));
        write(c.offset, data);
        EXPECT_EQ(read(c.offset, c.length), data);
        std::vector<uint8_t> expected(background.begin(), background.begin() + span);
        std::copy(data.begin(), data.end(), expected.begin() + (c.offset - base));
        EXPECT_EQ(read(base, span), expected);
    }
}

class SmallSimulatorTest : public SimulatorTest {
protected:
    // With 1024 bytes the last register is 511, at offset 1022.
    SmallSimulatorTest() : SimulatorTest({"--size", "1024"}) {}
};

TEST_F(SmallSimulatorTest, AddressBeyondTheDeviceMemoryIsADeviceExceptionAndLeavesTheBuffer) {
    EXPECT_EQ(read(1022, 2).size(), 2u);  // the last register is there
    // Modbus exception code 2 is an illegal data address.
    const ZoStatus illegalAddress = zoDeviceException(2);
    uint8_t buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    int32_t cb = -1;
    EXPECT_EQ(rix_->Read(G, 1024, 2, &cb, buffer), illegalAddress);
    // This read starts inside the memory and ends outside; the next one does so from an odd
    // offset, touching registers 511 and 512. Both are refused as a whole, without a partial
    // result.
    EXPECT_EQ(rix_->Read(G, 1022, 4, &cb, buffer), illegalAddress);
    EXPECT_EQ(rix_->Read(G, 1023, 2, &cb, buffer), illegalAddress);
    EXPECT_EQ(cb, -1);
    for (uint8_t b : buffer) EXPECT_EQ(b, 0xEE);
    EXPECT_EQ(zoExceptionCode(illegalAddress), 2);

    EXPECT_EQ(rix_->Write(G, 1024, 4, buffer), illegalAddress);
    EXPECT_EQ(rix_->Write(G, 1025, 1, buffer), illegalAddress);  // a mask write out of range
    EXPECT_EQ(rix_->Write(G, 2000, 1, buffer), illegalAddress);
    // The link is still good afterwards.
    EXPECT_EQ(read(0, 4).size(), 4u);
}

TEST_F(SimulatorTest, ReadWriteWritesThenReadsInOneTransaction) {
    write(0, pattern(64, 3));
    const uint8_t out[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    uint8_t in[8];
    int32_t cb = -1;
    // The read covers bytes 18 to 25 and the write bytes 20 to 23. Since they overlap, in[2] to
    // in[5] hold the new bytes only if the write came first; the two bytes on either side keep the
    // background.
    ASSERT_EQ(rix_->ReadWrite(G, 18, 8, &cb, in, 20, 4, out), ZO_OK);
    EXPECT_EQ(cb, 8);
    std::vector<uint8_t> expected = pattern(64, 3);
    std::copy(out, out + 4, expected.begin() + 20);
    EXPECT_EQ(std::vector<uint8_t>(in, in + 8),
              std::vector<uint8_t>(expected.begin() + 18, expected.begin() + 26));
    EXPECT_EQ(read(0, 64), expected);
}

TEST_F(SimulatorTest, WriteMaskedChangesOnlyTheMaskedBits) {
    write(30, {0x34, 0x12});  // register 15 = 0x1234
    // Keep the bits of 0xF0F0, set the others from 0x0A0B.
    ASSERT_EQ(rix_->WriteMasked(G, 30, 0xF0F0, 0x0A0B), ZO_OK);
    // 0x1234 & 0xF0F0 is 0x1030, and 0x0A0B outside the mask is 0x0A0B; together 0x1A3B, low byte
    // first.
    EXPECT_EQ(read(30, 2), (std::vector<uint8_t>{0x3B, 0x1A}));
}

TEST_F(SimulatorTest, StateAndDeviceId) {
    int32_t state = -1;
    ASSERT_EQ(rix_->ReadState(&state), ZO_OK);
    // The simulator is always running.
    EXPECT_EQ(state, ZO_STATE_RUNNING);

    uint8_t id[256];
    int32_t cb = -1;
    ASSERT_EQ(rix_->ReadDeviceId(sizeof id, &cb, id), ZO_OK);
    // Has to stop the test here, since id[1] is looked at next.
    ASSERT_GE(cb, 2);
    EXPECT_EQ(id[1], 0xFF) << "the run indicator of the device id";

    // Too small a buffer: nothing copied, the count says how much is needed.
    uint8_t small[1] = {0xEE};
    int32_t needed = -1;
    EXPECT_EQ(rix_->ReadDeviceId(1, &needed, small), ZO_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, cb);
    EXPECT_EQ(small[0], 0xEE);
}

TEST_F(SimulatorTest, DisconnectThenTheNextCallOpensAgain) {
    write(0, {1, 2, 3, 4});
    ASSERT_EQ(rix_->Disconnect(), ZO_OK);
    // No explicit reconnect comes before this read. The values are still there because the device
    // keeps them, not the link.
    EXPECT_EQ(read(0, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    ASSERT_EQ(rix_->Reconnect(), ZO_OK);
    EXPECT_EQ(read(0, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(TwoLinks, AreIndependent) {
    testsupport::DeviceProcess a;
    testsupport::DeviceProcess b;
    RoutesFile routes(routeLine(a.port(), 1000, "1.1.1.1.1.1") +
                      routeLine(b.port(), 1500, "2.2.2.2.2.2"));
    Connection la = connectTo("1.1.1.1.1.1");
    Connection lb = connectTo("2.2.2.2.2.2");
    ASSERT_EQ(la.status, ZO_OK);
    ASSERT_EQ(lb.status, ZO_OK);
    // Both links write to the same offset with different values, so a mix-up of the two would show
    // in the reads below.
    const uint8_t va[2] = {0xAA, 0x01};
    const uint8_t vb[2] = {0xBB, 0x02};
    ASSERT_EQ(la.rix->Write(G, 2, 2, va), ZO_OK);
    ASSERT_EQ(lb.rix->Write(G, 2, 2, vb), ZO_OK);
    // Changes one link's timeout and closes the other: the first must still read, and the second
    // must reopen and keep the 1500 ms of its own route.
    ASSERT_EQ(la.rix->SetTimeout(300), ZO_OK);
    ASSERT_EQ(lb.rix->Disconnect(), ZO_OK);

    uint8_t got[2];
    int32_t cb = 0;
    ASSERT_EQ(la.rix->Read(G, 2, 2, &cb, got), ZO_OK);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 2), std::vector<uint8_t>(va, va + 2));
    ASSERT_EQ(lb.rix->Read(G, 2, 2, &cb, got), ZO_OK);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 2), std::vector<uint8_t>(vb, vb + 2));
    int32_t ms = 0;
    ASSERT_EQ(lb.rix->GetTimeout(&ms), ZO_OK);
    EXPECT_EQ(ms, 1500);
}

TEST(BuiltInRoute, UsedWhenThereIsNoRoutesFile) {
    // No $ZORIX_ROUTES and a configuration directory without a routes file.
    testsupport::TempDir config("zorix-xdg");
    unsetenv("ZORIX_ROUTES");
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    IZoClientPtr client = CoZoClient::Create();
    NemNetId zero{};
    IZoRixSyncPtr rix;
    ZoStatus s = client->Connect(&zero, 801, rix.put());
    // Whether something listens on 127.0.0.1:5020 is not ours to decide; what matters is that
    // the built-in route is the one tried and that an unknown pair is still refused.
    EXPECT_TRUE(s == ZO_OK || s == ZO_E_UNREACHABLE) << s;
    // The reference is filled exactly when Connect succeeds.
    EXPECT_EQ(s == ZO_OK, static_cast<bool>(rix));
    NemNetId other = netIdOf("0.0.0.0.0.1");
    IZoRixSyncPtr none;
    // First a wrong net id with the right port, then the right net id with a wrong port: both
    // parts of the pair have to match.
    EXPECT_EQ(client->Connect(&other, 801, none.put()), ZO_E_UNKNOWN_ROUTE);
    EXPECT_EQ(client->Connect(&zero, 802, none.put()), ZO_E_UNKNOWN_ROUTE);
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace componenttest
