/*
 * Converts slot values between the text a user sees and the bytes the link carries. A slot found
 * by name or taken from the table selects, through its type, the matching conversion in each
 * direction. Numbers are copied in the host's byte order, while strings pass through a shared
 * length check before they become bytes. A text that cannot be converted leaves by exception, so
 * no partial value is returned.
 */
#include "exchange/slots.h"

#include <cstring>

#include "runtime/codepage.h"
#include "runtime/convert.h"
#include "runtime/errors.h"

namespace exchange {
namespace {

// Copies instead of casting the pointer, because `bytes` may not be aligned for T.
template <class T>
T load(const uint8_t* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

template <class T>
std::vector<uint8_t> store(T value) {
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// The characters up to the first zero among the first `count` (at most ZO_STRING_CHARS).
rtl::UString stringText(const char* chars, size_t count) {
    // The field shows the characters up to the first zero; the rest of the slot is not text.
    if (count > size_t(ZO_STRING_CHARS)) count = size_t(ZO_STRING_CHARS);
    return rtl::fromAnsi(chars, zoTextLength(reinterpret_cast<const uint8_t*>(chars), count));
}

}  // namespace

const Slot* findSlot(std::string_view name) {
    for (const Slot& slot : kSlots) {
        if (slot.name.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) {
            // Only the caller's letters are folded, and only ASCII ones: "dint" matches a table
            // name "DINT", but a lower-case table name would never match.
            char c = name[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            same = c == slot.name[i];
        }
        if (same) return &slot;
    }
    return nullptr;
}

rtl::AnsiString stringFromText(const rtl::UString& text) {
    // A longer text would run past the slot into the device's neighbouring memory.
    rtl::AnsiString bytes = rtl::toAnsi(text);
    // Measured after conversion, since the slot's limit counts bytes in the ANSI code page, not
    // UTF-16 units.
    if (bytes.length() > size_t(ZO_STRING_CHARS)) {
        throw rtl::EConvertError(u"The STRING text is " + rtl::intToStr(int64_t(bytes.length())) +
                                 u" characters long after conversion; the STRING slot holds at "
                                 u"most " +
                                 rtl::intToStr(int64_t(ZO_STRING_CHARS)) + u" characters");
    }
    // An empty text becomes one zero character, so callers that send length() + 1 bytes write two
    // zeros.
    if (bytes.empty()) return rtl::AnsiString(std::string_view("\0", 1));
    return bytes;
}

rtl::UString slotText(const Slot& slot, const uint8_t* bytes, const rtl::FormatSettings& fs) {
    switch (slot.type) {
    // Any nonzero byte reads as true, not just the 0xFF that slotBytes produces.
    case ZoValueType::Bool: return rtl::boolToStr(bytes[0] != 0);
    case ZoValueType::Int: return rtl::intToStr(load<int16_t>(bytes));
    case ZoValueType::Dint: return rtl::intToStr(load<int32_t>(bytes));
    case ZoValueType::Real: return rtl::floatToStr(rtl::widenForDisplay(load<float>(bytes)), fs);
    case ZoValueType::LReal: return rtl::floatToStr(rtl::widenForDisplay(load<double>(bytes)), fs);
    case ZoValueType::String:
        // No length comes with `bytes`, so a buffer shorter than ZO_STRING_CHARS must contain a
        // zero.
        return stringText(reinterpret_cast<const char*>(bytes), size_t(ZO_STRING_CHARS));
    }
    return {};
}

std::vector<uint8_t> slotBytes(const Slot& slot, const rtl::UString& text,
                               const rtl::FormatSettings& fs) {
    switch (slot.type) {
    case ZoValueType::Bool: return {uint8_t(rtl::strToBool(text, fs) ? 0xFF : 0x00)};
    case ZoValueType::Int: return store(rtl::strToSmallint(text));
    case ZoValueType::Dint: return store(rtl::strToInt(text));
    case ZoValueType::Real: return store(rtl::toSingle(rtl::strToFloat(text, fs)));
    case ZoValueType::LReal: return store(rtl::toDouble(rtl::strToFloat(text, fs)));
    case ZoValueType::String: {
        rtl::AnsiString chars = stringFromText(text);
        const auto* p = reinterpret_cast<const uint8_t*>(chars.data());
        // The extra byte is the zero after the characters: "AB" gives 41 42 00.
        return std::vector<uint8_t>(p, p + chars.length() + 1);
    }
    }
    return {};
}

}  // namespace exchange
