/*
 * Works out which registers or bits an offset and length reach, and carries bytes between the
 * caller's layout and the device's. read makes a Reach from the image when the map is empty, or
 * else from one map line; write builds on it, filling the registers and the masks of bits to keep.
 * One mapping, callerByte, serves both directions, so both must change together. The constructor
 * sorts the places once, and gathering relies on that order. A refusal travels back inside the
 * Reach, as a status and a reason.
 */
#include "component/placement.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "modbus/byte_image.h"

namespace component {
namespace {

Reach refusal(ZoStatus status, std::string why) {
    Reach r;
    r.refused = status;
    r.why = std::move(why);
    return r;
}

// The caller's byte that wire byte `j` of the reach holds (byte j mod 2 of register
// first + j / 2, 0 the high one); outside [0, length) where the caller has none there.
int callerByte(const Reach& r, int j) {
    // Two bytes at offset 3 cover registers 1 and 2: j = 0 gives byte 0 and j = 3 gives byte 1,
    // while j = 1 and j = 2 give -1 and 2, which are not the caller's.
    if (!r.line) return 2 * r.first + (j ^ 1) - r.offset;  // the image: low byte first
    const bool swapped = r.order == ByteOrder::BADC || r.order == ByteOrder::DCBA;
    const int k = j / 2;
    const int b = swapped ? 1 - j % 2 : j % 2;
    if (r.line->type == ZoValueType::String) return 2 * k + b;  // text order
    // A number: the caller's bytes are least significant first.
    const int n = r.line->callerBytes() / 2;
    const bool reversed = r.order == ByteOrder::CDAB || r.order == ByteOrder::DCBA;
    // For a four-byte number j = 0 gives byte 3, the most significant, in ABCD order; in CDAB
    // order it gives 4 - 1 - 2 = 1, the top of the low word.
    return 2 * n - 1 - (2 * (reversed ? n - 1 - k : k) + b);
}

// The caller's bytes into the reach's registers; on the image, the bytes of a register at a
// ragged edge that are not the caller's are kept.
void toRegisters(const Reach& r, const uint8_t* data, std::vector<uint16_t>& regs,
                 uint16_t (&kept)[2]) {
    regs.assign(static_cast<size_t>(r.count), 0);
    for (int j = 0; j < 2 * r.count; ++j) {
        const int i = callerByte(r, j);
        // On a map line, wire bytes beyond the caller's stay zero, which pads a text. On the image
        // they are marked in kept; only the first and last register can be ragged, so two masks
        // are enough.
        if (i >= 0 && i < r.length)
            regs[size_t(j / 2)] |= static_cast<uint16_t>(j % 2 ? data[i] : data[i] << 8);
        else if (!r.line)
            kept[j / 2 == 0 ? 0 : 1] |= static_cast<uint16_t>(j % 2 ? 0x00FF : 0xFF00);
    }
}

}  // namespace

Placement::Placement(std::vector<MapLine> map) : map_(std::move(map)) {
    const auto add = [&](int32_t offset, int32_t length) {
        const Reach r = read(offset, length);
        if (r.refused == ZO_OK && r.table != Table::None)
            places_.push_back({r.table, r.first, r.count, offset, length});
    };
    if (map_.empty())
        for (const ZoValue& v : ZO_VALUES) add(v.offset, v.length);
    for (const MapLine& m : map_) add(m.offset, m.callerBytes());
    std::stable_sort(places_.begin(), places_.end(), [](const Place& a, const Place& b) {
        return std::tie(a.table, a.first) < std::tie(b.table, b.first);
    });
}

int Placement::placeAt(int32_t offset, int32_t length) const {
    for (size_t i = 0; i < places_.size(); ++i)
        if (places_[i].offset == offset && places_[i].length == length) return int(i);
    return -1;
}

Gathering Placement::gathering(int p, int gap, int most) const {
    const Place& at = places_[size_t(p)];
    if (at.count > most) return {at.table, at.first, at.count, {p}};
    int first = at.first;
    int end = at.first + at.count;
    // Takes q in when it lies within `gap` of [first, end) and the whole stays within `most`.
    const auto join = [&](const Place& q) {
        // With a gap of 4 and a range ending at 12, a place starting at 16 joins and one at 17
        // does not. Overlapping places give a negative distance and pass.
        if (q.table != at.table || q.first - end > gap || first - (q.first + q.count) > gap)
            return false;
        const int f = std::min(first, q.first);
        const int e = std::max(end, q.first + q.count);
        if (e - f > most) return false;
        first = f;
        end = e;
        return true;
    };
    // By table and first register: the places beside p come right after and before it.
    for (size_t i = size_t(p) + 1; i < places_.size() && join(places_[i]); ++i) {}
    // Going backwards comes second, so the places after p use up `most` first.
    for (size_t i = size_t(p); i-- > 0 && join(places_[i]);) {}
    Gathering g{at.table, first, end - first, {}};
    // The walk stops at the first place that does not fit, yet a shorter one behind it may lie
    // wholly inside the range; this pass collects those too, and p itself.
    for (size_t i = 0; i < places_.size(); ++i) {
        const Place& q = places_[i];
        if (q.table == at.table && q.first >= first && q.first + q.count <= end)
            g.places.push_back(int(i));
    }
    return g;
}

// The first line at the offset wins. The pointer goes into map_ and a Reach carries it on, so it
// must not be used once map_ is changed or gone.
const MapLine* Placement::lineAt(int32_t offset) const {
    for (const MapLine& m : map_)
        if (m.offset == offset) return &m;
    return nullptr;
}

Reach Placement::read(int32_t offset, int32_t length) const {
    Reach r;
    if (map_.empty()) {
        r.offset = offset;
        r.length = length;
        if (length == 0) return r;
        const modbus::RegisterRange range = modbus::coveringRegisters(offset, length);
        r.table = Table::Holding;
        r.first = range.first;
        r.count = range.count;
        return r;
    }
    const MapLine* m = lineAt(offset);
    if (!m)
        return refusal(ZO_E_BAD_ARGUMENT,
                       "offset " + std::to_string(offset) + " is not on the route's map");
    // A text may be read in part, a number or a bool only whole; the reach covers the line's full
    // registers either way.
    const bool fits = m->type == ZoValueType::String ? length >= 1 && length <= m->callerBytes()
                                                     : length == m->callerBytes();
    if (!fits)
        return refusal(ZO_E_BAD_ARGUMENT, std::to_string(length) + " bytes at offset " +
                                              std::to_string(offset) + ", but " + mapLineName(*m) +
                                              " has " + std::to_string(m->callerBytes()));
    r.table = m->table;
    r.first = m->address;
    r.count = m->registers() == 0 && m->table != Table::None ? 1 : m->registers();
    r.line = m;
    r.order = m->order;
    r.offset = offset;
    r.length = length;
    return r;
}

void Placement::fromDevice(const Reach& r, const uint16_t* regs, int have, uint8_t* out) const {
    // When `have` is less than the reach's count, the bytes of the missing registers stay zero.
    std::memset(out, 0, static_cast<size_t>(r.length));
    if (r.table == Table::None) return;
    if (r.line && r.line->type == ZoValueType::Bool) {
        const int bit = r.line->bit;
        // With bit 3, 0x0008 gives 0xFF and 0xFFF7 gives 0x00; without a bit number any nonzero
        // value is true. `have` is not consulted, so regs[0] must be there.
        out[0] = (bit >= 0 ? (regs[0] >> bit) & 1 : regs[0] != 0) ? 0xFF : 0x00;
        return;
    }
    for (int j = 0; j < 2 * have; ++j)
        if (const int i = callerByte(r, j); i >= 0 && i < r.length)
            out[i] = static_cast<uint8_t>(j % 2 ? regs[j / 2] : regs[j / 2] >> 8);
    // A Write sends a text only up to its end, so the registers behind it may still hold the rest
    // of a longer one; clearing them keeps that from the caller.
    if (r.text()) {
        const size_t end = zoTextLength(out, static_cast<size_t>(r.length));
        std::memset(out + end, 0, static_cast<size_t>(r.length) - end);
    }
}

Reach Placement::write(int32_t offset, int32_t length, const uint8_t* data,
                       std::vector<uint16_t>& regs, uint16_t (&kept)[2]) const {
    kept[0] = kept[1] = 0;
    Reach r = read(offset, length);
    if (r.refused < 0) return r;
    if (const MapLine* m = r.line) {
        // Placed after read's length check and before the writable check: a wrong length is still
        // refused, while an input with skip-write succeeds with no registers to send.
        if (m->skipWrite || m->table == Table::None) {
            r.table = Table::None;
            r.count = 0;
            return r;
        }
        if (!m->writable())
            return refusal(ZO_E_NOT_SUPPORTED,
                           mapLineName(*m) +
                               " cannot be written (skip-write lets a Write of it succeed "
                               "and send nothing)");
        if (m->type == ZoValueType::Bool) {
            const auto bit = static_cast<uint16_t>(m->bit >= 0 ? 1u << m->bit : 1u);
            regs.assign(1, data[0] ? bit : 0);
            // Bit 3 gives 0x0008 or 0 in regs and 0xFFF7 in kept, marking the other 15 bits to
            // stay as the device has them.
            if (m->bit >= 0) kept[0] = static_cast<uint16_t>(~bit);
            return r;
        }
        if (m->type == ZoValueType::String) {
            // From here the length is the text's own, so toRegisters takes nothing behind its end.
            // With size 20, 3 bytes give (3 + 2) & ~1 = 4, two registers; 4 bytes give 6, three
            // registers; an empty text gives one zero register.
            r.length = static_cast<int32_t>(zoTextLength(data, static_cast<size_t>(length)));
            if (r.length > m->size)
                return refusal(ZO_E_BAD_ARGUMENT,
                               "a text of " + std::to_string(r.length) +
                                   " bytes is longer than size=" + std::to_string(m->size) +
                                   " of " + mapLineName(*m));
            // The text and zeros to the end of its register: at least one zero unless it
            // fills size.
            r.count = std::min(m->size, (r.length + 2) & ~1) / 2;
        }
    }
    toRegisters(r, data, regs, kept);
    return r;
}

Reach Placement::number(int32_t offset, int32_t size) const {
    // The image holds a number as a map line of its size in holding registers would.
    static const MapLine kNumbers[] = {{.type = ZoValueType::Int, .table = Table::Holding},
                                       {.type = ZoValueType::Dint, .table = Table::Holding},
                                       {.type = ZoValueType::LReal, .table = Table::Holding}};
    if (map_.empty()) {
        if (offset % 2) return refusal(ZO_E_NOT_SUPPORTED, "an odd offset starts no register");
        Reach r = read(offset, size);
        // A line makes callerByte follow r.order instead of the image layout, in which a four-byte
        // number lies as in CDAB. The array is static because the Reach keeps this pointer after
        // the return.
        r.line = &kNumbers[size == 2 ? 0 : size == 4 ? 1 : 2];
        return r;
    }
    const MapLine* m = lineAt(offset);
    if (!m || m->callerBytes() != size || m->type == ZoValueType::Bool ||
        m->type == ZoValueType::String || m->table == Table::None)
        return refusal(ZO_E_NOT_SUPPORTED, "no number on the map there");
    return read(offset, size);
}

std::string Placement::describe(int32_t offset, int32_t size, bool readonly) const {
    std::string where;
    std::string changes;
    if (map_.empty()) {
        const modbus::RegisterRange r = modbus::coveringRegisters(offset, size);
        const std::string registers = rangeText(Table::Holding, r.first, r.count);
        where = registers + ", no map: the memory image, low byte first";
        changes = size == 1 ? std::string("byte ") + (offset % 2 ? "1" : "0") + " of " + registers
                            : registers;
    } else {
        const MapLine* m = lineAt(offset);
        if (!m) return "not on the map: a Read and a Write of it are refused";
        const std::string place = placeText(*m);
        where = mapLineName(*m) + ": " + place;
        // The tests run in the same order as in write, so the text agrees with what a Write does;
        // keep the two in step.
        if (m->skipWrite || m->table == Table::None)
            changes = "nothing (" + std::string(m->skipWrite ? "skip-write" : "none") + ")";
        else if (!m->writable())
            changes = "nothing: it is refused (an input)";
        else
            changes = place.substr(0, place.find(" order="));
    }
    if (readonly) changes = "nothing: it is refused (readonly)";
    return where + "; a Write changes " + changes;
}

}  // namespace component
