#include "modbus/rtu_frame.h"

#include <algorithm>

namespace modbus::rtu {
namespace {

// Above this rate the silence is a fixed time rather than 3.5 characters.
constexpr int kFixedGapAboveBaud = 19200;
constexpr auto kFixedGap = std::chrono::microseconds(1750);

// The frame size `base` plus the byte count at `countAt`, once that byte is there.
size_t withByteCount(const uint8_t* frame, size_t n, size_t countAt, size_t base) {
    // The byte at index `countAt` exists only once n is at least countAt + 1.
    if (n <= countAt) return kNeedMore;
    return base + frame[countAt];
}

}  // namespace

// The bitwise, reflected form of the Modbus CRC: it starts at 0xFFFF, shifts right and applies
// 0xA001 whenever a 1 falls out.
uint16_t crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

bool crcOk(const uint8_t* frame, size_t size) {
    if (size < kMinFrameBytes) return false;
    const uint16_t crc = crc16(frame, size - 2);
    return frame[size - 2] == (crc & 0xFF) && frame[size - 1] == (crc >> 8);
}

size_t encode(uint8_t unit, const Pdu& pdu, uint8_t* out) {
    out[0] = unit;
    std::copy(pdu.bytes.begin(), pdu.bytes.begin() + pdu.size, out + 1);
    const size_t size = 1 + pdu.size;
    const uint16_t crc = crc16(out, size);
    out[size] = static_cast<uint8_t>(crc & 0xFF);
    out[size + 1] = static_cast<uint8_t>(crc >> 8);
    return size + 2;
}

// `size` must be at least kOverheadBytes, or the subtraction wraps around. The CRC is not checked
// here.
Pdu pduOf(const uint8_t* frame, size_t size) {
    Pdu pdu;
    pdu.size = size - kOverheadBytes;
    std::copy(frame + 1, frame + 1 + pdu.size, pdu.bytes.begin());
    return pdu;
}

size_t requestSize(const uint8_t* frame, size_t n) {
    if (n < 2) return kNeedMore;
    const uint8_t function = frame[1];
    if (function & function::kExceptionFlag) return 5;  // an exception answer's shape
    switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 8: return 8;  // address or sub-function, and one word
    case 7:
    case 11:
    case 12:
    case 17: return 4;  // the function code alone
    case 15:
    // 9 is everything but the values: unit, function, address, count, byte count and CRC. Two
    // registers make 9 + 4 = 13 bytes.
    case 16: return withByteCount(frame, n, 6, 9);
    case 20:
    case 21: return withByteCount(frame, n, 2, 5);
    case 22: return 10;
    case 23: return withByteCount(frame, n, 10, 13);
    case 24: return 6;
    case 43:  // MEI 14, read device identification: code and object id
        if (n < 3) return kNeedMore;
        return frame[2] == 14 ? 7 : kBySilence;
    default: return kBySilence;
    }
}

size_t answerSize(const Pdu& request, const uint8_t* frame, size_t n) {
    if (n < 2) return kNeedMore;
    const uint8_t function = frame[1];
    if (function == (request.function() | function::kExceptionFlag))
        return kOverheadBytes + kExceptionPduBytes;
    if (function != request.function()) return kNotAFrame;
    if (size_t pdu = expectedAnswerSize(request); pdu > 0) {
        // Fewer registers than were asked for end the frame sooner: a device's way of
        // refusing the rest, which the caller must hear of rather than wait out.
        if (isRegisterRead(request) && n >= 3) pdu = std::min(pdu, 2 + size_t{frame[2]});
        return kOverheadBytes + pdu;
    }
    const size_t pdu = answerSizeFromStart(request, frame + 1, n - 1);
    if (pdu == kMoreBytes) return kNeedMore;
    return pdu > 0 ? kOverheadBytes + pdu : kNotAFrame;
}

std::chrono::nanoseconds characterTime(int baud, int bitsPerCharacter) {
    // Treating a rate below 1 as 1 avoids a division by zero.
    return std::chrono::nanoseconds(1'000'000'000LL * bitsPerCharacter / std::max(baud, 1));
}

std::chrono::nanoseconds frameGap(int baud, int bitsPerCharacter) {
    if (baud > kFixedGapAboveBaud) return kFixedGap;
    // 7 / 2 is 3.5 in integer arithmetic, multiplied first to keep the half. At 9600 baud and 11
    // bits a character takes about 1.146 ms and the gap is about 4.01 ms.
    return characterTime(baud, bitsPerCharacter) * 7 / 2;
}

}  // namespace modbus::rtu
