#pragma once
// Modbus RTU framing, once for every RTU side: the link's serial line, rtu-tcp: and the
// simulator. A frame is the unit id, the PDU and a CRC-16 sent low byte first. Its size follows
// from its first bytes wherever the function code tells it; only a frame whose size nothing
// tells is ended by silence. USB adapters deliver a frame in bursts some milliseconds apart,
// so silence never ends a frame whose size is known and not yet reached.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "modbus/pdu.h"

namespace modbus::rtu {

inline constexpr size_t kMaxFrameBytes = 256;
inline constexpr size_t kOverheadBytes = 3;  // unit id and CRC
inline constexpr size_t kMinFrameBytes = 4;  // unit id, function code, CRC

// What a frame's first bytes tell of its size, besides a size.
inline constexpr size_t kNeedMore = 0;              // more bytes are needed to tell
inline constexpr size_t kBySilence = SIZE_MAX;      // the function does not tell it
inline constexpr size_t kNotAFrame = SIZE_MAX - 1;  // they cannot begin such a frame

uint16_t crc16(const uint8_t* data, size_t size);
// Whether the last two of `size` bytes are the CRC of those before them (false below 4 bytes).
bool crcOk(const uint8_t* frame, size_t size);

// Writes unit, PDU and CRC to `out` (room for kMaxFrameBytes); returns the frame's size.
size_t encode(uint8_t unit, const Pdu& pdu, uint8_t* out);
// The PDU of a whole frame (between unit id and CRC).
Pdu pduOf(const uint8_t* frame, size_t size);

// The size of the request frame that begins with `n` bytes at `frame`, kNeedMore or
// kBySilence (a function whose requests have no size of their own, or one unknown here).
size_t requestSize(const uint8_t* frame, size_t n);
// The size of the frame of an answer to `request` that begins with `n` bytes at `frame`, its
// unit id not looked at: kNeedMore, or kNotAFrame when its function code is neither the
// request's nor that of its exception. A register read's answer whose byte count is short of
// the request's ends where its byte count says.
size_t answerSize(const Pdu& request, const uint8_t* frame, size_t n);

// How long before the end of a silence its waiter stops sleeping and watches the clock: a
// thread woken from sleep can come late enough to stretch every silence on the line.
inline constexpr auto kWakeEarly = std::chrono::microseconds(150);

// One character on a line at `baud` with `bitsPerCharacter` bits (start, data, parity, stop).
std::chrono::nanoseconds characterTime(int baud, int bitsPerCharacter);
// The silence before every frame: 3.5 character times, fixed at 1.75 ms above 19200 baud.
std::chrono::nanoseconds frameGap(int baud, int bitsPerCharacter);

}  // namespace modbus::rtu
