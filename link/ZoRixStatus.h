#pragma once
// Link status values. Every link operation returns a 32-bit signed status: 0 is success,
// negative values are failures. Callers that only need success or failure test `< 0`.
#include <cstdint>

using ZoStatus = int32_t;

inline constexpr ZoStatus ZO_OK = 0;
// Not connected, or the connection was lost and could not be restored within the call.
inline constexpr ZoStatus ZO_E_NOT_CONNECTED = -1;
// The device did not answer within the route's timeout.
inline constexpr ZoStatus ZO_E_TIMEOUT = -2;
// A null pointer, a negative length, or an offset and length beyond the Modbus address space
// (131072 bytes); nothing was sent.
inline constexpr ZoStatus ZO_E_BAD_ARGUMENT = -3;
// An index group other than ZO_INDEX_GROUP_MEMORY; nothing was sent.
inline constexpr ZoStatus ZO_E_UNSUPPORTED_GROUP = -4;
// No route for the network address and port.
inline constexpr ZoStatus ZO_E_UNKNOWN_ROUTE = -5;
// The routes file has a line that does not parse (a diagnostic names file and line).
inline constexpr ZoStatus ZO_E_ROUTES_FILE = -6;
// The route's endpoint could not be reached (refused, unresolvable, or no answer in time).
inline constexpr ZoStatus ZO_E_UNREACHABLE = -7;
// The device's answer was malformed or did not match the request.
inline constexpr ZoStatus ZO_E_PROTOCOL = -8;
// Out of memory.
inline constexpr ZoStatus ZO_E_OUT_OF_MEMORY = -9;
// The operation is not available on this link (for example a device that refuses it).
inline constexpr ZoStatus ZO_E_NOT_SUPPORTED = -10;
// The caller's buffer is smaller than the answer; nothing was copied and the count holds the
// size needed.
inline constexpr ZoStatus ZO_E_BUFFER_TOO_SMALL = -11;

// A Modbus exception from the device: ZO_E_DEVICE_EXCEPTION_BASE - code, for every code 0..255
// an answer can carry (2 is "illegal data address": an offset beyond the device's memory).
inline constexpr ZoStatus ZO_E_DEVICE_EXCEPTION_BASE = -0x1000;

constexpr ZoStatus zoDeviceException(int code) { return ZO_E_DEVICE_EXCEPTION_BASE - code; }
constexpr bool zoIsDeviceException(ZoStatus s) {
    return s <= ZO_E_DEVICE_EXCEPTION_BASE && s >= ZO_E_DEVICE_EXCEPTION_BASE - 255;
}
// The exception code of a device exception status, -1 for any other status.
constexpr int zoExceptionCode(ZoStatus s) {
    return zoIsDeviceException(s) ? ZO_E_DEVICE_EXCEPTION_BASE - s : -1;
}

// The one index group: the device's memory image over its holding registers. Byte offset o
// is byte (o mod 2) of holding register (o div 2), byte 0 being the register's low byte.
inline constexpr int32_t ZO_INDEX_GROUP_MEMORY = 0x4020;
// The largest memory a Modbus device can expose: 65536 registers of two bytes.
inline constexpr int32_t ZO_MEMORY_LIMIT = 131072;

// The longest timeout of a link's calls, in milliseconds (SetTimeout, a route's timeout=).
inline constexpr int32_t ZO_MAX_TIMEOUT_MS = 60000;

// Device states reported by IZoRixSync::ReadState.
inline constexpr int32_t ZO_STATE_STOPPED = 0;
inline constexpr int32_t ZO_STATE_RUNNING = 1;
