/*
 * Checks the arithmetic between a byte-addressed image of 131072 bytes and the 65536 registers of
 * 16 bits that hold it, two bytes to a register. A byte range is widened to whole registers and
 * split into requests, and the registers read are cut back to the bytes asked for. Bounds and the
 * masks that change one byte of a register are checked on their own, with no device or connection.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "modbus/byte_image.h"
#include "modbus/codes.h"

namespace modbus {
namespace {

// Offset and length count bytes, the expected ranges count registers as first and count.
struct ReadCase {
    int32_t offset;
    int32_t length;
    std::vector<RegisterRange> requests;
};

TEST(MemoryMapRead, FewestRequestsOfAtMost125Registers) {
    const ReadCase cases[] = {
        {0, 1, {{0, 1}}},  // BOOL: low byte of register 0
        {1, 1, {{0, 1}}},
        {2, 2, {{1, 1}}},                   // INT
        {4, 4, {{2, 2}}},                   // DINT
        {8, 4, {{4, 2}}},                   // REAL
        {12, 8, {{6, 4}}},                  // LREAL
        {100, 257, {{50, 125}, {175, 4}}},  // STRING: registers 50..178
        {1, 2, {{0, 2}}},                   // straddles a register boundary
        {3, 5, {{1, 3}}},
        {0, 250, {{0, 125}}},  // exactly one full request
        {0, 251, {{0, 125}, {125, 1}}},
        {1, 249, {{0, 125}}},
        {1, 250, {{0, 125}, {125, 1}}},
        {131071, 1, {{65535, 1}}},  // the very last byte
        {0, 131072, {}},            // filled below: 524 full requests and one of 36
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " length " << c.length);
        // Widening comes before splitting, so an odd offset can cost a request: 250 bytes from
        // offset 1 touch registers 0 to 125, which is 126 and one too many for a single read.
        auto got = splitRange(coveringRegisters(c.offset, c.length), kMaxReadRegisters);
        if (c.length == 131072) {
            ASSERT_EQ(got.size(), 525u);
            EXPECT_EQ(got.back(), (RegisterRange{524 * 125, 65536 - 524 * 125}));
            continue;
        }
        EXPECT_EQ(got, c.requests);
    }
}

TEST(MemoryMapRead, SplitPiecesAreContiguousAndCoverTheRange) {
    for (int count : {1, 124, 125, 126, 250, 251, 1000}) {
        auto pieces = splitRange({7, count}, 125);
        int next = 7;
        for (auto p : pieces) {
            EXPECT_EQ(p.first, next);
            EXPECT_GE(p.count, 1);
            EXPECT_LE(p.count, 125);
            next += p.count;
        }
        EXPECT_EQ(next, 7 + count);
        // Rounds up, so no request is wasted: 125 registers give 249 / 125 = 1 piece, 126 give 250
        // / 125 = 2.
        EXPECT_EQ(pieces.size(), static_cast<size_t>((count + 124) / 125));
    }
}

// An empty range is valid even at the very end, and the huge values would overflow a plain 32-bit
// sum of offset and length.
TEST(MemoryMapRange, ChecksWithoutOverflow) {
    EXPECT_EQ(inImage(0, 0), true);
    EXPECT_EQ(inImage(0, 131072), true);
    EXPECT_EQ(inImage(131072, 0), true);
    EXPECT_EQ(inImage(131071, 1), true);
    EXPECT_EQ(inImage(131071, 2), false);
    EXPECT_EQ(inImage(0, 131073), false);
    EXPECT_EQ(inImage(-1, 1), false);
    EXPECT_EQ(inImage(0, -1), false);
    EXPECT_EQ(inImage(INT32_MAX, INT32_MAX), false);
    EXPECT_EQ(inImage(2, INT32_MAX), false);
    EXPECT_EQ(inImage(INT32_MIN, 5), false);
}

TEST(MemoryMapMasks, OneByteChangesTheOtherStays) {
    EXPECT_EQ(applyMasks(0x1234, {0xFF00, 0x00AB}), 0x12AB);
    EXPECT_EQ(applyMasks(0x1234, {0x00FF, 0xAB00}), 0xAB34);
    EXPECT_EQ(applyMasks(0xFFFF, {0xFF00, 0x0000}), 0xFF00);
    EXPECT_EQ(applyMasks(0x0000, {0x00FF, 0xFF00}), 0xFF00);
    EXPECT_EQ(applyMasks(0x1234, {0x0000, 0xFFFF}), 0xFFFF);  // the or mask only where and is 0
}

TEST(MemoryMapBytes, LowByteIsByteZero) {
    const uint16_t regs[] = {0x2211, 0x4433, 0x6655};
    uint8_t out[6] = {};
    registersToBytes(regs, 10, 20, 6, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    uint8_t odd[3] = {};
    // The array starts at register 10, which holds bytes 20 and 21, so offset 21 begins with the
    // high byte of 0x2211.
    registersToBytes(regs, 10, 21, 3, odd);
    EXPECT_EQ(std::vector<uint8_t>(odd, odd + 3), (std::vector<uint8_t>{0x22, 0x33, 0x44}));
}

}  // namespace
}  // namespace modbus
