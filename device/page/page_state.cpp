/*
 * Builds the JSON text that the page reads. Values are put together as nlohmann ordered_json, and
 * both public functions finish in dump(), so their output gets the same UTF-8 repair and the same
 * markup escaping. Nothing is kept between calls.
 */
#include "device/page/page_state.h"

#include <nlohmann/json.hpp>

#include "exchange/slots.h"

namespace device {

namespace {

// JSON text with the characters that could end a script or markup context (<, >, &) escaped
// too; in JSON's output they stand only inside strings, where \uXXXX means the same.
std::string dump(const nlohmann::ordered_json& value) {
    // With the library's default handler, dump would throw on text that is not UTF-8.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string jsonString(std::string_view utf8) { return dump(std::string(utf8)); }

std::string pageStateJson(uint64_t version, std::size_t size, int pages,
                          const std::vector<uint8_t>& memory) {
    nlohmann::ordered_json slots = nlohmann::ordered_json::array();
    for (const exchange::Slot& slot : exchange::kSlots) {
        // A slot may end exactly at the last byte held: with 512 bytes, offset 500 and length 12
        // give end 512, which still has text.
        const std::size_t end = std::size_t(slot.offset) + std::size_t(slot.length);
        // Stays null unless the whole slot is held, so slotText is not handed a slot that runs
        // past the vector.
        nlohmann::ordered_json text = nullptr;
        if (end <= memory.size())
            text = rtl::toUtf8(exchange::slotText(slot, memory.data() + slot.offset));
        // A braced list of pairs that each begin with a string becomes a JSON object; ordered_json
        // keeps the keys in the order written.
        slots.push_back({{"name", slot.name},
                         {"label", rtl::toUtf8(slot.label)},
                         {"offset", slot.offset},
                         {"length", slot.length},
                         {"text", std::move(text)}});
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string bytes;
    // Two digits for each byte, high half first: 0x3F becomes "3f".
    for (uint8_t b : memory) {
        bytes += kDigits[b >> 4];
        bytes += kDigits[b & 0xF];
    }
    return dump({{"version", version},
                 {"size", size},
                 {"pages", pages},
                 {"slots", std::move(slots)},
                 {"bytes", std::move(bytes)}});
}

}  // namespace device
