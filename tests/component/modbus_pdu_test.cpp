// Every answer against its request: only the answer to that request, whole, is taken; a device
// exception is reported with its code, whatever the code; anything else is a mismatch.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "component/modbus_pdu.h"

namespace zolink {
namespace {

// Takes ints so that rows can mix hex and decimal bytes without casts; each is cut to its low 8
// bits. The list must fit in the Pdu's array, and an empty list gives an answer of size 0.
Pdu pdu(std::initializer_list<int> bytes) {
    Pdu p;
    for (int b : bytes) p.bytes[p.size++] = static_cast<uint8_t>(b);
    return p;
}

// Copies only the first size bytes, so what lies in the array after them cannot affect a
// comparison. As ints, a failed comparison prints numbers rather than characters.
std::vector<int> bytesOf(const Pdu& p) { return {p.bytes.begin(), p.bytes.begin() + p.size}; }

TEST(ModbusPdu, RequestsCarryTheirFieldsBigEndian) {
    const uint16_t values[2] = {0x1234, 0xABCD};
    EXPECT_EQ(bytesOf(readRegistersRequest(0x0102, 125)), (std::vector<int>{3, 1, 2, 0, 125}));
    EXPECT_EQ(bytesOf(writeRegisterRequest(7, 0xBEEF)), (std::vector<int>{6, 0, 7, 0xBE, 0xEF}));
    // The byte count 4 is two registers of two bytes. Address 0xFFFE with two registers ends
    // exactly on 0xFFFF, the last one there is.
    EXPECT_EQ(bytesOf(writeRegistersRequest(0xFFFE, 2, values)),
              (std::vector<int>{0x10, 0xFF, 0xFE, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD}));
    EXPECT_EQ(bytesOf(maskWriteRequest(3, 0xFF00, 0x00A5)),
              (std::vector<int>{0x16, 0, 3, 0xFF, 0, 0, 0xA5}));
    // Read address 1 and count 2 come before write address 3 and count 1. The byte count 2 covers
    // the written register alone, so values[1] must not appear.
    EXPECT_EQ(bytesOf(readWriteRequest(1, 2, 3, 1, values)),
              (std::vector<int>{0x17, 0, 1, 0, 2, 0, 3, 0, 1, 2, 0x12, 0x34}));
    EXPECT_EQ(bytesOf(reportServerIdRequest()), (std::vector<int>{0x11}));
}

// One row: the answer is judged only in the light of its request, and what names the row when it
// fails.
struct Case {
    const char* what;
    Pdu request;
    Pdu answer;
    ZoStatus expected;
};

TEST(ModbusPdu, EachAnswerIsCheckedAgainstItsRequest) {
    // Two registers from address 10, so the only acceptable data length is 4 bytes, and both the
    // byte count and the real size must agree with it.
    const Pdu read2 = pdu({3, 0, 10, 0, 2});
    const Pdu write6 = pdu({6, 0, 10, 0x12, 0x34});
    // The answer to function 16 repeats just the first five bytes, address and count, not the
    // data.
    const Pdu write16 = pdu({0x10, 0, 10, 0, 2, 4, 1, 2, 3, 4});
    const Pdu mask22 = pdu({0x16, 0, 10, 0xFF, 0x00, 0x00, 0x5A});
    // Reads one register at 4 and writes one at 8. The answer's two data bytes are the register
    // read, so 7, 7 is accepted although 9, 9 was written.
    const Pdu rw23 = pdu({0x17, 0, 4, 0, 1, 0, 8, 0, 1, 2, 9, 9});
    // This request has no fields to compare, so its answer is checked against the byte count it
    // carries itself.
    const Pdu report17 = pdu({0x11});
    // An exception is the request's function with 0x80 added and exactly one code byte: 0x83
    // answers function 3, while 0x84 belongs to function 4 and is a mismatch even though it is
    // well formed.
    const Case cases[] = {
        {"read: whole", read2, pdu({3, 4, 1, 2, 3, 4}), ZO_OK},
        {"read: one register short", read2, pdu({3, 2, 1, 2}), ZO_E_PROTOCOL},
        {"read: one register more", read2, pdu({3, 6, 1, 2, 3, 4, 5, 6}), ZO_E_PROTOCOL},
        {"read: byte count beyond the data", read2, pdu({3, 6, 1, 2, 3, 4}), ZO_E_PROTOCOL},
        {"read: data beyond the byte count", read2, pdu({3, 4, 1, 2, 3, 4, 5}), ZO_E_PROTOCOL},
        {"read: function code only", read2, pdu({3}), ZO_E_PROTOCOL},
        {"read: nothing", read2, pdu({}), ZO_E_PROTOCOL},
        {"read: input registers instead", read2, pdu({4, 4, 1, 2, 3, 4}), ZO_E_PROTOCOL},
        {"read: exception 2", read2, pdu({0x83, 2}), zoDeviceException(2)},
        {"read: exception 0", read2, pdu({0x83, 0}), zoDeviceException(0)},
        {"read: exception 255", read2, pdu({0x83, 255}), zoDeviceException(255)},
        {"read: exception without a code", read2, pdu({0x83}), ZO_E_PROTOCOL},
        {"read: exception with more", read2, pdu({0x83, 2, 0}), ZO_E_PROTOCOL},
        {"read: exception of another function", read2, pdu({0x84, 4}), ZO_E_PROTOCOL},
        {"fc6: echo", write6, pdu({6, 0, 10, 0x12, 0x34}), ZO_OK},
        {"fc6: other address", write6, pdu({6, 0, 11, 0x12, 0x34}), ZO_E_PROTOCOL},
        {"fc6: other value", write6, pdu({6, 0, 10, 0x12, 0x35}), ZO_E_PROTOCOL},
        {"fc6: short", write6, pdu({6, 0, 10, 0x12}), ZO_E_PROTOCOL},
        {"fc6: exception 1", write6, pdu({0x86, 1}), zoDeviceException(1)},
        {"fc16: echo", write16, pdu({0x10, 0, 10, 0, 2}), ZO_OK},
        {"fc16: other address", write16, pdu({0x10, 1, 10, 0, 2}), ZO_E_PROTOCOL},
        {"fc16: other count", write16, pdu({0x10, 0, 10, 0, 3}), ZO_E_PROTOCOL},
        {"fc16: longer", write16, pdu({0x10, 0, 10, 0, 2, 0}), ZO_E_PROTOCOL},
        {"fc16: write coils instead", write16, pdu({0x0F, 0, 10, 0, 2}), ZO_E_PROTOCOL},
        {"fc22: echo", mask22, pdu({0x16, 0, 10, 0xFF, 0x00, 0x00, 0x5A}), ZO_OK},
        {"fc22: other address", mask22, pdu({0x16, 0, 12, 0xFF, 0x00, 0x00, 0x5A}), ZO_E_PROTOCOL},
        {"fc22: other and mask", mask22, pdu({0x16, 0, 10, 0x00, 0xFF, 0x00, 0x5A}), ZO_E_PROTOCOL},
        {"fc22: other or mask", mask22, pdu({0x16, 0, 10, 0xFF, 0x00, 0x00, 0x5B}), ZO_E_PROTOCOL},
        {"fc22: short", mask22, pdu({0x16, 0, 10, 0xFF, 0x00}), ZO_E_PROTOCOL},
        {"fc22: exception 1", mask22, pdu({0x96, 1}), zoDeviceException(1)},
        {"fc23: whole", rw23, pdu({0x17, 2, 7, 7}), ZO_OK},
        {"fc23: as many as written", rw23, pdu({0x17, 2, 7}), ZO_E_PROTOCOL},
        {"fc17: report", report17, pdu({0x11, 2, 1, 0xFF}), ZO_OK},
        {"fc17: count beyond", report17, pdu({0x11, 3, 1, 0xFF}), ZO_E_PROTOCOL},
        {"fc17: no count", report17, pdu({0x11}), ZO_E_PROTOCOL},
    };
    for (const Case& c : cases) {
        AnswerCheck check = checkAnswer(c.request, c.answer);
        EXPECT_EQ(check.status, c.expected) << c.what;
        // The mismatch text is there exactly when the status is ZO_E_PROTOCOL; a device exception
        // is a valid answer and leaves it null.
        EXPECT_EQ(check.mismatch != nullptr, c.expected == ZO_E_PROTOCOL) << c.what;
    }
}

// What a transport may wait for: the size of the answer that is not an exception.
TEST(ModbusPdu, ExpectedAnswerSizeFollowsTheRequest) {
    const uint16_t values[3] = {};
    // Function and byte count take 2 bytes and each register 2 more: 2 + 2 * 125 = 252.
    EXPECT_EQ(expectedAnswerSize(readRegistersRequest(0, 125)), 252u);
    EXPECT_EQ(expectedAnswerSize(readRegistersRequest(9, 1)), 4u);
    // Only the three registers read count, 2 + 2 * 3 = 8; the one written adds nothing.
    EXPECT_EQ(expectedAnswerSize(readWriteRequest(0, 3, 0, 1, values)), 8u);
    EXPECT_EQ(expectedAnswerSize(writeRegisterRequest(1, 2)), 5u);
    EXPECT_EQ(expectedAnswerSize(writeRegistersRequest(1, 3, values)), 5u);
    EXPECT_EQ(expectedAnswerSize(maskWriteRequest(1, 2, 3)), 7u);
    // Zero means that the request alone cannot tell the size; answerSizeFromStart then finds it
    // from the first two bytes received.
    EXPECT_EQ(expectedAnswerSize(reportServerIdRequest()), 0u);
    // Function 17's answer tells its own size in its first two bytes.
    EXPECT_EQ(answerSizeFromStart(reportServerIdRequest(), 0x11, 5), 7u);
    // 0x91 is 0x11 with the exception bit, so the size is 2 and the second byte, 4, is a code and
    // not a count.
    EXPECT_EQ(answerSizeFromStart(reportServerIdRequest(), 0x91, 4), 2u);
    // A function code that does not belong to the request gives no size, whatever byte follows it.
    EXPECT_EQ(answerSizeFromStart(reportServerIdRequest(), 0x03, 5), 0u);
}

TEST(ModbusPdu, RegistersOfAnAnswerAreBigEndian) {
    uint16_t out[3] = {};
    // The registers start after the function and the byte count. The count 6 fills three elements,
    // so out must have room for half the byte count.
    answerRegisters(pdu({3, 6, 0x12, 0x34, 0, 1, 0xFF, 0xFE}), out);
    EXPECT_EQ(out[0], 0x1234);
    EXPECT_EQ(out[1], 0x0001);
    EXPECT_EQ(out[2], 0xFFFE);
}

TEST(ModbusPdu, ExceptionCodeZeroIsADeviceExceptionWithItsCode) {
    EXPECT_TRUE(zoIsDeviceException(zoDeviceException(0)));
    EXPECT_EQ(zoExceptionCode(zoDeviceException(0)), 0);
    EXPECT_EQ(zoExceptionCode(zoDeviceException(255)), 255);
    // A code is one byte on the wire, so 256 lies just outside the range of device exceptions.
    EXPECT_FALSE(zoIsDeviceException(zoDeviceException(256)));
    // Other failures give -1, which no device can send, so code 0 stays distinct from having no
    // code.
    EXPECT_EQ(zoExceptionCode(ZO_E_PROTOCOL), -1);
    EXPECT_EQ(zoExceptionCode(ZO_E_NOT_CONNECTED), -1);
}

}  // namespace
}  // namespace zolink
