// The client over a transport the test scripts: how registers become requests, when the mask
// write is given up, and when a request is sent again.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "modbus/byte_image.h"
#include "modbus/client.h"
#include "modbus/words.h"
#include "tests/support/scripted_transport.h"

namespace modbus {
namespace {

using namespace std::chrono_literals;

using testsupport::ScriptedTransport;

struct Fixture {
    ScriptedTransport* transport;
    Client client;
    explicit Fixture(Dialect dialect = {})
        : Fixture(std::make_unique<ScriptedTransport>(), dialect) {}
    Fixture(std::unique_ptr<ScriptedTransport> t, Dialect dialect)
        : transport(t.get()), client(std::move(t), dialect) {
        client.beginCall(Clock::now() + 1s);
    }

    std::vector<uint8_t> function() const { return testsupport::functionsOf(transport->requests); }
};

TEST(Client, ALoneByteGoesByMaskWriteUntilTheDeviceRefusesItOnThatConnection) {
    Fixture f;
    f.transport->memory[0] = 0xABCD;
    const uint8_t on = 0xFF;
    // Never opened by hand: the first request opens the connection and still tries 22.
    ASSERT_TRUE(f.client.writeMasked(0, Masks{0xFF00, on}).answered());
    EXPECT_EQ(f.function(), (std::vector<uint8_t>{22}));
    EXPECT_EQ(f.transport->memory[0], 0xABFF);

    // A device without it: 22 is refused once, then read-modify-write on that connection.
    f.transport->maskWrite = false;
    f.transport->requests.clear();
    const uint8_t high = 0x12;
    ASSERT_TRUE(f.client.writeMasked(0, Masks{0x00FF, uint16_t(high << 8)}).answered());
    ASSERT_TRUE(f.client.writeMasked(0, Masks{0x00FF, uint16_t(high << 8)}).answered());
    EXPECT_EQ(f.function(), (std::vector<uint8_t>{22, 3, 16, 3, 16}));
    EXPECT_EQ(f.transport->memory[0], 0x12FF);

    // A new connection may lead to another device: 22 is tried again.
    f.transport->maskWrite = true;
    ASSERT_TRUE(f.client.open().ok());
    f.transport->requests.clear();
    ASSERT_TRUE(f.client.writeMasked(0, Masks{0x00FF, uint16_t(on << 8)}).answered());
    EXPECT_EQ(f.function(), (std::vector<uint8_t>{22}));
}

TEST(Client, ABrokenConnectionIsOpenedAgainAndTheRequestSentOnceMore) {
    const struct {
        const char* what;
        std::deque<Outcome> failures;
        bool answered;
        size_t requests;
    } cases[] = {
        {"lost once", {{Failure::Lost}}, true, 2},
        {"lost twice", {{Failure::Lost}, {Failure::Lost}}, false, 2},
        {"timed out: never sent again", {{Failure::TimedOut}}, false, 1},
        {"mismatch: never sent again", {{Failure::Mismatch}}, false, 1},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.transport->failures = c.failures;
        uint16_t reg = 0;
        const Reply r = f.client.readRegisters(function::kReadHoldingRegisters, 1, 1, &reg);
        EXPECT_EQ(r.answered(), c.answered) << c.what;
        EXPECT_EQ(f.transport->requests.size(), c.requests) << c.what;
    }
}

TEST(Client, ADeviceExceptionIsReportedWithItsCodeAndKeepsTheConnection) {
    Fixture f;
    f.transport->maskWrite = false;
    Pdu answer;
    const Reply r = f.client.transact(maskWriteRequest(0, 0xFF00, 0x0001), answer);
    EXPECT_TRUE(r.exception);
    EXPECT_EQ(r.code, exception::kIllegalFunction);
    EXPECT_TRUE(f.transport->isOpen());
}

// A write that may have reached the device is never sent again: a command flag would fire
// twice. What never left may go again, and the failure says when the write may have landed.
TEST(Client, AWriteIsSentAgainOnlyWhenNothingOfItLeft) {
    const struct {
        const char* what;
        Outcome failure;
        bool answered;
        size_t requests;
        bool maybeApplied;
    } cases[] = {
        {"lost after sending", {Failure::Lost}, false, 1, true},
        {"found closed before sending", {Failure::Lost, nullptr, 0, true}, true, 2, false},
        {"timed out", {Failure::TimedOut}, false, 1, true},
        {"no answer that matched", {Failure::Mismatch}, false, 1, true},
    };
    const uint16_t value = 0x0201;
    for (const auto& c : cases) {
        Fixture f;
        f.transport->failures = {c.failure};
        const Reply r = f.client.writeRegisters(2, 1, &value);
        EXPECT_EQ(r.answered(), c.answered) << c.what;
        EXPECT_EQ(r.maybeApplied, c.maybeApplied) << c.what;
        EXPECT_EQ(f.transport->requests.size(), c.requests) << c.what;
        EXPECT_EQ(f.transport->memory[2] == 0x0201, c.answered) << c.what;
    }
}

TEST(Client, TheDialectBoundsRequestsAndChoosesTheirFunctions) {
    const struct {
        const char* what;
        Dialect dialect;
        std::vector<uint8_t> read;   // reading 10 registers
        std::vector<uint8_t> write;  // writing 3 registers
        std::vector<uint8_t> lone;   // writing one byte
    } cases[] = {
        {"default", {}, {3}, {16}, {22}},
        {"max-registers=4", {.maxRegisters = 4}, {3, 3, 3}, {16}, {22}},
        {"max-registers=2", {.maxRegisters = 2}, {3, 3, 3, 3, 3}, {16, 16}, {22}},
        {"write=single", {.writes = Writes::Single}, {3}, {6, 6, 6}, {22}},
        {"mask-write=off", {.maskWrite = false}, {3}, {16}, {3, 16}},
        {"both", {.writes = Writes::Single, .maskWrite = false}, {3}, {6, 6, 6}, {3, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.dialect);
        for (int r = 0; r < 10; ++r) f.transport->memory[r] = static_cast<uint16_t>(r + 1);
        std::vector<uint16_t> regs(10);
        ASSERT_TRUE(
            f.client.readRegisters(function::kReadHoldingRegisters, 0, 10, regs.data()).answered());
        EXPECT_EQ(regs, std::vector<uint16_t>(f.transport->memory.begin(),
                                              f.transport->memory.begin() + 10));
        EXPECT_EQ(f.function(), c.read);
        f.transport->requests.clear();
        const uint16_t three[3] = {7, 8, 9};
        ASSERT_TRUE(f.client.writeRegisters(20, 3, three).answered());
        EXPECT_EQ(f.function(), c.write);
        EXPECT_EQ(f.transport->memory[20] + f.transport->memory[21] + f.transport->memory[22], 24);
        f.transport->requests.clear();
        const uint8_t byte = 0x5A;
        ASSERT_TRUE(f.client.writeMasked(20, Masks{0x00FF, uint16_t(byte << 8)}).answered());
        EXPECT_EQ(f.function(), c.lone);
        EXPECT_EQ(f.transport->memory[20], 0x5A07);  // the low byte kept
    }
}

// A lone coil goes by function 5, so that a device whose function 15 writes whole bytes keeps
// its neighbours; a device without 5 gets 15 within the call, and only 15 on that connection.
TEST(Client, ALoneCoilGoesByFunction5AndKeepsItsNeighbours) {
    const struct {
        const char* what;
        Dialect dialect;
        bool single;                  // the device takes function 5
        std::vector<uint8_t> first;   // the first write's functions
        std::vector<uint8_t> second;  // the second's, on the same connection
    } cases[] = {
        {"default", {}, true, {5}, {5}},
        {"default, no function 5", {}, false, {5, 15}, {15}},
        {"write=multiple", {.writes = Writes::Multiple}, true, {15}, {15}},
        {"write=single", {.writes = Writes::Single}, true, {5}, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.dialect);
        f.transport->wholeCoilBytes = c.first == std::vector<uint8_t>{5};
        f.transport->writeSingleCoil = c.single;
        for (int i = 8; i < 24; ++i) f.transport->coils[i] = true;
        ASSERT_TRUE(f.client.writeCoil(12, false).answered());
        EXPECT_EQ(f.function(), c.first);
        f.transport->requests.clear();
        ASSERT_TRUE(f.client.writeCoil(13, false).answered());
        EXPECT_EQ(f.function(), c.second);
        for (int i = 8; i < 24; ++i) EXPECT_EQ(f.transport->coils[i], i != 12 && i != 13) << i;
        uint16_t on[3] = {};
        ASSERT_TRUE(f.client.readBits(function::kReadCoils, 11, 3, on).answered());
        EXPECT_EQ(std::vector<uint16_t>(on, on + 3), (std::vector<uint16_t>{1, 0, 0}));
    }
    // A new connection may lead to another device: function 5 is tried again.
    Fixture f;
    f.transport->writeSingleCoil = false;
    ASSERT_TRUE(f.client.writeCoil(3, true).answered());
    ASSERT_TRUE(f.client.open().ok());
    f.transport->requests.clear();
    ASSERT_TRUE(f.client.writeCoil(3, true).answered());
    EXPECT_EQ(f.function(), (std::vector<uint8_t>{5, 15}));
}

// Function 22 is given up only when it was sent and met silence: not when the read before it
// (on a line that only echoes) went unanswered, nor when the connection died.
TEST(Client, AMaskWriteIsGivenUpOnlyForItsOwnSilence) {
    const struct {
        const char* what;
        Outcome failure;
        bool givenUp;
    } cases[] = {
        {"timed out after it left", {Failure::TimedOut}, true},
        {"timed out before it left", {Failure::TimedOut, nullptr, 0, true}, false},
        {"connection lost after it left", {Failure::Lost}, false},
    };
    const uint8_t byte = 0x5A;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.transport->failures = {c.failure};
        const Reply r = f.client.writeMasked(0, Masks{0x00FF, uint16_t(byte << 8)});
        EXPECT_FALSE(r.answered());
        EXPECT_EQ(r.maskWriteUnanswered, c.givenUp);
        f.transport->requests.clear();
        ASSERT_TRUE(f.client.writeMasked(0, Masks{0x00FF, uint16_t(byte << 8)}).answered());
        const std::vector<uint8_t> next =
            c.givenUp ? std::vector<uint8_t>{3, 16} : std::vector<uint8_t>{22};
        EXPECT_EQ(f.function(), next);
    }
}

// A device that says nothing to function 22 fails that call, with a hint, and never gets it
// again; one that refuses it by exception 1 to 4 gets the fallback within the call.
TEST(Client, AMaskWriteMetBySilenceIsNeverSentAgain) {
    Fixture f;
    f.transport->failures = {{Failure::TimedOut}};
    const uint8_t byte = 0x5A;
    const Reply r = f.client.writeMasked(0, Masks{0x00FF, uint16_t(byte << 8)});
    EXPECT_FALSE(r.answered());
    EXPECT_TRUE(r.maskWriteUnanswered);
    EXPECT_TRUE(r.maybeApplied);
    f.transport->requests.clear();
    ASSERT_TRUE(f.client.open().ok());  // even on a new connection
    ASSERT_TRUE(f.client.writeMasked(0, Masks{0x00FF, uint16_t(byte << 8)}).answered());
    EXPECT_EQ(f.function(), (std::vector<uint8_t>{3, 16}));
    EXPECT_EQ(f.transport->memory[0], 0x5A00);
}

TEST(Client, AMaskWriteRefusedByExceptionOneToFourFallsBackWithinTheCall) {
    for (uint8_t code = 1; code <= 11; ++code) {
        if (code == exception::kServerDeviceBusy) continue;  // asked again instead
        Fixture f;
        f.transport->maskWrite = false;
        f.transport->maskWriteRefusal = code;
        const uint8_t byte = 0x5A;
        const Reply r = f.client.writeMasked(0, Masks{0xFF00, byte});
        const bool fallsBack = code <= 4;
        EXPECT_EQ(r.answered(), fallsBack) << int(code);
        EXPECT_EQ(r.exception, !fallsBack) << int(code);
        EXPECT_EQ(f.transport->memory[0], fallsBack ? 0x005A : 0) << int(code);
    }
}

TEST(Client, ABusyDeviceIsAskedAgainUntilTheTimeIsUp) {
    Fixture f;
    f.transport->busy = 3;
    f.transport->memory[1] = 0x1234;
    uint16_t reg = 0;
    ASSERT_TRUE(f.client.readRegisters(function::kReadHoldingRegisters, 1, 1, &reg).answered());
    EXPECT_EQ(reg, 0x1234);
    EXPECT_EQ(f.transport->requests.size(), 4u);

    Fixture always;
    always.transport->busy = 1 << 30;
    always.client.beginCall(Clock::now() + 100ms);
    const Reply r = always.client.readRegisters(function::kReadHoldingRegisters, 1, 1, &reg);
    EXPECT_TRUE(r.exception);
    EXPECT_EQ(r.code, exception::kServerDeviceBusy);
    EXPECT_GT(always.transport->requests.size(), 1u);
}

// The pauses a device needs come on top of the call's time limit.
TEST(Client, PausesAreKeptAndAddedToTheTimeLimit) {
    Fixture f({.pause = 60ms, .connectPause = 80ms});
    f.client.beginCall(Clock::now() + 50ms);  // shorter than any pause
    uint16_t regs[3] = {};
    ASSERT_TRUE(f.client.readRegisters(function::kReadHoldingRegisters, 0, 3, regs).answered());
    const uint16_t three[3] = {1, 2, 3};
    ASSERT_TRUE(f.client.writeRegisters(0, 3, three).answered());
    const auto& sent = f.transport->sentAt;
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_GE(sent[0] - f.transport->openedAt[0], 80ms);
    EXPECT_GE(sent[1] - sent[0], 60ms);
    EXPECT_EQ(f.client.pauseAllowance(), 80ms + 16 * 60ms);
}

TEST(Client, ReconnectEachOpensAFreshConnectionForEveryRequest) {
    Fixture f({.maxRegisters = 1, .reconnectEach = true});
    uint16_t regs[3] = {};
    ASSERT_TRUE(f.client.readRegisters(function::kReadHoldingRegisters, 0, 3, regs).answered());
    EXPECT_EQ(f.transport->opens, 3);
    EXPECT_FALSE(f.transport->isOpen());
}

}  // namespace
}  // namespace modbus
