// The link over a transport the test scripts: how a caller's bytes become requests on a route
// without map lines (the byte image), and that a failed Read leaves the caller's buffer alone.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "component/modbus_link.h"
#include "modbus/byte_image.h"
#include "tests/support/scripted_transport.h"

namespace component {
namespace {

using testsupport::ScriptedTransport;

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

TEST(Image, ARangeBeyond125RegistersIsReadInPiecesAndReachesTheBufferWhole) {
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
TEST(Image, AWriteGoesAsWholeRegistersWithItsRaggedEdgesReadFirst) {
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

}  // namespace
}  // namespace component
