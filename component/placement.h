#pragma once
// Where the bytes a caller reads or writes at an offset of index group 0x4020 lie on the
// device, and how they become registers and back. A route without map lines sees the device
// as the byte image (modbus/byte_image.h): bytes of memory, byte o in holding register o / 2,
// low byte first. A route with map lines sees typed values, each in the registers or bits its
// line names, most significant byte first unless its order says otherwise. Nothing here
// talks to a device; the link sends what a Reach asks for.
#include <cstdint>
#include <string>
#include <vector>

#include "component/register_map.h"
#include "link/ZoRixStatus.h"

namespace component {

// What one call reaches on the device.
struct Reach {
    ZoStatus refused = ZO_OK;  // negative: the call is refused for `why`, and nothing is sent
    std::string why;
    Table table = Table::None;      // None: nothing to send (a Read gives zeros)
    int first = 0;                  // the first register, coil or discrete input
    int count = 0;                  // registers; 1 for a coil or a discrete input
    const MapLine* line = nullptr;  // the value's map line; null on the byte image
    ByteOrder order = ByteOrder::ABCD;
    int32_t offset = 0;
    int32_t length = 0;  // the caller's bytes; of a STRING written, those before its end

    bool text() const { return line && line->type == ZoValueType::String; }
};

// A value a Read may be gathered with others: the registers of `table` that hold it (for a
// coil or a discrete input its one bit), and the caller's bytes of it.
struct Place {
    Table table = Table::None;
    int first = 0;
    int count = 0;
    int32_t offset = 0;
    int32_t length = 0;
};

// Places read together in one request: registers or bits [first, first + count) of `table`,
// and the places they hold (indices of Placement::places()).
struct Gathering {
    Table table = Table::None;
    int first = 0;
    int count = 0;
    std::vector<int> places;
};

class Placement {
public:
    explicit Placement(std::vector<MapLine> map);

    // What a Read of `length` bytes at `offset` (inside the image) reaches: on a map the one
    // line a whole value at its offset names, else the registers of the image.
    Reach read(int32_t offset, int32_t length) const;
    // The Read's bytes into `out`, from the registers that came: `have` of them, or for a
    // coil or a discrete input 0 or 1 in regs[0]. A STRING ends at its first zero.
    void fromDevice(const Reach& reach, const uint16_t* regs, int have, uint8_t* out) const;
    // What a Write of `data` reaches, and the reach.count registers it sends into `regs` (for
    // a coil 0 or 1). kept[0] and kept[1] are the bits of its first and of its last register
    // that keep the device's value; a Write of one register with bits kept goes as a mask
    // write.
    Reach write(int32_t offset, int32_t length, const uint8_t* data, std::vector<uint16_t>& regs,
                uint16_t (&kept)[2]) const;
    // A number of `size` bytes (2, 4 or 8) at `offset` as a map line holds it, whose order may
    // be set to read it in another; refused where there is none.
    Reach number(int32_t offset, int32_t size) const;
    // "holding:2048..2049 order=CDAB; a Write changes holding:2048..2049", or why it is not
    // reached, for a person.
    std::string describe(int32_t offset, int32_t size, bool readonly) const;
    // The map lines; with none, the byte image, whose holding registers ReadWrite and
    // WriteMasked may name by their offsets.
    size_t lines() const { return map_.size(); }

    // The places: without a map the six values of link/ZoRixValues.h, with one the value of
    // each line that reaches the device; by table, then by first register.
    const std::vector<Place>& places() const { return places_; }
    // The place a Read of `length` bytes at `offset` is exactly, or -1: only a Read of a
    // place's very bytes is ever gathered.
    int placeAt(int32_t offset, int32_t length) const;
    // What a Read of place `p` reads in one request: p and the places of its table beside it,
    // each at most `gap` registers (or bits) from the next, all within `most` registers. The
    // places lie in it whole; with a gap of 0 it holds nothing else. Just p where none fit,
    // also when p alone takes more than `most`.
    Gathering gathering(int p, int gap, int most) const;

private:
    const MapLine* lineAt(int32_t offset) const;

    std::vector<MapLine> map_;
    std::vector<Place> places_;
};

}  // namespace component
