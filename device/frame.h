#pragma once
// Modbus TCP framing: where one frame ends in a byte stream.
#include <cstddef>
#include <cstdint>

namespace device::frame {

constexpr std::size_t headerLength = 7;  // transaction, protocol, length, unit
constexpr std::size_t maxFrameLength = 260;

// How long the frame starting at data is: 0 while its header is incomplete, -1 when the
// header cannot start a Modbus TCP frame (the stream is lost), else the full length.
long frameLength(const uint8_t* data, std::size_t available);

}  // namespace device::frame
