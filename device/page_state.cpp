/*
 * Writes the page's state as JSON by appending to a string, with no JSON library. pageStateJson
 * lays out the punctuation itself and passes slot names, labels and texts through jsonString,
 * which adds the quotes and escapes. Numbers and hex digits need no escaping and go in directly.
 */
#include "page_state.h"

#include <cstdio>

#include "exchange/slots.h"

namespace device {

std::string jsonString(std::string_view utf8) {
    std::string out = "\"";
    char buf[8];
    // Unsigned matters here: as signed chars, the bytes of multibyte UTF-8 would be negative, pass
    // the c < 0x20 test and be escaped.
    for (unsigned char c : utf8) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        default:
            if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string pageStateJson(uint64_t version, std::size_t size, int pages,
                          const std::vector<uint8_t>& memory) {
    std::string out = "{\"version\":" + std::to_string(version) +
                      ",\"size\":" + std::to_string(size) + ",\"pages\":" + std::to_string(pages) +
                      ",\"slots\":[";
    bool first = true;
    for (const exchange::Slot& slot : exchange::kSlots) {
        // The comma goes before each slot but the first, as JSON allows none after the last.
        if (!first) out += ',';
        first = false;
        out += "{\"name\":" + jsonString(slot.name) +
               ",\"label\":" + jsonString(rtl::toUtf8(slot.label)) +
               ",\"offset\":" + std::to_string(slot.offset) +
               ",\"length\":" + std::to_string(slot.length) + ",\"text\":";
        const std::size_t end = std::size_t(slot.offset + slot.length);
        // A slot that is only partly held gets null, so slotText is not pointed past the end of
        // the vector.
        if (end <= memory.size())
            out += jsonString(rtl::toUtf8(exchange::slotText(slot, memory.data() + slot.offset)));
        else
            out += "null";
        out += '}';
    }
    out += "],\"bytes\":\"";
    static constexpr char digits[] = "0123456789abcdef";
    for (uint8_t b : memory) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out + "\"}";
}

}  // namespace device
