#pragma once
// Modbus TCP framing: the seven-byte header (transaction id, protocol id 0, length, unit id)
// before each PDU, and where one frame ends in a byte stream.
#include <cstddef>
#include <cstdint>

#include "modbus/codes.h"

namespace modbus::tcp {

inline constexpr size_t kHeaderBytes = 7;
// The length field counts the unit id and the PDU.
inline constexpr size_t kMaxLengthField = 1 + kMaxPduBytes;
inline constexpr size_t kMaxFrameBytes = 6 + kMaxLengthField;

struct Header {
    uint16_t transaction = 0;
    uint16_t protocol = 0;
    uint16_t length = 0;  // of the unit id and the PDU
    uint8_t unit = 0;
};

Header readHeader(const uint8_t* frame);
// Writes the header of a frame whose PDU has `pduBytes` bytes.
void writeHeader(uint8_t* frame, uint16_t transaction, uint8_t unit, size_t pduBytes);

// How long the frame starting at `data` is: 0 while its header is incomplete, -1 when the
// header cannot start a Modbus TCP frame (the stream is lost), else the full length.
long frameLength(const uint8_t* data, size_t available);

}  // namespace modbus::tcp
