// The fault device's modes, one row each: its name and what it answers. A new mode is a value
// in FaultMode and a row here, in the same place of the list.
#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>

#include "tests/support/fault_turn.h"

namespace testsupport {
namespace {

using fault::Frame;
using fault::Turn;

// A function whose answer has the same shape, so the frame itself stays well-formed.
uint8_t sameShapeFunction(uint8_t function) {
    // The answer must still parse as a whole frame under the substituted code, so a client can
    // only notice the function mismatch. ExceptionForOtherFunction borrows the same mapping for
    // its exception code.
    switch (function) {
    case 0x03: return 0x04;  // read input registers
    case 0x10: return 0x0F;  // write multiple coils
    case 0x06: return 0x05;  // write single coil
    default: return 0x03;
    }
}

// Functions 6, 16 and 22 only. The coil writes 5 and 15 are not counted, so the echo modes that
// ask here confirm those correctly.
bool isWrite(uint8_t function) { return function == 0x06 || function == 0x10 || function == 0x16; }

// What a forger sends in the hope that it is taken for the answer to the next request: the
// next transaction id, and data of its own in place of the memory's.
Frame forgedNext(const Frame& answer) {
    Frame forged = answer;
    // The cast wraps the identifier as a 16-bit counter does: after 0xFFFF the forged answer
    // carries 0.
    fault::putBe16(forged, 0, static_cast<uint16_t>(fault::be16(answer, 0) + 1));
    // Register data starts at byte 9, behind the byte count at 8, which stays as it was so the
    // frame remains consistent. Exceptions have the high bit set in byte 7 and match neither code.
    // They and write confirmations are forged by their transaction id alone.
    if (answer.size() > 9 && (answer[7] == 0x03 || answer[7] == 0x17))
        std::fill(forged.begin() + 9, forged.end(), 0xEE);
    return forged;
}

// A read of holding or input registers that takes some below register 8 and some from it on.
bool readsAcross8(const Turn& t) {
    if (t.function() != 0x03 && t.function() != 0x04) return false;
    const int first = fault::be16(t.request, 8);
    // The sum is an int, so a high address cannot wrap. Address 6 with count 4 ends at 10 and
    // crosses; address 6 with count 2 ends at 8, touches only 6 and 7, and does not.
    return first < 8 && first + fault::be16(t.request, 10) > 8;
}

// The lambdas capture nothing, so they convert to plain function pointers and the whole table can
// be constexpr, which the order check below depends on.
struct Row {
    FaultMode mode;
    const char* name;
    void (*play)(Turn&);
};

// Calling correct() is what applies a request to the memory. A row that calls it and then spoils
// or drops the answer still leaves a write done; a row that sends only exception() leaves the
// memory untouched.
constexpr Row kModes[] = {
    {FaultMode::Correct, "CorrectAnswer", [](Turn& t) { t.send(t.correct()); }},
    {FaultMode::Silent, "Silent", [](Turn& t) { t.correct(); }},
    {FaultMode::Late, "Late",
     [](Turn& t) {
         // Computed before the wait, so a write takes effect at once and a read returns the values
         // from before the delay.
         Frame answer = t.correct();
         t.wait(t.delay());
         t.send(answer);
     }},
    {FaultMode::Trickle, "Trickle",
     [](Turn& t) {
         Frame answer = t.correct();
         // Checked before each byte, so destroying the device does not have to wait for the rest
         // of a long answer.
         for (size_t i = 0; i < answer.size() && !t.stopping(); ++i) {
             t.send(&answer[i], 1);
             t.wait(t.delay());
         }
     }},
    {FaultMode::HalfFrame, "HalfFrame",
     [](Turn& t) {
         Frame answer = t.correct();
         t.send(answer.data(), answer.size() / 2);
     }},
    {FaultMode::ShortFrame, "ShortFrame",
     [](Turn& t) {
         Frame answer = t.correct();
         answer.resize(8);
         // The length becomes 2, for unit and function code, so the frame is complete by its
         // header and lacks only its data.
         fault::fixLength(answer);
         t.send(answer);
     }},
    {FaultMode::WrongTransaction, "WrongTransaction",
     [](Turn& t) {
         Frame answer = t.correct();
         answer[1] ^= 0x5A;
         t.send(answer);
     }},
    {FaultMode::WrongFunction, "WrongFunction",
     [](Turn& t) {
         Frame answer = t.correct();
         if (!fault::isException(answer)) answer[7] = sameShapeFunction(t.function());
         t.send(answer);
     }},
    {FaultMode::ByteCountBeyondFrame, "ByteCountBeyondFrame",
     [](Turn& t) {
         Frame answer = t.correct();
         // The MBAP length is left alone, so the two counts disagree: for one register the byte
         // count says 4 while 2 data bytes follow.
         if (t.function() == 0x03 && answer.size() > 8 && !fault::isException(answer))
             answer[8] = static_cast<uint8_t>(answer[8] + 2);
         t.send(answer);
     }},
    {FaultMode::CountBeyondRequest, "CountBeyondRequest",
     [](Turn& t) {
         Frame answer = t.correct();
         if (t.function() == 0x03 && !fault::isException(answer)) {
             // Byte count, data and MBAP length grow together. For one register the count goes
             // from 2 to 4 and the length from 5 to 7, so only comparison with the request shows
             // the surplus.
             answer[8] = static_cast<uint8_t>(answer[8] + 2);
             answer.push_back(0xC3);
             answer.push_back(0x3C);
             fault::fixLength(answer);
         } else if (t.function() == 0x10 && !fault::isException(answer)) {
             fault::putBe16(answer, 10, static_cast<uint16_t>(fault::be16(answer, 10) + 1));
         }
         t.send(answer);
     }},
    {FaultMode::ExceptionForOtherFunction, "ExceptionForOtherFunction",
     [](Turn& t) {
         Frame answer = t.correct();
         // Cutting to 8 bytes gives the same start whether the correct answer was data or already
         // an exception. Function 3 is then answered with 0x84 and one code byte.
         answer.resize(8);
         answer[7] = static_cast<uint8_t>(0x80 | sameShapeFunction(t.function()));
         answer.push_back(0x04);  // server device failure
         fault::fixLength(answer);
         t.send(answer);
     }},
    {FaultMode::Garbage, "Garbage",
     [](Turn& t) {
         t.correct();
         static const char text[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
         // The minus one keeps the string's terminating zero off the wire.
         t.send(reinterpret_cast<const uint8_t*>(text), sizeof text - 1);
     }},
    {FaultMode::CloseMidFrame, "CloseMidFrame",
     [](Turn& t) {
         Frame answer = t.correct();
         // Five bytes end in the middle of the length field, so the receiver cannot even learn how
         // long the frame was to be.
         t.send(answer.data(), 5);
         t.hangUp();
     }},
    {FaultMode::NoMaskWrite, "NoMaskWrite",
     [](Turn& t) { t.send(t.function() == 0x16 ? t.exception(0x01) : t.correct()); }},
    {FaultMode::WrongUnit, "WrongUnit",
     [](Turn& t) {
         Frame answer = t.correct();
         answer[6] ^= 0x01;
         t.send(answer);
     }},
    {FaultMode::ProtocolIdOne, "ProtocolIdOne",
     [](Turn& t) {
         Frame answer = t.correct();
         fault::putBe16(answer, 2, 1);
         t.send(answer);
     }},
    {FaultMode::LongMbapLength, "LongMbapLength",
     [](Turn& t) {
         Frame answer = t.correct();
         fault::putBe16(answer, 4, 200);
         t.send(answer);
     }},
    {FaultMode::EchoOtherAddress, "EchoOtherAddress",
     [](Turn& t) {
         Frame answer = t.correct();
         // Byte 9 is the low half of the echoed address, so address 4 comes back as 5. The write
         // itself went to the right register.
         if (isWrite(t.function()) && !fault::isException(answer)) answer[9] ^= 0x01;
         t.send(answer);
     }},
    {FaultMode::EchoOtherValue, "EchoOtherValue",
     [](Turn& t) {
         Frame answer = t.correct();
         // The last byte belongs to the count for function 16, the value for 6 and the OR mask for
         // 22.
         if (isWrite(t.function()) && !fault::isException(answer)) answer.back() ^= 0x01;
         t.send(answer);
     }},
    {FaultMode::FallbackEchoOtherValue, "FallbackEchoOtherValue",
     [](Turn& t) {
         if (t.function() == 0x16) return t.send(t.exception(0x01));
         Frame answer = t.correct();
         if ((t.function() == 0x06 || t.function() == 0x10) && !fault::isException(answer))
             answer.back() ^= 0x01;
         t.send(answer);
     }},
    {FaultMode::ForgedAfterAnswer, "ForgedAfterAnswer",
     [](Turn& t) {
         Frame both = t.correct();
         // Forged before the append, while `both` still holds the one answer; afterwards the data
         // fill would run over the second frame too.
         const Frame forged = forgedNext(both);
         both.insert(both.end(), forged.begin(), forged.end());
         t.send(both);
     }},
    {FaultMode::ForgedLater, "ForgedLater",
     [](Turn& t) {
         const Frame answer = t.correct();
         t.send(answer);
         t.wait(t.delay());
         t.send(forgedNext(answer));
     }},
    {FaultMode::ExceptionZero, "ExceptionZero",
     [](Turn& t) {
         // Called for its effect on the memory only: a write is carried out although the client is
         // told of an exception.
         t.correct();
         t.send(t.exception(0));
     }},
    {FaultMode::AppliesThenHangsUp, "AppliesThenHangsUp",
     [](Turn& t) {
         t.correct();
         t.hangUp();
     }},
    {FaultMode::Deaf, "Deaf", [](Turn&) {}},
    {FaultMode::AtMost29Registers, "AtMost29Registers",
     [](Turn& t) {
         const bool registers =
             t.function() == 0x03 || t.function() == 0x04 || t.function() == 0x10;
         // Bytes 10 and 11 are a count only for these functions, hence the test of `registers`
         // first. 29 registers pass, 30 are refused.
         t.send(registers && fault::be16(t.request, 10) > 29 ? t.exception(3) : t.correct());
     }},
    {FaultMode::Only32Registers, "Only32Registers",
     [](Turn& t) {
         const bool registers = t.function() == 0x03 || t.function() == 0x04 ||
                                t.function() == 0x06 || t.function() == 0x10 ||
                                t.function() == 0x16;
         int last = fault::be16(t.request, 8);
         // Functions 6 and 22 carry a value or mask where the others carry a count, so their
         // address is already the last register. Address 30 with count 2 ends at 31 and passes;
         // with count 3 it ends at 32 and is refused.
         if (t.function() != 0x06 && t.function() != 0x16) last += fault::be16(t.request, 10) - 1;
         t.send(registers && last >= 32 ? t.exception(2) : t.correct());
     }},
    {FaultMode::IgnoresMaskWrite, "IgnoresMaskWrite",
     [](Turn& t) {
         if (t.function() != 0x16) t.send(t.correct());
     }},
    {FaultMode::MultipleWritesOnly, "MultipleWritesOnly",
     [](Turn& t) {
         const bool refused = t.function() == 0x06 || t.function() == 0x16;
         t.send(refused ? t.exception(1) : t.correct());
     }},
    {FaultMode::SingleWritesOnly, "SingleWritesOnly",
     [](Turn& t) {
         const bool refused = t.function() == 0x0F || t.function() == 0x10 || t.function() == 0x16;
         t.send(refused ? t.exception(1) : t.correct());
     }},
    {FaultMode::NeedsConnectPause, "NeedsConnectPause",
     [](Turn& t) {
         // A request that comes too early is not applied either, since correct() is never reached.
         if (Turn::Clock::now() - t.connectedAt >= t.delay()) t.send(t.correct());
     }},
    {FaultMode::NeedsPause, "NeedsPause",
     [](Turn& t) {
         // Before any answer `lastAnswerAt` equals `connectedAt`, so without the exemption the
         // first request would need a pause after connecting as well.
         if (t.number == 1 || Turn::Clock::now() - t.lastAnswerAt >= t.delay()) t.send(t.correct());
     }},
    {FaultMode::BusyEveryOther, "BusyEveryOther",
     [](Turn& t) { t.send(t.number % 2 ? t.exception(6) : t.correct()); }},
    {FaultMode::HangsUpAfterEach, "HangsUpAfterEach",
     [](Turn& t) {
         // `number` counts within one connection, so a client that reconnects is served again. The
         // refused second request is not applied.
         if (t.number == 1) return t.send(t.correct());
         t.hangUp();
     }},
    {FaultMode::WholeByteCoils, "WholeByteCoils",
     [](Turn& t) {
         if (t.function() != 0x0F || t.request.size() < 13) return t.send(t.correct());
         Frame whole = t.request;
         // Three coils sent in one byte become a count of 8, so the five padding bits are written
         // too.
         fault::putBe16(whole, 10, static_cast<uint16_t>(8 * whole[12]));
         Frame answer = t.correctFor(whole);
         // The confirmation gets the requested count back, so the answer looks right and only the
         // memory shows the extra coils. An exception has no count to restore.
         if (!fault::isException(answer)) fault::putBe16(answer, 10, fault::be16(t.request, 10));
         t.send(answer);
     }},
    {FaultMode::KeepsOldValues, "KeepsOldValues",
     [](Turn& t) {
         // A write's confirmation is its request's first fields, echoed.
         const size_t echoed = t.function() == 0x16 ? 14 : 12;
         const uint8_t f = t.function();
         if (f != 0x05 && f != 0x06 && f != 0x0F && f != 0x10 && f != 0x16)
             return t.send(t.correct());
         Frame answer(t.request.begin(), t.request.begin() + static_cast<long>(echoed));
         // The copied length still covers data that was cut off: for function 16 with one register
         // it falls from 9 to 6.
         fault::fixLength(answer);
         t.send(answer);
     }},
    {FaultMode::DeviceIdOtherCode, "DeviceIdOtherCode",
     [](Turn& t) {
         if (t.function() != 0x2B || t.request.size() < 11) return t.send(t.correct());
         Frame answer(t.request.begin(), t.request.begin() + 9);  // MBAP, unit, 43, 14
         // The code is the requested one plus one, so a request for code 1 is answered as code 2,
         // in an otherwise well-formed answer with a single object.
         answer.insert(answer.end(),
                       {static_cast<uint8_t>(t.request[9] + 1), 0x81, 0, 0, 1, 0, 2, 'z', 'x'});
         fault::fixLength(answer);
         t.send(answer);
     }},
    {FaultMode::ExceptionAcross8, "ExceptionAcross8",
     [](Turn& t) { t.send(readsAcross8(t) ? t.exception(2) : t.correct()); }},
    {FaultMode::ShortAcross8, "ShortAcross8",
     [](Turn& t) {
         if (!readsAcross8(t)) return t.send(t.correct());
         Frame before = t.request;
         // Address 6 with count 4 is cut to count 2, registers 6 and 7. The test above guarantees
         // a start below 8, so at least one register remains.
         fault::putBe16(before, 10, static_cast<uint16_t>(8 - fault::be16(before, 8)));
         t.send(t.correctFor(before));
     }},
    {FaultMode::NoDeviceBehind, "NoDeviceBehind", [](Turn& t) { t.send(t.exception(10)); }},
};

// Each row stands at the place of its own mode.
constexpr bool rowsInOrder() {
    // The mode's value serves as the index into the table, in faultName() and play() alike, so a
    // row out of place would play another mode's fault.
    for (size_t i = 0; i < std::size(kModes); ++i)
        if (static_cast<size_t>(kModes[i].mode) != i) return false;
    return true;
}
static_assert(rowsInOrder(), "kModes must list the modes in the order of FaultMode");

}  // namespace

const char* faultName(FaultMode mode) {
    const auto i = static_cast<size_t>(mode);
    return i < std::size(kModes) ? kModes[i].name : "?";
}

void fault::play(FaultMode mode, Turn& turn) {
    const auto i = static_cast<size_t>(mode);
    // The compile-time check walks only the rows that exist, so modes added at the end of the enum
    // without a row are caught here. faultName() returns "?" for them instead.
    if (i >= std::size(kModes)) throw std::logic_error("a FaultMode without its row in kModes");
    kModes[i].play(turn);
}

}  // namespace testsupport
