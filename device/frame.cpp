/*
 * Sizes a Modbus TCP frame from its header alone.
 */
#include "frame.h"

namespace device::frame {

long frameLength(const uint8_t* data, std::size_t available) {
    if (available < headerLength) return 0;
    unsigned protocol = (data[2] << 8) | data[3];
    unsigned length = (data[4] << 8) | data[5];  // unit identifier and PDU
    // Length 254 gives the longest frame, 260 bytes; 255 is refused.
    if (protocol != 0 || length < 2 || length + 6 > maxFrameLength) return -1;
    return static_cast<long>(length + 6);
}

}  // namespace device::frame
