#pragma once
// The six values the window exchanges, and where it asks the link for them: each value's
// name, type, offset in index group 0x4020 and the bytes a Read of it fetches, and the
// network address and port the window connects to. The window, `zorix`, the link's map lines
// and the simulator's page all take them from here.
#include <array>
#include <cstdint>
#include <string_view>

enum class ZoValueType { Bool, Int, Dint, Real, LReal, String };

struct ZoValue {
    ZoValueType type;
    std::string_view name;  // "BOOL": on a command line, in a map line, on the page
    int32_t offset;         // in index group 0x4020
    int32_t length;         // bytes a Read fetches; a STRING's characters and its zero
};

// A STRING holds at most this many characters, and the zero after them.
inline constexpr int32_t ZO_STRING_CHARS = 256;

// Where a STRING ends: the characters before the first zero among the first `count`.
constexpr size_t zoTextLength(const uint8_t* chars, size_t count) {
    size_t n = 0;
    while (n < count && chars[n] != 0) ++n;
    return n;
}

// In the window's order, which is Edit1..Edit6.
inline constexpr std::array<ZoValue, 6> ZO_VALUES{{
    {ZoValueType::Bool, "BOOL", 0, 1},
    {ZoValueType::Int, "INT", 2, 2},
    {ZoValueType::Dint, "DINT", 4, 4},
    {ZoValueType::Real, "REAL", 8, 4},
    {ZoValueType::LReal, "LREAL", 12, 8},
    {ZoValueType::String, "STRING", 100, ZO_STRING_CHARS + 1},
}};

// "BOOL, INT, DINT, REAL, LREAL or STRING", for messages.
inline constexpr std::string_view ZO_VALUE_NAMES = "BOOL, INT, DINT, REAL, LREAL or STRING";

// The value of a type: ZO_VALUES is in the order of ZoValueType.
constexpr const ZoValue& zoValueOf(ZoValueType type) { return ZO_VALUES[size_t(type)]; }
static_assert([] {
    for (size_t i = 0; i < ZO_VALUES.size(); ++i)
        if (size_t(ZO_VALUES[i].type) != i) return false;
    return true;
}());

// The window connects to this port of the all-zero network address.
inline constexpr int32_t ZO_WINDOW_PORT = 801;
inline constexpr std::array<uint8_t, 6> ZO_WINDOW_NET_ID{};

// Where the shipped simulator listens by default, and so the link's route when there is no
// routes file.
inline constexpr std::string_view ZO_SIMULATOR_HOST = "127.0.0.1";
inline constexpr uint16_t ZO_SIMULATOR_PORT = 5020;
