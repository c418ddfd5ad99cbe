// Requests through libmodbus against the memory image kept in a file: what is written lands
// at the right bytes of the image, and reads return it.
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/device/modbus_client.h"
#include "tests/support/device_process.h"

using devicetest::ModbusClient;
using devicetest::readFile;

namespace {

// The full range of a 16-bit register number: 65536 registers of two bytes, which is the image
// size the device is expected to keep when no size is given.
constexpr int memoryBytes = 131072;

class RoundTrip : public ::testing::Test {
protected:
    // The order of these members matters: image_ is made from dir_, device_ is started on image_,
    // and client_ connects to the port of device_. Destruction runs the other way, so the client
    // goes first and the directory object outlives the process that uses a file in it.
    devicetest::TempDir dir_;
    std::string image_ = dir_.file("memory.bin");
    testsupport::DeviceProcess device_{{"--memory", image_}};
    ModbusClient client_{device_.port()};

    // Bytes [offset, offset + count) of the image file.
    std::vector<uint8_t> imageBytes(std::size_t offset, std::size_t count) {
        auto all = readFile(image_);
        EXPECT_EQ(all.size(), static_cast<std::size_t>(memoryBytes));
        // The size check above does not stop the test, so a short file yields an empty vector here
        // instead of iterators past its end, and the caller's comparison then fails.
        if (all.size() < offset + count) return {};
        return {all.begin() + static_cast<long>(offset),
                all.begin() + static_cast<long>(offset + count)};
    }
};

TEST_F(RoundTrip, WriteMultipleLandsLowByteFirstAndReadsBack) {
    const uint16_t values[] = {0x0201, 0x0403, 0x0605, 0x0807};
    ASSERT_EQ(modbus_write_registers(client_, 2, 4, values), 4) << modbus_strerror(errno);
    // Register 2 starts at byte 4, so twelve bytes from 2 cover registers 1 to 6: the four written
    // ones, 0x0201 stored as 01 02, and an untouched one on either side.
    EXPECT_EQ(imageBytes(2, 12), (std::vector<uint8_t>{0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0}));
    EXPECT_EQ(client_.read(1, 6), (std::vector<uint16_t>{0, 0x0201, 0x0403, 0x0605, 0x0807, 0}));
}

TEST_F(RoundTrip, WriteSingleLandsAtTwiceTheRegisterNumber) {
    ASSERT_EQ(modbus_write_register(client_, 50, 0xBEEF), 1) << modbus_strerror(errno);
    // Register 50 starts at byte 100. The two bytes before and after it show that the neighbours
    // stay zero.
    EXPECT_EQ(imageBytes(98, 6), (std::vector<uint8_t>{0, 0, 0xEF, 0xBE, 0, 0}));
    EXPECT_EQ(client_.read(50, 1), std::vector<uint16_t>{0xBEEF});
}

TEST_F(RoundTrip, MaskWriteChangesOnlyTheBitsOutsideTheAndMask) {
    struct Case {
        uint16_t initial, andMask, orMask, expected;
    };
    // The expected value is (initial AND andMask) OR (orMask AND NOT andMask). In the last case
    // 0x1234 and 0xF00F give 0x1004, 0x0AA0 and 0x0FF0 give 0x0AA0, together 0x1AA4.
    const Case cases[] = {
        {0xABCD, 0x00FF, 0x1200, 0x12CD},  // high byte replaced, low byte kept
        {0xABCD, 0xFF00, 0x0034, 0xAB34},  // low byte replaced, high byte kept
        {0xABCD, 0xFFFF, 0x1234, 0xABCD},  // everything kept
        {0xABCD, 0x0000, 0x1234, 0x1234},  // everything replaced
        {0x1234, 0xF00F, 0x0AA0, 0x1AA4},  // bit by bit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "initial 0x" << c.initial << " and 0x"
                                          << c.andMask << " or 0x" << c.orMask);
        // A plain write sets the register anew, so no case depends on the result of the one
        // before.
        ASSERT_EQ(modbus_write_register(client_, 0, c.initial), 1);
        ASSERT_EQ(modbus_mask_write_register(client_, 0, c.andMask, c.orMask), 1)
            << modbus_strerror(errno);
        EXPECT_EQ(client_.read(0, 1), std::vector<uint16_t>{c.expected});
        EXPECT_EQ(imageBytes(0, 2), (std::vector<uint8_t>{static_cast<uint8_t>(c.expected),
                                                          static_cast<uint8_t>(c.expected >> 8)}));
    }
}

TEST_F(RoundTrip, WriteAndReadAppliesTheWriteBeforeTheRead) {
    ASSERT_EQ(modbus_write_register(client_, 9, 0x1111), 1);
    const uint16_t written[] = {0xA1B2, 0xC3D4};
    uint16_t read[4] = {};
    // The read covers registers 9 to 12 and the write 10 and 11. Done in the other order, the two
    // middle values would come back as zero.
    ASSERT_EQ(modbus_write_and_read_registers(client_, 10, 2, written, 9, 4, read), 4)
        << modbus_strerror(errno);
    EXPECT_EQ(std::vector<uint16_t>(read, read + 4),
              (std::vector<uint16_t>{0x1111, 0xA1B2, 0xC3D4, 0}));
    EXPECT_EQ(imageBytes(20, 4), (std::vector<uint8_t>{0xB2, 0xA1, 0xD4, 0xC3}));
}

TEST_F(RoundTrip, LargestRequestsAtTheEndOfMemory) {
    // 123 registers is the most one write carries, 125 the most one read returns.
    std::vector<uint16_t> values(123);
    // Distinct values, 0x100 to 0x17A, so that a result shifted by a register cannot compare
    // equal. The last one is what the final two bytes of the image hold, low byte first.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(0x100 + i);
    ASSERT_EQ(modbus_write_registers(client_, 65536 - 123, 123, values.data()), 123)
        << modbus_strerror(errno);
    // The read starts two registers before the write, hence the two zeros ahead of the written
    // values.
    auto back = client_.read(65536 - 125, 125);
    ASSERT_EQ(back.size(), 125u);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[1], 0);
    EXPECT_EQ(std::vector<uint16_t>(back.begin() + 2, back.end()), values);
    EXPECT_EQ(imageBytes(memoryBytes - 2, 2), (std::vector<uint8_t>{0x7A, 0x01}));
}

TEST_F(RoundTrip, ReportServerIdSaysRunning) {
    uint8_t reply[MODBUS_MAX_PDU_LENGTH] = {};
    int n = modbus_report_slave_id(client_, sizeof reply, reply);
    ASSERT_GE(n, 2) << modbus_strerror(errno);
    EXPECT_EQ(reply[1], 0xFF);  // run indicator on
}

}  // namespace
