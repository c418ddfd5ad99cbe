// The client over a transport the test scripts: how byte ranges become requests, when the
// mask write is given up, and when a request is sent again.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "modbus/byte_image.h"
#include "modbus/client.h"
#include "modbus/words.h"

namespace modbus {
namespace {

using namespace std::chrono_literals;

// A device of 65536 registers behind a transport: it answers functions 3, 6, 16 and 22 from
// its memory, or with exception 1 for 22 when `maskWrite` is off. Each request is recorded;
// `failures` holds outcomes to give instead of the next answers.
class ScriptedTransport final : public Transport {
public:
    std::vector<uint16_t> memory = std::vector<uint16_t>(65536, 0);
    std::vector<Pdu> requests;
    std::deque<Failure> failures;
    bool maskWrite = true;
    int opens = 0;

    Outcome open(Deadline) override {
        ++opens;
        open_ = true;
        return {};
    }
    void close() noexcept override { open_ = false; }
    bool isOpen() const noexcept override { return open_; }
    const std::string& endpoint() const noexcept override { return endpoint_; }

    Outcome exchange(const Pdu& request, Pdu& answer, Deadline) override {
        requests.push_back(request);
        if (!failures.empty()) {
            const Failure f = failures.front();
            failures.pop_front();
            open_ = false;
            return {f};
        }
        answer = answerTo(request);
        return {};
    }

private:
    Pdu answerTo(const Pdu& request) {
        const uint8_t* p = request.bytes.data();
        Pdu out;
        out.bytes[0] = p[0];
        switch (p[0]) {
        case function::kReadHoldingRegisters: {
            const int first = getWord(p + 1), count = getWord(p + 3);
            out.bytes[1] = static_cast<uint8_t>(2 * count);
            for (int i = 0; i < count; ++i) putWord(&out.bytes[2 + 2 * i], memory[first + i]);
            out.size = 2 + 2 * static_cast<size_t>(count);
            return out;
        }
        case function::kWriteSingleRegister: memory[getWord(p + 1)] = getWord(p + 3); break;
        case function::kWriteMultipleRegisters: {
            const int first = getWord(p + 1), count = getWord(p + 3);
            for (int i = 0; i < count; ++i) memory[first + i] = getWord(p + 6 + 2 * i);
            out.size = 5;
            std::copy(p, p + 5, out.bytes.begin());
            return out;
        }
        case function::kMaskWriteRegister: {
            if (!maskWrite) {
                out.bytes[0] = p[0] | function::kExceptionFlag;
                out.bytes[1] = exception::kIllegalFunction;
                out.size = 2;
                return out;
            }
            const unsigned andMask = getWord(p + 3), orMask = getWord(p + 5);
            uint16_t& r = memory[getWord(p + 1)];
            r = static_cast<uint16_t>((r & andMask) | (orMask & ~andMask));
            break;
        }
        }
        std::copy(p, p + request.size, out.bytes.begin());  // the confirmation echoes
        out.size = request.size;
        return out;
    }

    bool open_ = false;
    std::string endpoint_ = "scripted";
};

struct Fixture {
    ScriptedTransport* transport;
    Client client;
    Fixture() : Fixture(std::make_unique<ScriptedTransport>()) {}
    explicit Fixture(std::unique_ptr<ScriptedTransport> t)
        : transport(t.get()), client(std::move(t)) {}

    std::vector<uint8_t> function() const {
        std::vector<uint8_t> codes;
        for (const Pdu& r : transport->requests) codes.push_back(r.function());
        return codes;
    }
};

Deadline soon() { return Clock::now() + 1s; }

TEST(Client, ARangeBeyond125RegistersIsReadInPiecesAndReachesTheBufferWhole) {
    Fixture f;
    for (int r = 0; r < 300; ++r) f.transport->memory[50 + r] = static_cast<uint16_t>(r * 257);
    std::vector<uint8_t> out(257, 0xEE);
    // Offset 101 and 257 bytes: registers 50..178, 129 of them, in two requests.
    ASSERT_TRUE(f.client.readBytes(101, 257, out.data(), soon()).answered());
    EXPECT_EQ(f.function(), (std::vector<uint8_t>{3, 3}));
    EXPECT_EQ(getWord(&f.transport->requests[0].bytes[3]), 125);
    EXPECT_EQ(getWord(&f.transport->requests[1].bytes[3]), 4);
    std::vector<uint8_t> expected(257);
    registersToBytes(f.transport->memory.data(), 0, 101, 257, expected.data());
    EXPECT_EQ(out, expected);

    // A piece that fails leaves the buffer as it was.
    std::vector<uint8_t> untouched(257, 0xEE);
    f.transport->failures = {Failure::TimedOut};
    f.transport->requests.clear();
    EXPECT_FALSE(f.client.readBytes(101, 257, untouched.data(), soon()).answered());
    EXPECT_EQ(untouched, std::vector<uint8_t>(257, 0xEE));
}

TEST(Client, ALoneByteGoesByMaskWriteUntilTheDeviceRefusesItOnThatConnection) {
    Fixture f;
    f.transport->memory[0] = 0xABCD;
    const uint8_t on = 0xFF;
    // Never opened by hand: the first request opens the connection and still tries 22.
    ASSERT_TRUE(f.client.writeBytes(0, 1, &on, soon()).answered());
    EXPECT_EQ(f.function(), (std::vector<uint8_t>{22}));
    EXPECT_EQ(f.transport->memory[0], 0xABFF);

    // A device without it: 22 is refused once, then read-modify-write on that connection.
    f.transport->maskWrite = false;
    f.transport->requests.clear();
    const uint8_t high = 0x12;
    ASSERT_TRUE(f.client.writeBytes(1, 1, &high, soon()).answered());
    ASSERT_TRUE(f.client.writeBytes(1, 1, &high, soon()).answered());
    EXPECT_EQ(f.function(), (std::vector<uint8_t>{22, 3, 6, 3, 6}));
    EXPECT_EQ(f.transport->memory[0], 0x12FF);

    // A new connection may lead to another device: 22 is tried again.
    f.transport->maskWrite = true;
    ASSERT_TRUE(f.client.open(soon()).ok());
    f.transport->requests.clear();
    ASSERT_TRUE(f.client.writeBytes(1, 1, &on, soon()).answered());
    EXPECT_EQ(f.function(), (std::vector<uint8_t>{22}));
}

TEST(Client, ABrokenConnectionIsOpenedAgainAndTheRequestSentOnceMore) {
    const struct {
        const char* what;
        std::deque<Failure> failures;
        bool answered;
        size_t requests;
    } cases[] = {
        {"lost once", {Failure::Lost}, true, 2},
        {"lost twice", {Failure::Lost, Failure::Lost}, false, 2},
        {"timed out: never sent again", {Failure::TimedOut}, false, 1},
        {"mismatch: never sent again", {Failure::Mismatch}, false, 1},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.transport->failures = c.failures;
        std::vector<uint8_t> out(2);
        const Reply r = f.client.readBytes(2, 2, out.data(), soon());
        EXPECT_EQ(r.answered(), c.answered) << c.what;
        EXPECT_EQ(f.transport->requests.size(), c.requests) << c.what;
    }
}

TEST(Client, ADeviceExceptionIsReportedWithItsCodeAndKeepsTheConnection) {
    Fixture f;
    f.transport->maskWrite = false;
    Pdu answer;
    const Reply r = f.client.transact(maskWriteRequest(0, 0xFF00, 0x0001), answer, soon());
    EXPECT_TRUE(r.exception);
    EXPECT_EQ(r.code, exception::kIllegalFunction);
    EXPECT_TRUE(f.transport->isOpen());
}

}  // namespace
}  // namespace modbus
