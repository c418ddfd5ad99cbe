#include "modbus/pdu.h"

#include <cstring>

#include "modbus/words.h"

namespace modbus {
namespace {

// Appends fields to a zeroed PDU, with `size` as the write position. It does no bounds check, so
// callers must keep counts within the limits in codes.h. The largest register write, 123 values,
// takes 6 + 246 = 252 of the 253 bytes.
class Builder {
public:
    explicit Builder(uint8_t function) { put8(function); }
    Builder& put8(unsigned v) {
        pdu_.bytes[pdu_.size++] = static_cast<uint8_t>(v);
        return *this;
    }
    Builder& put16(unsigned v) {
        putWord(&pdu_.bytes[pdu_.size], v);
        pdu_.size += 2;
        return *this;
    }
    Builder& putRegisters(const uint16_t* values, int count) {
        for (int i = 0; i < count; ++i) put16(values[i]);
        return *this;
    }
    Pdu done() const { return pdu_; }

private:
    Pdu pdu_;
};

// The request's fields that its confirmation echoes, bytes 1 .. n.
bool echoes(const Pdu& request, const Pdu& answer, size_t n) {
    // Starts at byte 1 because checkAnswer has already compared the function codes. The caller
    // checks the length first, so that no bytes beyond the answer's size are compared.
    return std::memcmp(request.bytes.data() + 1, answer.bytes.data() + 1, n) == 0;
}

AnswerCheck mismatch(const char* what) { return {AnswerCheck::Mismatch, 0, what}; }

// An answer to function 43/14: the MEI type and code echoed, a conformity level and "more
// follows" the protocol defines, objects that fill the answer exactly, in rising order of id,
// of the kind the code asks for, and a next object to go on from only when more follows.
AnswerCheck deviceIdAnswer(const Pdu& request, const Pdu& answer) {
    namespace id = identification;
    const uint8_t* a = answer.bytes.data();
    if (answer.size < kDeviceIdHeaderBytes) return mismatch("length");
    if (a[1] != function::kMeiDeviceIdentification) return mismatch("MEI type");
    const uint8_t code = request.bytes[2];
    if (a[2] != code) return mismatch("read device id code");
    if ((a[3] & 0x7F) < id::kBasic || (a[3] & 0x7F) > id::kExtended)
        return mismatch("conformity level");
    const bool more = a[4] == id::kMoreFollows;
    if (!more && a[4] != 0) return mismatch("more follows");
    if (more && code == id::kIndividual) return mismatch("more follows");
    const unsigned last = code == id::kBasic     ? id::kLastBasic
                          : code == id::kRegular ? id::kLastRegular
                                                 : 0xFF;
    size_t at = kDeviceIdHeaderBytes;
    int previous = -1;
    for (unsigned i = 0; i < a[6]; ++i) {
        if (at + 2 > answer.size || at + 2 + a[at + 1] > answer.size)
            return mismatch("object length");
        const uint8_t object = a[at];
        if (object <= previous || object > last) return mismatch("object id");
        if (code == id::kIndividual && object != request.bytes[3]) return mismatch("object id");
        previous = object;
        at += 2 + size_t{a[at + 1]};
    }
    if (at != answer.size) return mismatch("length");
    if (code == id::kIndividual && a[6] != 1) return mismatch("number of objects");
    // Going on must get further than this answer did; without more, there is nowhere to go.
    if (more ? previous < 0 || a[5] <= previous || a[5] > last : a[5] != 0)
        return mismatch("next object id");
    return {};
}

// An answer of a byte count and `registers` registers.
AnswerCheck registersAnswer(const Pdu& answer, unsigned registers) {
    if (answer.size < 2) return mismatch("length");
    // The count comes from the request, not from the answer: for 10 registers the byte count must
    // be 20 and the PDU 22 bytes long.
    if (answer.bytes[1] != 2 * registers) return mismatch("byte count");
    if (answer.size != 2 + 2 * size_t{registers}) return mismatch("length");
    return {};
}

// An answer of a byte count and `bits` bits, eight a byte.
AnswerCheck bitsAnswer(const Pdu& answer, unsigned bits) {
    // Rounded up to whole bytes: 10 bits need (10 + 7) / 8 = 2.
    const size_t bytes = (bits + 7) / 8;
    if (answer.size < 2) return mismatch("length");
    if (answer.bytes[1] != bytes) return mismatch("byte count");
    if (answer.size != 2 + bytes) return mismatch("length");
    return {};
}

// A confirmation that is the first `n` bytes of the request's data, echoed.
AnswerCheck echoAnswer(const Pdu& request, const Pdu& answer, size_t n, const char* field) {
    // The 1 is the function code, so the confirmation of a single write, with n = 4, is 5 bytes.
    if (answer.size != 1 + n) return mismatch("length");
    if (!echoes(request, answer, n)) return mismatch(field);
    return {};
}

}  // namespace

Pdu readRequest(uint8_t function, int first, int count) {
    return Builder(function).put16(first).put16(count).done();
}

Pdu writeRegisterRequest(int reg, uint16_t value) {
    return Builder(function::kWriteSingleRegister).put16(reg).put16(value).done();
}

Pdu writeRegistersRequest(int first, int count, const uint16_t* values) {
    // The byte count must fit the single byte put8 stores: 123 registers give 246.
    return Builder(function::kWriteMultipleRegisters)
        .put16(first)
        .put16(count)
        .put8(2 * count)
        .putRegisters(values, count)
        .done();
}

Pdu writeCoilRequest(int coil, bool on) {
    return Builder(function::kWriteSingleCoil).put16(coil).put16(on ? kCoilOn : kCoilOff).done();
}

Pdu writeCoilsRequest(int first, int count, const uint8_t* bits) {
    // A last byte that is only partly used is sent as it stands in `bits`, unused bits included.
    const int bytes = (count + 7) / 8;
    Builder b(function::kWriteMultipleCoils);
    b.put16(first).put16(count).put8(bytes);
    for (int i = 0; i < bytes; ++i) b.put8(bits[i]);
    return b.done();
}

Pdu maskWriteRequest(int reg, uint16_t andMask, uint16_t orMask) {
    return Builder(function::kMaskWriteRegister).put16(reg).put16(andMask).put16(orMask).done();
}

Pdu readWriteRequest(int readFirst, int readCount, int writeFirst, int writeCount,
                     const uint16_t* values) {
    // The read range goes before the write range, which puts the read count at byte 3, where a
    // plain read has its count. expectedAnswerSize and checkAnswer rely on this to handle all
    // register reads alike.
    return Builder(function::kReadWriteRegisters)
        .put16(readFirst)
        .put16(readCount)
        .put16(writeFirst)
        .put16(writeCount)
        .put8(2 * writeCount)
        .putRegisters(values, writeCount)
        .done();
}

Pdu reportServerIdRequest() { return Builder(function::kReportServerId).done(); }

Pdu deviceIdRequest(uint8_t code, uint8_t object) {
    return Builder(function::kEncapsulatedInterface)
        .put8(function::kMeiDeviceIdentification)
        .put8(code)
        .put8(object)
        .done();
}

// Works from the request alone. For reads the word at byte 3 is the count: 10 coils give 2 + 2 = 4
// bytes, 10 registers 2 + 20 = 22. Writes are confirmed by a fixed-size echo.
size_t expectedAnswerSize(const Pdu& request) {
    switch (request.function()) {
    case function::kReadCoils:
    case function::kReadDiscreteInputs: return 2 + (size_t{getWord(&request.bytes[3])} + 7) / 8;
    case function::kReadHoldingRegisters:
    case function::kReadInputRegisters:
    case function::kReadWriteRegisters: return 2 + 2 * size_t{getWord(&request.bytes[3])};
    case function::kWriteSingleCoil:
    case function::kWriteSingleRegister:
    case function::kWriteMultipleCoils:
    case function::kWriteMultipleRegisters: return 5;
    case function::kMaskWriteRegister: return 7;
    default: return 0;
    }
}

size_t answerSizeFromStart(const Pdu& request, const uint8_t* pdu, size_t n) {
    if (n < 1) return kMoreBytes;
    if (pdu[0] == (request.function() | function::kExceptionFlag)) return kExceptionPduBytes;
    if (pdu[0] != request.function()) return 0;
    if (request.function() != function::kEncapsulatedInterface)
        return n < 2 ? kMoreBytes : 2 + size_t{pdu[1]};
    // 43/14: seven bytes of header, the last the number of objects; each object an id, a
    // length and as many bytes.
    if (n < 2) return kMoreBytes;
    if (pdu[1] != function::kMeiDeviceIdentification) return 0;
    if (n < kDeviceIdHeaderBytes) return kMoreBytes;
    size_t at = kDeviceIdHeaderBytes;
    for (unsigned i = 0; i < pdu[6]; ++i) {
        if (at + 2 > kMaxPduBytes) return 0;
        if (at + 2 > n) return kMoreBytes;
        at += 2 + size_t{pdu[at + 1]};
    }
    return at > kMaxPduBytes ? 0 : at;
}

AnswerCheck checkAnswer(const Pdu& request, const Pdu& answer) {
    if (answer.size == 0) return mismatch("length");
    const uint8_t asked = request.function();
    if (answer.function() == (asked | function::kExceptionFlag)) {
        // Function code and exception code, nothing else.
        if (answer.size != kExceptionPduBytes) return mismatch("length of the exception answer");
        return {AnswerCheck::Exception, answer.bytes[1], nullptr};
    }
    if (answer.function() != asked) return mismatch("function code");
    switch (asked) {
    case function::kReadCoils:
    case function::kReadDiscreteInputs: return bitsAnswer(answer, getWord(&request.bytes[3]));
    case function::kReadHoldingRegisters:
    case function::kReadInputRegisters:
    case function::kReadWriteRegisters: return registersAnswer(answer, getWord(&request.bytes[3]));
    case function::kWriteSingleCoil:
    case function::kWriteSingleRegister:
        return echoAnswer(request, answer, 4, "echoed address or value");
    case function::kWriteMultipleCoils:
    case function::kWriteMultipleRegisters:
        return echoAnswer(request, answer, 4, "echoed address or count");
    case function::kMaskWriteRegister:
        return echoAnswer(request, answer, 6, "echoed address or masks");
    case function::kReportServerId:
        if (answer.size < 2 || answer.bytes[1] != answer.size - 2) return mismatch("byte count");
        return {};
    case function::kEncapsulatedInterface: return deviceIdAnswer(request, answer);
    default: return mismatch("function code");
    }
}

// `out` needs room for as many registers as the request asked for; checkAnswer has tied the byte
// count to that number.
void answerRegisters(const Pdu& answer, uint16_t* out) {
    const size_t count = answer.bytes[1] / 2;
    for (size_t i = 0; i < count; ++i) out[i] = getWord(&answer.bytes[2 + 2 * i]);
}

}  // namespace modbus
