#pragma once
// Modbus requests as protocol data units (function code and data, without the frame a
// transport puts around them), and the check every answer passes before anything is taken
// from it. Nothing here knows how a PDU travels: every transport carries the same PDUs, so
// every transport gets the same strict answers.
#include <array>
#include <cstddef>
#include <cstdint>

#include "modbus/codes.h"

namespace modbus {

struct Pdu {
    std::array<uint8_t, kMaxPduBytes> bytes{};
    size_t size = 0;

    uint8_t function() const { return bytes[0]; }
};

// The requests the link sends. Counts are within what one request may carry (codes.h),
// addresses within 0..65535.
// A read of `count` coils, discrete inputs, holding or input registers (functions 1 to 4).
Pdu readRequest(uint8_t function, int first, int count);
inline Pdu readRegistersRequest(int first, int count) {
    return readRequest(function::kReadHoldingRegisters, first, count);
}
Pdu writeRegisterRequest(int reg, uint16_t value);
Pdu writeRegistersRequest(int first, int count, const uint16_t* values);
Pdu writeCoilRequest(int coil, bool on);
// `count` coils from `bits`, packed as on the wire: coil first + i is bit i mod 8 of byte i div 8.
Pdu writeCoilsRequest(int first, int count, const uint8_t* bits);
Pdu maskWriteRequest(int reg, uint16_t andMask, uint16_t orMask);
Pdu readWriteRequest(int readFirst, int readCount, int writeFirst, int writeCount,
                     const uint16_t* values);
Pdu reportServerIdRequest();
// Read device identification (function 43, MEI type 14) by `code` (identification::kBasic
// ...), from `object` on.
Pdu deviceIdRequest(uint8_t code, uint8_t object);

// What an answer is worth: the answer to the request, whole; the device's exception, with
// any code the answer carries, 0 included; or a mismatch, naming what did not match.
struct AnswerCheck {
    enum Verdict { Answer, Exception, Mismatch };
    Verdict verdict = Answer;
    uint8_t exception = 0;           // with Exception
    const char* mismatch = nullptr;  // with Mismatch: static text
};
AnswerCheck checkAnswer(const Pdu& request, const Pdu& answer);

// The size of the PDU that answers `request` when it is not an exception (whose PDU is two
// bytes), or 0 when only the answer itself says (function 17). A transport judges a frame's
// length by it before it waits for the rest.
inline constexpr size_t kExceptionPduBytes = 2;
size_t expectedAnswerSize(const Pdu& request);
// A read of holding or input registers (function 3 or 4).
inline bool isRegisterRead(const Pdu& request) {
    return request.function() == function::kReadHoldingRegisters ||
           request.function() == function::kReadInputRegisters;
}

// For a request whose answer's size is the answer's own (functions 17 and 43/14): the size of
// the answer's PDU as its first `n` bytes tell it (a byte count, or the objects' lengths),
// kMoreBytes when they do not tell it yet, or 0 when they cannot begin an answer to `request`.
inline constexpr size_t kMoreBytes = SIZE_MAX;
// An answer to 43/14 before its objects: function, MEI type, code, conformity level, more
// follows, next object id, number of objects.
inline constexpr size_t kDeviceIdHeaderBytes = 7;
size_t answerSizeFromStart(const Pdu& request, const uint8_t* pdu, size_t n);

// The registers of an answer to function 3, 4 or 23 that passed checkAnswer.
void answerRegisters(const Pdu& answer, uint16_t* out);
// Bit `i` of an answer to function 1 or 2 that passed checkAnswer.
inline bool answerBit(const Pdu& answer, int i) { return (answer.bytes[2 + i / 8] >> (i % 8)) & 1; }
// The bytes after the byte count of an answer to function 17 that passed checkAnswer.
inline const uint8_t* reportBytes(const Pdu& answer) { return answer.bytes.data() + 2; }
inline size_t reportSize(const Pdu& answer) { return answer.size - 2; }

// The fields of an answer to function 43/14 that passed checkAnswer: its conformity level,
// whether more follows and from which object, and each object as id, length and bytes.
inline uint8_t deviceIdConformity(const Pdu& answer) { return answer.bytes[3]; }
inline bool deviceIdMoreFollows(const Pdu& answer) {
    return answer.bytes[4] == identification::kMoreFollows;
}
inline uint8_t deviceIdNextObject(const Pdu& answer) { return answer.bytes[5]; }
template <class Each>
void forEachDeviceIdObject(const Pdu& answer, Each each) {
    size_t at = kDeviceIdHeaderBytes;
    for (unsigned i = 0; i < answer.bytes[6]; ++i) {
        each(answer.bytes[at], answer.bytes.data() + at + 2, size_t{answer.bytes[at + 1]});
        at += 2 + size_t{answer.bytes[at + 1]};
    }
}

}  // namespace modbus
