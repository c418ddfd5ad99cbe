/*
 * Turns slot values, errors and times into the text that is printed, as plain lines, CSV, JSON or
 * hex. displayText gives the escaped form, which assignment, plainLine and csvLine build on;
 * jsonValue gives the JSON form, which jsonLine collects. No state is kept between calls.
 * csvHeader and csvLine have to agree on the columns: time, one for each slot, error.
 */
#include "cli/output.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/codepage.h"
#include "runtime/convert.h"
#include "runtime/errors.h"
#include "runtime/ustring.h"

namespace cli {
namespace {

// The copy by memcpy avoids a misaligned read through a cast pointer. `bytes` must hold at least
// sizeof(T) bytes, as the length is not checked here.
template <class T>
T load(const std::vector<uint8_t>& bytes) {
    T value{};
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// The shortest text that reads back to the same bits, whatever the locale.
template <class F>
std::string shortest(F value) {
    // JSON has no number for these, so the quotes are part of the returned text.
    if (std::isnan(value)) return "\"NAN\"";
    if (std::isinf(value)) return value > 0 ? "\"INF\"" : "\"-INF\"";
    // The shortest form of a double needs 24 characters at most, so to_chars cannot run out of
    // room.
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    return std::string(buf, end);
}

// Quotes a field only when it has to, doubling the quotes inside: a"b becomes "a""b".
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string displayText(const Value& value) {
    const std::string text =
        rtl::toUtf8(exchange::slotText(*value.slot, value.bytes.data(), kPoint));
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        // C1 controls (U+0080..U+009F, 0xC2 0x80..0x9F in UTF-8) would reach the terminal raw.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (u == 0xC2 && next >= 0x80 && next <= 0x9F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", next);
            out += buf;
            ++i;
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        // Doubled so that a backslash followed by n in the value stays distinct from an escaped
        // newline.
        case '\\': out += "\\\\"; break;
        default:
            // Compared unsigned, so bytes from 0x80 up fall through and multi-byte characters are
            // copied whole.
            if (u < 0x20 || u == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", u);
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out;
}

// Expects a text that was already refused. It converts again only to tell a number that is out of
// range from a text that is no number.
std::string refusal(const exchange::Slot& slot, const std::string& text) {
    const rtl::UString u = rtl::fromUtf8(text);
    const auto converts = [](auto convert) {
        try {
            convert();
            return true;
        } catch (const rtl::Exception&) {
            return false;
        }
    };
    const std::string said = std::string(slot.name) + ": '" + text + "' ";
    switch (slot.type) {
    case ZoValueType::Bool: return said + "is not True, False or a number";
    case ZoValueType::Int:
        if (converts([&] { rtl::strToInt(u); }))
            return said + "is out of range -32768..32767 (and $8000..$FFFF as a 16-bit pattern)";
        return said + "is not an integer (decimal, or hex after $ or 0x)";
    case ZoValueType::Dint:
        return said +
               "is not an integer in -2147483648..2147483647 (decimal, or up to 8 hex "
               "digits after $ or 0x)";
    case ZoValueType::Real:
    case ZoValueType::LReal:
        if (converts([&] { rtl::strToFloat(u, kPoint); }))
            return said + "is beyond the range of " + std::string(slot.name);
        return said + "is not a number (with a point: 3.25, -1e-5)";
    // Counted after the ANSI conversion, where the length can differ from that of the UTF-8
    // argument.
    case ZoValueType::String:
        return std::string(slot.name) + ": " + std::to_string(rtl::toAnsi(u).length()) +
               " characters after conversion, at most " + std::to_string(ZO_STRING_CHARS) + " fit";
    }
    return said + "is refused";
}

std::string assignment(const Value& value) {
    return std::string(value.slot->name) + "=" + displayText(value);
}

std::string jsonValue(const Value& value) {
    switch (value.slot->type) {
    case ZoValueType::Bool: return value.bytes[0] ? "true" : "false";
    case ZoValueType::Int: return std::to_string(load<int16_t>(value.bytes));
    case ZoValueType::Dint: return std::to_string(load<int32_t>(value.bytes));
    case ZoValueType::Real: return shortest(load<float>(value.bytes));
    case ZoValueType::LReal: return shortest(load<double>(value.bytes));
    case ZoValueType::String:
        // Takes the raw text, not displayText: dump() does JSON's own escaping, and both together
        // would double the backslashes.
        return nlohmann::json(
                   rtl::toUtf8(exchange::slotText(*value.slot, value.bytes.data(), kPoint)))
            .dump();
    }
    return "null";
}

std::string isoTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // 1500 ms splits into second 1 and remainder 500, giving 1970-01-01T00:00:01.500Z.
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return buf;
}

std::string jsonLine(const std::vector<Value>& values, const std::string* time,
                     const std::string& error) {
    std::string out = "{";
    auto field = [&out](std::string_view key, const std::string& json) {
        // More than the opening brace means a field is already there. Keys are written unescaped,
        // so slot names must need no escaping.
        if (out.size() > 1) out += ',';
        out += '"';
        out += key;
        out += "\":";
        out += json;
    };
    if (time) field("time", nlohmann::json(*time).dump());
    for (const Value& v : values) field(v.slot->name, jsonValue(v));
    if (!error.empty()) field("error", nlohmann::json(error).dump());
    return out + "}";
}

std::string csvHeader(const std::vector<const exchange::Slot*>& slots) {
    std::string out = "time";
    for (const exchange::Slot* s : slots) out += "," + std::string(s->name);
    return out + ",error";
}

std::string csvLine(const std::string& time, const std::vector<Value>& values,
                    const std::string& error, size_t slotCount) {
    std::string out = time;
    // With slotCount 2 this gives "TIME,,,ERROR": both slot columns stay empty, and values read
    // before the failure are dropped.
    if (!error.empty()) return out + std::string(slotCount, ',') + "," + csvField(error);
    for (const Value& v : values) out += "," + csvField(displayText(v));
    // The last comma opens the empty error column.
    return out + ",";
}

std::string plainLine(const std::string& time, const std::vector<Value>& values,
                      const std::string& error) {
    if (!error.empty()) return time + " error: " + error;
    std::string out = time;
    for (const Value& v : values) out += " " + assignment(v);
    return out;
}

std::string hexDump(int32_t offset, const std::vector<uint8_t>& bytes) {
    std::string out;
    char buf[16];
    for (size_t line = 0; line < bytes.size(); line += 16) {
        std::snprintf(buf, sizeof buf, "%08zx ", static_cast<size_t>(offset) + line);
        out += buf;
        std::string ascii;
        for (size_t i = line; i < line + 16; ++i) {
            if (i < bytes.size()) {
                std::snprintf(buf, sizeof buf, " %02x", bytes[i]);
                out += buf;
                ascii += bytes[i] >= 0x20 && bytes[i] < 0x7F ? char(bytes[i]) : '.';
            } else {
                // As wide as " xx", so the text column of a short last line stays aligned: 5 bytes
                // leave 11 gaps, 33 spaces.
                out += "   ";
            }
        }
        out += "  " + ascii + "\n";
    }
    return out;
}

}  // namespace cli
