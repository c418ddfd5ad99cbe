// Every answer against its request: only the answer to that request, whole, is taken; a device
// exception is reported with its code, whatever the code; anything else is a mismatch.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "modbus/pdu.h"

namespace modbus {
namespace {

// Pins the byte layout of Modbus PDUs by comparing encoders, the answer check, the size rules and
// the decoders with literal bytes. One helper builds a PDU from integers and another turns a PDU
// back into integers, so expectations read as plain byte lists. The large table pairs a request
// with an answer and one expected integer, into which a small function folds the check's verdict.
// The tests share no state, and most of their loops name the failing case in the message.
Pdu pdu(std::initializer_list<int> bytes) {
    Pdu p;
    // Appending at p.size relies on a new Pdu starting with size 0, and the list must fit into
    // p.bytes. Taking int spares each literal a cast; only the low eight bits are kept.
    for (int b : bytes) p.bytes[p.size++] = static_cast<uint8_t>(b);
    return p;
}

// Only the first p.size bytes are compared, so what lies behind them in the buffer doesn't matter.
// As ints the bytes print as numbers when a test fails, not as characters.
std::vector<int> bytesOf(const Pdu& p) { return {p.bytes.begin(), p.bytes.begin() + p.size}; }

TEST(ModbusPdu, RequestsCarryTheirFieldsBigEndian) {
    // The two bytes of each value differ, so swapped bytes would show: 0x1234 must leave as 0x12,
    // 0x34.
    const uint16_t values[2] = {0x1234, 0xABCD};
    EXPECT_EQ(bytesOf(readRegistersRequest(0x0102, 125)), (std::vector<int>{3, 1, 2, 0, 125}));
    EXPECT_EQ(bytesOf(writeRegisterRequest(7, 0xBEEF)), (std::vector<int>{6, 0, 7, 0xBE, 0xEF}));
    // The 4 after the count of 2 is the byte count, two bytes for each register; the address
    // 0xFFFE leaves room for exactly these two registers below the end of the 16-bit range.
    EXPECT_EQ(bytesOf(writeRegistersRequest(0xFFFE, 2, values)),
              (std::vector<int>{0x10, 0xFF, 0xFE, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD}));
    // The AND mask goes before the OR mask. Swapped, the device would change other bits of the
    // register.
    EXPECT_EQ(bytesOf(maskWriteRequest(3, 0xFF00, 0x00A5)),
              (std::vector<int>{0x16, 0, 3, 0xFF, 0, 0, 0xA5}));
    // The read address and count come first, then the write address and count. With a write count
    // of 1 the byte count is 2 and only values[0] is sent, though the array holds two.
    EXPECT_EQ(bytesOf(readWriteRequest(1, 2, 3, 1, values)),
              (std::vector<int>{0x17, 0, 1, 0, 2, 0, 3, 0, 1, 2, 0x12, 0x34}));
    EXPECT_EQ(bytesOf(reportServerIdRequest()), (std::vector<int>{0x11}));
    // The function code is an argument here, and 2000 coils become 0x07D0, so the count needs both
    // of its bytes.
    EXPECT_EQ(bytesOf(readRequest(1, 0x0203, 2000)), (std::vector<int>{1, 2, 3, 0x07, 0xD0}));
    // On is sent as 0xFF00 and off as 0x0000, not as 1 and 0.
    EXPECT_EQ(bytesOf(writeCoilRequest(9, true)), (std::vector<int>{5, 0, 9, 0xFF, 0}));
    EXPECT_EQ(bytesOf(writeCoilRequest(9, false)), (std::vector<int>{5, 0, 9, 0, 0}));
    // Nine coils need two bytes: eight in the first, and the ninth in the lowest bit of the
    // second.
    const uint8_t bits[2] = {0xA5, 0x01};
    EXPECT_EQ(bytesOf(writeCoilsRequest(4, 9, bits)),
              (std::vector<int>{0x0F, 0, 4, 0, 9, 2, 0xA5, 0x01}));
}

// What a check should find: the answer, a mismatch, or an exception with this code.
constexpr int kAnswer = -1;
// Both markers are negative because an exception code is one byte, 0 to 255, and 0 is itself a
// tested code; neither marker can be confused with one.
constexpr int kMismatch = -2;

// `expected` is kAnswer, kMismatch or the exception code itself, the same scale that found()
// returns.
struct Case {
    const char* what;
    Pdu request;
    Pdu answer;
    int expected;
};

// Folds the verdict and the exception code into one integer, so a table row needs a single
// expected value. The code is read only when the verdict is Exception.
int found(const AnswerCheck& check) {
    switch (check.verdict) {
    case AnswerCheck::Answer: return kAnswer;
    case AnswerCheck::Mismatch: return kMismatch;
    case AnswerCheck::Exception: return check.exception;
    }
    return 0;
}

TEST(ModbusPdu, EachAnswerIsCheckedAgainstItsRequest) {
    // Two registers from address 10, so the whole answer is function 3, byte count 4 and four data
    // bytes. The answer carries no address, which leaves function and length to be checked.
    const Pdu read2 = pdu({3, 0, 10, 0, 2});
    const Pdu write6 = pdu({6, 0, 10, 0x12, 0x34});
    // The answer repeats only function, address and count, the first five bytes here; the byte
    // count and the data don't come back.
    const Pdu write16 = pdu({0x10, 0, 10, 0, 2, 4, 1, 2, 3, 4});
    const Pdu mask22 = pdu({0x16, 0, 10, 0xFF, 0x00, 0x00, 0x5A});
    // Reads one register at 4 and writes one at 8. The answer carries only what was read: byte
    // count 2 and two bytes.
    const Pdu rw23 = pdu({0x17, 0, 4, 0, 1, 0, 8, 0, 1, 2, 9, 9});
    const Pdu report17 = pdu({0x11});
    // Nine coils round up to two data bytes, (9 + 7) / 8 = 2.
    const Pdu coils9 = pdu({1, 0, 3, 0, 9});
    const Pdu discrete1 = pdu({2, 0, 3, 0, 1});
    const Pdu input2 = pdu({4, 0, 10, 0, 2});
    const Pdu coil5 = pdu({5, 0, 3, 0xFF, 0});
    const Pdu coils15 = pdu({0x0F, 0, 3, 0, 9, 2, 0xFF, 1});
    // The first argument is the read code, the second the object to start from. Under code 1 the
    // rows accept ids 0 and 1 and refuse object 3, both as an object and as the next one to ask
    // for.
    const Pdu basic43 = deviceIdRequest(1, 0);
    // Starting at object 3, an answer whose only object is 6 still passes: ids must rise, but they
    // may leave gaps. Object 0x80 is beyond this code.
    const Pdu regular43 = deviceIdRequest(2, 3);
    // Code 4 asks for a single object, so its answer must hold object 1 itself and can't announce
    // more.
    const Pdu one43 = deviceIdRequest(4, 1);
    // An exception is exactly two bytes, the request's function with 0x80 added and a code: 3
    // gives 0x83, 0x2B gives 0xAB. 0x84 in answer to function 3 is therefore a mismatch, not an
    // exception.
    const Case cases[] = {
        {"read: whole", read2, pdu({3, 4, 1, 2, 3, 4}), kAnswer},
        {"read: one register short", read2, pdu({3, 2, 1, 2}), kMismatch},
        {"read: one register more", read2, pdu({3, 6, 1, 2, 3, 4, 5, 6}), kMismatch},
        {"read: byte count beyond the data", read2, pdu({3, 6, 1, 2, 3, 4}), kMismatch},
        {"read: data beyond the byte count", read2, pdu({3, 4, 1, 2, 3, 4, 5}), kMismatch},
        {"read: function code only", read2, pdu({3}), kMismatch},
        {"read: nothing", read2, pdu({}), kMismatch},
        {"read: input registers instead", read2, pdu({4, 4, 1, 2, 3, 4}), kMismatch},
        {"read: exception 2", read2, pdu({0x83, 2}), 2},
        {"read: exception 0", read2, pdu({0x83, 0}), 0},
        {"read: exception 255", read2, pdu({0x83, 255}), 255},
        {"read: exception without a code", read2, pdu({0x83}), kMismatch},
        {"read: exception with more", read2, pdu({0x83, 2, 0}), kMismatch},
        {"read: exception of another function", read2, pdu({0x84, 4}), kMismatch},
        {"fc6: echo", write6, pdu({6, 0, 10, 0x12, 0x34}), kAnswer},
        {"fc6: other address", write6, pdu({6, 0, 11, 0x12, 0x34}), kMismatch},
        {"fc6: other value", write6, pdu({6, 0, 10, 0x12, 0x35}), kMismatch},
        {"fc6: short", write6, pdu({6, 0, 10, 0x12}), kMismatch},
        {"fc6: exception 1", write6, pdu({0x86, 1}), 1},
        {"fc16: echo", write16, pdu({0x10, 0, 10, 0, 2}), kAnswer},
        {"fc16: other address", write16, pdu({0x10, 1, 10, 0, 2}), kMismatch},
        {"fc16: other count", write16, pdu({0x10, 0, 10, 0, 3}), kMismatch},
        {"fc16: longer", write16, pdu({0x10, 0, 10, 0, 2, 0}), kMismatch},
        {"fc16: write coils instead", write16, pdu({0x0F, 0, 10, 0, 2}), kMismatch},
        {"fc22: echo", mask22, pdu({0x16, 0, 10, 0xFF, 0x00, 0x00, 0x5A}), kAnswer},
        {"fc22: other address", mask22, pdu({0x16, 0, 12, 0xFF, 0x00, 0x00, 0x5A}), kMismatch},
        {"fc22: other and mask", mask22, pdu({0x16, 0, 10, 0x00, 0xFF, 0x00, 0x5A}), kMismatch},
        {"fc22: other or mask", mask22, pdu({0x16, 0, 10, 0xFF, 0x00, 0x00, 0x5B}), kMismatch},
        {"fc22: short", mask22, pdu({0x16, 0, 10, 0xFF, 0x00}), kMismatch},
        {"fc22: exception 1", mask22, pdu({0x96, 1}), 1},
        {"fc23: whole", rw23, pdu({0x17, 2, 7, 7}), kAnswer},
        {"fc23: as many as written", rw23, pdu({0x17, 2, 7}), kMismatch},
        {"fc1: two bytes for nine coils", coils9, pdu({1, 2, 0xFF, 1}), kAnswer},
        {"fc1: one byte for nine coils", coils9, pdu({1, 1, 0xFF}), kMismatch},
        {"fc1: byte count beyond the data", coils9, pdu({1, 2, 0xFF}), kMismatch},
        {"fc1: discrete inputs instead", coils9, pdu({2, 2, 0xFF, 1}), kMismatch},
        {"fc2: one input", discrete1, pdu({2, 1, 1}), kAnswer},
        {"fc2: exception 2", discrete1, pdu({0x82, 2}), 2},
        {"fc4: whole", input2, pdu({4, 4, 1, 2, 3, 4}), kAnswer},
        {"fc4: holding registers instead", input2, pdu({3, 4, 1, 2, 3, 4}), kMismatch},
        {"fc4: short", input2, pdu({4, 2, 1, 2}), kMismatch},
        {"fc5: echo", coil5, pdu({5, 0, 3, 0xFF, 0}), kAnswer},
        {"fc5: other value", coil5, pdu({5, 0, 3, 0, 0}), kMismatch},
        {"fc15: echo", coils15, pdu({0x0F, 0, 3, 0, 9}), kAnswer},
        {"fc15: other count", coils15, pdu({0x0F, 0, 3, 0, 8}), kMismatch},
        {"fc15: exception 1", coils15, pdu({0x8F, 1}), 1},
        {"fc17: report", report17, pdu({0x11, 2, 1, 0xFF}), kAnswer},
        {"fc17: count beyond", report17, pdu({0x11, 3, 1, 0xFF}), kMismatch},
        {"fc17: no count", report17, pdu({0x11}), kMismatch},
        // 43/14: header (MEI type, code, conformity, more follows, next object, objects),
        // then id, length, bytes for each object.
        {"fc43: basic", basic43, pdu({0x2B, 14, 1, 0x81, 0, 0, 2, 0, 1, 'z', 2, 1, '1'}), kAnswer},
        {"fc43: no objects", basic43, pdu({0x2B, 14, 1, 0x01, 0, 0, 0}), kAnswer},
        {"fc43: more follows", basic43, pdu({0x2B, 14, 1, 0x81, 0xFF, 1, 1, 0, 1, 'z'}), kAnswer},
        {"fc43: regular up to 6", regular43, pdu({0x2B, 14, 2, 0x83, 0, 0, 1, 6, 0}), kAnswer},
        {"fc43: individual", one43, pdu({0x2B, 14, 4, 0x82, 0, 0, 1, 1, 1, 'p'}), kAnswer},
        {"fc43: exception 1", basic43, pdu({0xAB, 1}), 1},
        {"fc43: header only in part", basic43, pdu({0x2B, 14, 1, 0x81, 0, 0}), kMismatch},
        {"fc43: other MEI type", basic43, pdu({0x2B, 13, 1, 0x81, 0, 0, 0}), kMismatch},
        {"fc43: other code", basic43, pdu({0x2B, 14, 2, 0x81, 0, 0, 0}), kMismatch},
        {"fc43: conformity 0", basic43, pdu({0x2B, 14, 1, 0x00, 0, 0, 0}), kMismatch},
        {"fc43: conformity 4", basic43, pdu({0x2B, 14, 1, 0x84, 0, 0, 0}), kMismatch},
        {"fc43: more follows 1", basic43, pdu({0x2B, 14, 1, 0x81, 1, 0, 0}), kMismatch},
        {"fc43: object beyond the answer", basic43, pdu({0x2B, 14, 1, 0x81, 0, 0, 1, 0, 5, 'z'}),
         kMismatch},
        {"fc43: fewer objects than counted", basic43, pdu({0x2B, 14, 1, 0x81, 0, 0, 2, 0, 1, 'z'}),
         kMismatch},
        {"fc43: bytes after the objects", basic43, pdu({0x2B, 14, 1, 0x81, 0, 0, 1, 0, 1, 'z', 0}),
         kMismatch},
        {"fc43: ids not rising", basic43, pdu({0x2B, 14, 1, 0x81, 0, 0, 2, 1, 0, 0, 0}), kMismatch},
        {"fc43: id twice", basic43, pdu({0x2B, 14, 1, 0x81, 0, 0, 2, 1, 0, 1, 0}), kMismatch},
        {"fc43: regular object in basic", basic43, pdu({0x2B, 14, 1, 0x82, 0, 0, 1, 3, 0}),
         kMismatch},
        {"fc43: private object in regular", regular43, pdu({0x2B, 14, 2, 0x83, 0, 0, 1, 0x80, 0}),
         kMismatch},
        {"fc43: individual, other object", one43, pdu({0x2B, 14, 4, 0x82, 0, 0, 1, 2, 0}),
         kMismatch},
        {"fc43: individual, more follows", one43, pdu({0x2B, 14, 4, 0x82, 0xFF, 2, 1, 1, 0}),
         kMismatch},
        {"fc43: next object without more", basic43, pdu({0x2B, 14, 1, 0x81, 0, 1, 1, 0, 0}),
         kMismatch},
        {"fc43: more follows, no objects", basic43, pdu({0x2B, 14, 1, 0x81, 0xFF, 1, 0}),
         kMismatch},
        {"fc43: more follows, next not further", basic43,
         pdu({0x2B, 14, 1, 0x81, 0xFF, 1, 1, 1, 0}), kMismatch},
        {"fc43: more follows, next beyond basic", basic43,
         pdu({0x2B, 14, 1, 0x81, 0xFF, 3, 1, 1, 0}), kMismatch},
    };
    for (const Case& c : cases) {
        AnswerCheck check = checkAnswer(c.request, c.answer);
        EXPECT_EQ(found(check), c.expected) << c.what;
        // The reason must be set for a mismatch and null for an answer or an exception, so a
        // caller can rely on the pointer alone.
        EXPECT_EQ(check.mismatch != nullptr, c.expected == kMismatch) << c.what;
    }
}

// What a transport may wait for: the size of the answer that is not an exception.
TEST(ModbusPdu, ExpectedAnswerSizeFollowsTheRequest) {
    // Only the counts matter for the sizes, so the values stay zero.
    const uint16_t values[3] = {};
    const uint8_t values16[1] = {};
    // Function and byte count take two bytes, then two for each register: 2 + 2 * 125 = 252.
    EXPECT_EQ(expectedAnswerSize(readRegistersRequest(0, 125)), 252u);
    EXPECT_EQ(expectedAnswerSize(readRegistersRequest(9, 1)), 4u);
    // The three registers read set the size, 2 + 2 * 3 = 8; the one written adds nothing.
    EXPECT_EQ(expectedAnswerSize(readWriteRequest(0, 3, 0, 1, values)), 8u);
    EXPECT_EQ(expectedAnswerSize(writeRegisterRequest(1, 2)), 5u);
    EXPECT_EQ(expectedAnswerSize(writeRegistersRequest(1, 3, values)), 5u);
    EXPECT_EQ(expectedAnswerSize(maskWriteRequest(1, 2, 3)), 7u);
    // 0 means that the request alone can't tell the size; answerSizeFromStart then finds it from
    // the bytes received.
    EXPECT_EQ(expectedAnswerSize(reportServerIdRequest()), 0u);
    // Nine coils take two data bytes and make 4 in all; the eight inputs on the next line fit into
    // one and make 3.
    EXPECT_EQ(expectedAnswerSize(readRequest(1, 0, 9)), 4u);
    EXPECT_EQ(expectedAnswerSize(readRequest(2, 0, 8)), 3u);
    EXPECT_EQ(expectedAnswerSize(readRequest(4, 0, 2)), 6u);
    EXPECT_EQ(expectedAnswerSize(writeCoilRequest(1, true)), 5u);
    EXPECT_EQ(expectedAnswerSize(writeCoilsRequest(1, 1, values16)), 5u);
    EXPECT_EQ(expectedAnswerSize(deviceIdRequest(1, 0)), 0u);
}

// Function 17's answer tells its own size in its first two bytes, 43/14's in its objects'
// lengths; a transport waits for as many bytes as they need.
TEST(ModbusPdu, AnAnswerOfItsOwnSizeTellsItFromItsFirstBytes) {
    const Pdu report = reportServerIdRequest();
    const Pdu identify = deviceIdRequest(1, 0);
    // A header of 7 bytes, object 0 with 2 + 3 bytes and object 1 with 2 + 0: 14 in all. The cases
    // below cut this answer at 12 bytes, after the first object, and at 13, before the second
    // one's length.
    const std::vector<uint8_t> objects = {0x2B, 14, 1, 0x81, 0, 0, 2, 0, 3, 'a', 'b', 'c', 1, 0};
    const struct {
        const char* what;
        const Pdu& request;
        std::vector<uint8_t> start;
        // The whole PDU's size once the start tells it, kMoreBytes while it can't yet, or 0 where
        // the start can't belong to a valid answer to this request.
        size_t size;
    } cases[] = {
        {"fc17: count", report, {0x11, 5}, 7},
        {"fc17: exception", report, {0x91}, 2},
        {"fc17: another function", report, {0x03, 5}, 0},
        {"fc17: function code only", report, {0x11}, kMoreBytes},
        {"fc43: nothing yet", identify, {}, kMoreBytes},
        {"fc43: exception", identify, {0xAB}, 2},
        {"fc43: header in part", identify, {0x2B, 14, 1, 0x81, 0, 0}, kMoreBytes},
        {"fc43: another MEI type", identify, {0x2B, 13}, 0},
        {"fc43: no objects", identify, {0x2B, 14, 1, 0x81, 0, 0, 0}, 7},
        {"fc43: one object's header", identify, {0x2B, 14, 1, 0x81, 0, 0, 1, 0, 3}, 12},
        {"fc43: the first of two", identify, {objects.begin(), objects.begin() + 12}, kMoreBytes},
        {"fc43: second object's id only",
         identify,
         {objects.begin(), objects.end() - 1},
         kMoreBytes},
        {"fc43: whole", identify, objects, 14},
        {"fc43: beyond a PDU", identify, {0x2B, 14, 1, 0x81, 0, 0, 1, 0, 250}, 0},
    };
    // The size may be known before the bytes are there: function 17 with count 5 gives 2 + 5 = 7
    // from two bytes, and an object of length 3 gives 7 + 2 + 3 = 12 from nine. A length of 250
    // would make 259, more than a PDU holds, hence 0. The empty start passes length 0, so its
    // pointer must not be read.
    for (const auto& c : cases)
        EXPECT_EQ(answerSizeFromStart(c.request, c.start.data(), c.start.size()), c.size) << c.what;
}

// The objects of an answer to 43/14, each with its id and bytes.
TEST(ModbusPdu, DeviceIdObjectsComeInTheirOrder) {
    // More follows (0xFF) from object 2, and two objects are here: id 0 with "zx" and id 1 with no
    // bytes.
    const Pdu answer = pdu({0x2B, 14, 1, 0x81, 0xFF, 2, 2, 0, 2, 'z', 'x', 1, 0});
    std::vector<std::pair<int, std::string>> seen;
    forEachDeviceIdObject(answer, [&](uint8_t id, const uint8_t* bytes, size_t n) {
        // The bytes are copied into a string, so the comparison doesn't depend on the pointer
        // after the callback returns.
        seen.emplace_back(id, std::string(bytes, bytes + n));
    });
    // An object of length 0 is still reported, as an empty string, and isn't skipped.
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{0, "zx"}, {1, ""}}));
    EXPECT_EQ(deviceIdConformity(answer), 0x81);
    EXPECT_TRUE(deviceIdMoreFollows(answer));
    EXPECT_EQ(deviceIdNextObject(answer), 2);
    EXPECT_EQ(bytesOf(deviceIdRequest(2, 3)), (std::vector<int>{0x2B, 14, 2, 3}));
}

TEST(ModbusPdu, RegistersOfAnAnswerAreBigEndian) {
    // A byte count of 6 gives three registers, and `out` has room for just these.
    uint16_t out[3] = {};
    answerRegisters(pdu({3, 6, 0x12, 0x34, 0, 1, 0xFF, 0xFE}), out);
    EXPECT_EQ(out[0], 0x1234);
    EXPECT_EQ(out[1], 0x0001);
    EXPECT_EQ(out[2], 0xFFFE);
}

TEST(ModbusPdu, BitsOfAnAnswerCountFromTheLowestBit) {
    // Data starts after function and byte count. 0x81 sets bits 0 and 7 of the first byte; 0x02
    // sets bit 1 of the second, which is index 8 + 1 = 9.
    const Pdu answer = pdu({1, 2, 0x81, 0x02});
    const bool expected[] = {true, false, false, false, false, false, false, true, false, true};
    // Ten bits are enough to cross the byte boundary between index 7 and 8, where a wrong byte or
    // bit order would show.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(answerBit(answer, i), expected[i]) << i;
}

}  // namespace
}  // namespace modbus
