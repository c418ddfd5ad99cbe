/*
 * Packs and unpacks the header before each PDU and finds where a frame ends in buffered bytes.
 */
#include "modbus/tcp_frame.h"

#include "modbus/words.h"

namespace modbus::tcp {

Header readHeader(const uint8_t* frame) {
    return {getWord(frame), getWord(frame + 2), getWord(frame + 4), frame[6]};
}

void writeHeader(uint8_t* frame, uint16_t transaction, uint8_t unit, size_t pduBytes) {
    putWord(frame, transaction);
    putWord(frame + 2, 0);
    putWord(frame + 4, static_cast<unsigned>(1 + pduBytes));
    frame[6] = unit;
}

long frameLength(const uint8_t* data, size_t available) {
    if (available < kHeaderBytes) return 0;
    const Header h = readHeader(data);
    // The length field leaves out the first six bytes: length 6 means a 12-byte frame, and 2 is
    // the least.
    if (h.protocol != 0 || h.length < 2 || h.length + 6u > kMaxFrameBytes) return -1;
    return static_cast<long>(h.length + 6);
}

}  // namespace modbus::tcp
