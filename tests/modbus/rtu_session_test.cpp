// Which frame is the answer on an RTU line: the session fed byte by byte as a line would
// deliver them, with late answers, echoes, noise and broken frames.
#include <gtest/gtest.h>

#include <vector>

#include "modbus/rtu_frame.h"
#include "modbus/rtu_session.h"

namespace {

using modbus::Pdu;
using modbus::RtuSession;
using Step = RtuSession::Step;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kUnit = 1;

Bytes frameOf(uint8_t unit, const Pdu& pdu) {
    uint8_t f[modbus::rtu::kMaxFrameBytes];
    const size_t n = modbus::rtu::encode(unit, pdu, f);
    return Bytes(f, f + n);
}

Pdu pdu(Bytes bytes) {
    Pdu p;
    p.size = bytes.size();
    std::copy(bytes.begin(), bytes.end(), p.bytes.begin());
    return p;
}

// The answer to a read of registers, each holding `value`.
Bytes readAnswer(int count, uint8_t value, uint8_t unit = kUnit) {
    Bytes p{3, static_cast<uint8_t>(2 * count)};
    p.resize(2 + 2 * static_cast<size_t>(count), value);
    return frameOf(unit, pdu(p));
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Starts `request` and feeds `line` one byte at a time, as a slow adapter delivers it.
Step feed(RtuSession& s, const Pdu& request, const Bytes& line, Pdu& answer) {
    uint8_t frame[modbus::rtu::kMaxFrameBytes];
    s.start(request, frame);
    for (uint8_t b : line) {
        if (Step step = s.take(&b, 1, answer); step != Step::More) return step;
    }
    return Step::More;
}

struct Case {
    const char* name;
    Bytes line;
    Step step;
    uint8_t value;  // of the registers taken, with Answer
};

TEST(RtuSession, AnAnswerIsFoundAmongWhatTheLineDelivers) {
    const Pdu read = modbus::readRegistersRequest(0, 2);
    const Bytes echo = frameOf(kUnit, read);
    Bytes cut = readAnswer(2, 0x15);
    cut.pop_back();
    Bytes badCrc = readAnswer(2, 0x77);
    badCrc.back() ^= 1;
    const Case cases[] = {
        {"answer", readAnswer(2, 0x11), Step::Answer, 0x11},
        {"zero byte before and after", Bytes{0} + readAnswer(2, 0x12) + Bytes{0}, Step::Answer,
         0x12},
        {"noise before", Bytes{0x01, 0x03, 0x55, 0xFE} + readAnswer(2, 0x13), Step::Answer, 0x13},
        {"its echo first", echo + readAnswer(2, 0x14), Step::Answer, 0x14},
        {"only its echo", echo, Step::More, 0},
        {"cut short", cut, Step::More, 0},
        {"broken CRC", badCrc, Step::More, 0},
        {"broken frame, then the answer", badCrc + readAnswer(2, 0x16), Step::Answer, 0x16},
        {"another unit's answer", readAnswer(2, 0x17, 2), Step::Mismatch, 0},
        {"the answer to another read", readAnswer(3, 0x18), Step::More, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtuSession s(kUnit);
        Pdu answer;
        ASSERT_EQ(feed(s, read, c.line, answer), c.step);
        if (c.step == Step::Answer) {
            EXPECT_EQ(answer.size, 6u);
            EXPECT_EQ(answer.bytes[2], c.value);
        }
    }
}

// An identification's size is in its objects' lengths: the frame ends after the last object
// and its CRC, however the bytes come, and an object that ends in the CRC is not taken.
TEST(RtuSession, AnIdentificationEndsAfterItsLastObject) {
    const Pdu identify = modbus::deviceIdRequest(1, 0);
    const Bytes objects{0x2B, 14, 1, 0x81, 0, 0, 2, 0, 5, 'z', 'o', 'r', 'i', 'x', 1, 1, 'd'};
    RtuSession s(kUnit);
    Pdu answer;
    ASSERT_EQ(feed(s, identify, frameOf(kUnit, pdu(objects)) + Bytes{0x55}, answer), Step::Answer);
    EXPECT_EQ(answer.size, objects.size());
    Bytes longer = objects;
    longer.back() = 'd';
    longer[15] = 3;  // the last object's length reaches past what was sent
    RtuSession again(kUnit);
    EXPECT_EQ(feed(again, identify, frameOf(kUnit, pdu(longer)), answer), Step::More);
}

TEST(RtuSession, ABrokenFrameInTheAnswersPlaceIsNamedWhenNoAnswerComes) {
    RtuSession s(kUnit);
    Bytes bad = readAnswer(1, 0);
    bad[3] ^= 0x40;
    Pdu answer;
    EXPECT_EQ(feed(s, modbus::readRegistersRequest(0, 1), bad, answer), Step::More);
    ASSERT_NE(s.whyNoAnswer(), nullptr);
    EXPECT_STREQ(s.whyNoAnswer(), "CRC");
}

// A late answer whose first bytes pass for the answer's size is no broken frame: with its
// CRC right, a timeout after it is no CRC's fault.
TEST(RtuSession, ALateAnswerIsNotCalledABrokenFrame) {
    const uint16_t values[2] = {1, 2};
    for (const Pdu& request :
         {modbus::writeRegisterRequest(4, 7), modbus::writeRegistersRequest(4, 2, values),
          modbus::readRegistersRequest(4, 1)}) {
        SCOPED_TRACE(int(request.function()));
        RtuSession s(kUnit);
        Pdu answer;
        ASSERT_EQ(feed(s, modbus::readRegistersRequest(0, 2), {}, answer), Step::More);
        s.unanswered();
        EXPECT_EQ(feed(s, request, readAnswer(2, 0x31), answer), Step::More);
        EXPECT_EQ(s.whyNoAnswer(), nullptr);
    }
}

// The DINT read timed out; its answer comes while the REAL is read, which asks as many
// registers: a read of another count goes first, and the late answer is never the REAL's.
TEST(RtuSession, ALateAnswerIsNeverTakenForTheNextRequests) {
    RtuSession s(kUnit);
    Pdu answer;
    const Pdu dint = modbus::readRegistersRequest(2, 2);
    ASSERT_EQ(feed(s, dint, {}, answer), Step::More);
    s.unanswered();
    EXPECT_TRUE(s.ahead(dint));

    const Pdu real = modbus::readRegistersRequest(4, 2);
    const std::optional<Pdu> first = s.ahead(real);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->function(), 3);
    const int count = (first->bytes[3] << 8) | first->bytes[4];
    EXPECT_NE(count, 2);
    // The DINT's answer, then the answer to that read: in step again.
    EXPECT_EQ(feed(s, *first, readAnswer(2, 0xD1) + readAnswer(count, 0x00), answer), Step::Answer);
    EXPECT_EQ(answer.bytes[1], 2 * count);
    EXPECT_FALSE(s.ahead(dint));
    EXPECT_FALSE(s.ahead(real));
    EXPECT_EQ(feed(s, real, readAnswer(2, 0x4E), answer), Step::Answer);
    EXPECT_EQ(answer.bytes[2], 0x4E);
}

// The INT's answer (one register) comes late while the BOOL's register is read with a request
// whose answer differs: that request goes at once, and the INT's answer is passed over.
TEST(RtuSession, ALateAnswerThatCannotBeTheNextOnesIsPassedOver) {
    RtuSession s(kUnit);
    Pdu answer;
    ASSERT_EQ(feed(s, modbus::readRegistersRequest(1, 1), {}, answer), Step::More);
    s.unanswered();
    const Pdu two = modbus::readRegistersRequest(0, 2);
    EXPECT_FALSE(s.ahead(two));
    EXPECT_EQ(feed(s, two, readAnswer(1, 0x99) + readAnswer(2, 0x00), answer), Step::Answer);
    EXPECT_EQ(answer.bytes[2], 0x00);
    EXPECT_FALSE(s.ahead(modbus::readRegistersRequest(1, 1)));  // in step again
}

// Function 22's answer is a copy of its request: it is sent only once the line is known to
// echo or not, and on a line that echoes its copy alone confirms nothing.
TEST(RtuSession, AWriteWhoseAnswerIsItsCopyWaitsUntilTheEchoIsKnown) {
    const Pdu mask = modbus::maskWriteRequest(7, 0x00FF, 0x1200);
    const Bytes copy = frameOf(kUnit, mask);
    Pdu answer;
    for (bool echoes : {false, true}) {
        SCOPED_TRACE(echoes ? "echoing line" : "quiet line");
        RtuSession s(kUnit);
        const std::optional<Pdu> first = s.ahead(mask);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->function(), 3);
        EXPECT_EQ((first->bytes[1] << 8) | first->bytes[2], 7);
        const Bytes probe = echoes ? frameOf(kUnit, *first) : Bytes{};
        ASSERT_EQ(feed(s, *first, probe + readAnswer(1, 0), answer), Step::Answer);
        EXPECT_FALSE(s.ahead(mask));  // whether the line echoes is known now
        if (echoes) {
            EXPECT_EQ(feed(s, mask, copy, answer), Step::More);
        }
        EXPECT_EQ(feed(s, mask, echoes ? copy + copy : copy, answer), Step::Answer);
    }
}

// A write repeated after its timeout: the late confirmation of the first must not confirm
// the second, whose data differ.
TEST(RtuSession, ARepeatedWriteIsConfirmedOnlyByItsOwnAnswer) {
    RtuSession s(kUnit);
    Pdu answer;
    const uint16_t first[2] = {1, 2};
    const Pdu write = modbus::writeRegistersRequest(10, 2, first);
    ASSERT_EQ(feed(s, write, {}, answer), Step::More);
    s.unanswered();
    const uint16_t second[2] = {3, 4};
    const Pdu again = modbus::writeRegistersRequest(10, 2, second);
    ASSERT_TRUE(s.ahead(again));
    // Another register's write cannot be mistaken for it.
    EXPECT_FALSE(s.ahead(modbus::writeRegistersRequest(12, 2, second)));
}

// On a line just opened, the confirmation of a write of someone before, the same registers,
// comes first: it is passed over, and the write's own answer, here a refusal, is the one taken.
TEST(RtuSession, AfterOpeningTheFirstFrameOfTheRightShapeIsNotTaken) {
    RtuSession s(kUnit);
    s.opened();
    Pdu answer;
    const uint16_t now[2] = {5000, 0};
    const Pdu write = modbus::writeRegistersRequest(2, 2, now);
    const std::optional<Pdu> first = s.ahead(write);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->function(), 3);
    const int count = (first->bytes[3] << 8) | first->bytes[4];
    const Bytes late = frameOf(kUnit, pdu({16, 0, 2, 0, 2}));
    EXPECT_EQ(feed(s, *first, late + readAnswer(count, 0), answer), Step::Answer);
    EXPECT_FALSE(s.ahead(write));
    EXPECT_EQ(feed(s, write, frameOf(kUnit, pdu({0x90, 3})), answer), Step::Answer);
    EXPECT_EQ(answer.bytes[0], 0x90);
    // Had the read's own answer come only now, it would have been passed over too.
    RtuSession t(kUnit);
    t.opened();
    ASSERT_EQ(feed(t, *t.ahead(write), readAnswer(count, 0x11), answer), Step::Answer);
    EXPECT_EQ(feed(t, write, readAnswer(count, 0x22) + frameOf(kUnit, pdu({0x90, 3})), answer),
              Step::Answer);
    EXPECT_EQ(answer.bytes[0], 0x90);
}

}  // namespace
