// The dry run's transport: reads reach the device, writes are shown and confirmed, and no
// other function leaves; and how a request and its frame are shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/dry_run.h"
#include "modbus/pdu.h"

namespace {

using modbus::Pdu;

// The device side: records what reaches it and answers a read of registers.
class Recording final : public modbus::Transport {
public:
    std::vector<int>* functions = nullptr;

    modbus::Outcome open(modbus::Deadline) override { return {}; }
    void close() noexcept override {}
    bool isOpen() const noexcept override { return true; }
    const std::string& endpoint() const noexcept override { return endpoint_; }
    modbus::Outcome exchange(const Pdu& request, Pdu& answer, modbus::Deadline) override {
        functions->push_back(request.function());
        answer = {};
        answer.bytes[0] = request.function();
        answer.size = 1;
        return {};
    }

private:
    std::string endpoint_ = "recording";
};

// Every function code: 1 to 4 pass, 5, 6, 15, 16 and 22 are shown and confirmed by their
// echo, all others are refused unsent; nothing but a read reaches the device.
TEST(DryRun, OnlyReadsReachTheDevice) {
    std::vector<int> reached;
    std::vector<int> shown;
    auto device = std::make_unique<Recording>();
    device->functions = &reached;
    cli::DryRunTransport dry(std::move(device),
                             [&](const Pdu& request) { shown.push_back(request.function()); });
    for (int function = 0; function < 256; ++function) {
        SCOPED_TRACE(function);
        Pdu request;
        request.size = 8;
        for (size_t i = 0; i < request.size; ++i) request.bytes[i] = static_cast<uint8_t>(9 * i);
        request.bytes[0] = static_cast<uint8_t>(function);
        Pdu answer;
        const modbus::Outcome o = dry.exchange(request, answer, modbus::Clock::now());
        const bool read = function >= 1 && function <= 4;
        const bool write =
            function == 5 || function == 6 || function == 15 || function == 16 || function == 22;
        EXPECT_EQ(o.ok(), read || write);
        if (write) {
            const size_t echoed = function == 22 ? 7 : 5;
            ASSERT_EQ(answer.size, echoed);
            EXPECT_TRUE(std::equal(answer.bytes.begin(), answer.bytes.begin() + echoed,
                                   request.bytes.begin()));
        }
        if (!o.ok()) {
            EXPECT_EQ(o.failure, modbus::Failure::Mismatch);
            EXPECT_TRUE(o.unsent);
        }
    }
    EXPECT_EQ(reached, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(shown, (std::vector<int>{5, 6, 15, 16, 22}));
}

TEST(DryRun, RequestsAreShownWithTheirFieldsAndFrame) {
    const uint16_t values[2] = {0x86A0, 0x0001};
    const uint8_t bits[1] = {0x05};
    const struct {
        Pdu request;
        const char* text;
    } cases[] = {
        {modbus::writeRegistersRequest(2, 2, values),
         "write multiple registers (16), register 2, count 2: 86a0 0001"},
        {modbus::writeRegisterRequest(65535, 0x04D2),
         "write single register (6), register 65535: 04d2"},
        {modbus::writeCoilRequest(16, true), "write single coil (5), coil 16: on"},
        {modbus::writeCoilRequest(16, false), "write single coil (5), coil 16: off"},
        {modbus::writeCoilsRequest(8, 3, bits),
         "write multiple coils (15), coil 8, count 3: 1 0 1"},
        {modbus::maskWriteRequest(0, 0xFF00, 0x00FF),
         "mask write register (22), register 0: and ff00, or 00ff"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::requestText(c.request), c.text);

    const Pdu request = modbus::writeRegisterRequest(1, 0x0003);
    EXPECT_EQ(cli::frameText(request, false, 7), "xx xx 00 00 00 06 07 06 00 01 00 03");
    // On RTU the CRC of unit, PDU, low byte first.
    EXPECT_EQ(cli::frameText(request, true, 1), "01 06 00 01 00 03 98 0b");
}

}  // namespace
