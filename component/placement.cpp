#include "component/placement.h"

#include <algorithm>
#include <cstring>

#include "modbus/byte_image.h"

namespace component {
namespace {

Reach refusal(ZoStatus status, std::string why) {
    Reach r;
    r.refused = status;
    r.why = std::move(why);
    return r;
}

// A number of `size` bytes in holding registers from `reg`, as a map line would have it.
MapLine numberAt(int reg, int32_t size) {
    MapLine m;
    m.type = size == 2 ? ZoValueType::Int : size == 4 ? ZoValueType::Dint : ZoValueType::LReal;
    m.table = Table::Holding;
    m.address = reg;
    return m;
}

// The memory as bytes: byte o is the low (o even) or high byte of holding register o / 2.
class ImagePlacement final : public Placement {
public:
    Reach read(int32_t offset, int32_t length) const override { return covering(offset, length); }

    void fromDevice(const Reach& r, const uint16_t* regs, int, uint8_t* out) const override {
        modbus::registersToBytes(regs, r.first, r.offset, r.length, out);
    }

    Reach write(int32_t offset, int32_t length, const uint8_t* data,
                std::vector<uint16_t>& regs) const override {
        Reach r = covering(offset, length);
        regs.assign(static_cast<size_t>(r.count), 0);
        if (length == 0) return r;
        // The other byte of a register at a ragged edge stays as the device has it.
        if (offset % 2) r.keepFirst = 0x00FF;
        if ((offset + length) % 2) r.keepLast = 0xFF00;
        modbus::bytesIntoRegisters(data, r.first, offset, length, regs.data());
        return r;
    }

    Reach number(int32_t offset, int32_t size) const override {
        if (offset % 2) return refusal(ZO_E_NOT_SUPPORTED, "an odd offset starts no register");
        Reach r = covering(offset, size);
        r.line = numberAt(r.first, size);
        return r;
    }

    std::string describe(int32_t offset, int32_t size, bool readonly) const override {
        const modbus::RegisterRange r = modbus::coveringRegisters(offset, size);
        const std::string registers =
            "holding:" + std::to_string(r.first) +
            (r.count > 1 ? ".." + std::to_string(r.first + r.count - 1) : "");
        std::string changes =
            size == 1 ? std::string("byte ") + (offset % 2 ? "1" : "0") + " of " + registers
                      : registers;
        if (readonly) changes = "nothing: it is refused (readonly)";
        return registers + " (no map: the memory image, low byte first); a Write changes " +
               changes;
    }

    bool takesRegisters() const override { return true; }

private:
    static Reach covering(int32_t offset, int32_t length) {
        Reach r;
        r.offset = offset;
        r.length = length;
        if (length == 0) return r;
        const modbus::RegisterRange range = modbus::coveringRegisters(offset, length);
        r.table = Table::Holding;
        r.first = range.first;
        r.count = range.count;
        return r;
    }
};

// Typed values in the places their map lines name; nothing else is reached.
class MapPlacement final : public Placement {
public:
    explicit MapPlacement(std::vector<MapLine> map) : map_(std::move(map)) {}

    Reach read(int32_t offset, int32_t length) const override {
        Reach r = reach(offset, length);
        if (r.refused < 0) return r;
        const MapLine& m = r.line;
        if (m.type == ZoValueType::Bool && m.registers() == 0) r.count = 1;
        r.text = m.type == ZoValueType::String;
        return r;
    }

    void fromDevice(const Reach& r, const uint16_t* regs, int have, uint8_t* out) const override {
        const MapLine& m = r.line;
        std::memset(out, 0, static_cast<size_t>(r.length));
        if (m.table == Table::None) return;
        if (m.type == ZoValueType::Bool) {
            const bool on = m.bit >= 0 ? (regs[0] >> m.bit) & 1 : regs[0] != 0;
            out[0] = on ? 0xFF : 0x00;
        } else if (m.type != ZoValueType::String) {
            numberFromRegisters(m, regs, out);
        } else {
            std::vector<uint8_t> text(static_cast<size_t>(2 * have));
            textFromRegisters(m, regs, have, text.data());
            const size_t count =
                std::min(zoTextLength(text.data(), text.size()), static_cast<size_t>(r.length));
            std::copy_n(text.begin(), count, out);
        }
    }

    Reach write(int32_t offset, int32_t length, const uint8_t* data,
                std::vector<uint16_t>& regs) const override {
        Reach r = reach(offset, length);
        if (r.refused < 0) return r;
        const MapLine& m = r.line;
        if (m.skipWrite || m.table == Table::None) {
            r.table = Table::None;
            r.count = 0;
            return r;
        }
        if (!m.writable())
            return refusal(ZO_E_NOT_SUPPORTED,
                           mapLineName(m) +
                               " cannot be written (skip-write lets a Write of it succeed "
                               "and send nothing)");
        regs.assign(static_cast<size_t>(std::max(m.registers(), 1)), 0);
        if (m.type == ZoValueType::Bool) {
            const bool on = data[0] != 0;
            r.count = 1;
            if (m.bit < 0) {
                regs[0] = on ? 1 : 0;
                return r;
            }
            const auto bit = static_cast<uint16_t>(1u << m.bit);
            r.keepFirst = static_cast<uint16_t>(~bit);
            regs[0] = on ? bit : 0;
            return r;
        }
        if (m.type != ZoValueType::String) {
            numberToRegisters(m, data, regs.data());
            return r;
        }
        const auto textLength = static_cast<int>(zoTextLength(data, static_cast<size_t>(length)));
        if (textLength > m.size)
            return refusal(ZO_E_BAD_ARGUMENT, "a text of " + std::to_string(textLength) +
                                                  " bytes is longer than size=" +
                                                  std::to_string(m.size) + " of " + mapLineName(m));
        // The text and zeros to the end of its register: at least one zero unless it fills
        // size.
        std::vector<uint8_t> text(static_cast<size_t>(m.size), 0);
        std::copy_n(data, textLength, text.begin());
        textToRegisters(m, text.data(), regs.data());
        r.count = std::min(m.size, (textLength + 2) & ~1) / 2;
        return r;
    }

    Reach number(int32_t offset, int32_t size) const override {
        const auto found = std::find_if(map_.begin(), map_.end(), [&](const MapLine& l) {
            return l.offset == offset && l.callerBytes() == size && l.type != ZoValueType::Bool &&
                   l.type != ZoValueType::String && l.table != Table::None;
        });
        if (found == map_.end()) return refusal(ZO_E_NOT_SUPPORTED, "no number on the map there");
        return placed(*found, offset, size);
    }

    std::string describe(int32_t offset, int32_t, bool readonly) const override {
        const MapLine* m = lineAt(offset);
        if (!m) return "not on the map: a Read and a Write of it are refused";
        const std::string place = placeText(*m);
        std::string changes;
        if (readonly)
            changes = "nothing: it is refused (readonly)";
        else if (m->skipWrite || m->table == Table::None)
            changes = "nothing (" + std::string(m->skipWrite ? "skip-write" : "none") + ")";
        else if (!m->writable())
            changes = "nothing: it is refused (an input)";
        else
            changes = place.substr(0, place.find(" order="));
        return mapLineName(*m) + ": " + place + "; a Write changes " + changes;
    }

    bool takesRegisters() const override { return false; }

private:
    const MapLine* lineAt(int32_t offset) const {
        for (const MapLine& m : map_)
            if (m.offset == offset) return &m;
        return nullptr;
    }

    static Reach placed(const MapLine& m, int32_t offset, int32_t length) {
        Reach r;
        r.table = m.table;
        r.first = m.address;
        r.count = m.registers();
        r.line = m;
        r.offset = offset;
        r.length = length;
        return r;
    }

    // The one line a call of `length` bytes at `offset` names: a whole value at its offset.
    Reach reach(int32_t offset, int32_t length) const {
        const MapLine* m = lineAt(offset);
        if (!m)
            return refusal(ZO_E_BAD_ARGUMENT,
                           "offset " + std::to_string(offset) + " is not on the route's map");
        const bool fits = m->type == ZoValueType::String ? length >= 1 && length <= m->callerBytes()
                                                         : length == m->callerBytes();
        if (!fits)
            return refusal(ZO_E_BAD_ARGUMENT, std::to_string(length) + " bytes at offset " +
                                                  std::to_string(offset) + ", but " +
                                                  mapLineName(*m) + " has " +
                                                  std::to_string(m->callerBytes()));
        return placed(*m, offset, length);
    }

    std::vector<MapLine> map_;
};

}  // namespace

std::unique_ptr<Placement> makePlacement(const std::vector<MapLine>& map) {
    if (map.empty()) return std::make_unique<ImagePlacement>();
    return std::make_unique<MapPlacement>(map);
}

}  // namespace component
