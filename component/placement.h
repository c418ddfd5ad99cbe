#pragma once
// Where the bytes a caller reads or writes at an offset of index group 0x4020 lie on the
// device, and how they become registers and back. A route without map lines sees the device
// as the byte image (modbus/byte_image.h): bytes of memory, byte o in holding register o / 2,
// low byte first. A route with map lines sees typed values, each in the registers or bits its
// line names, most significant byte first unless its order says otherwise. Nothing here
// talks to a device; the link sends what a Reach asks for.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "component/register_map.h"
#include "link/ZoRixStatus.h"

namespace component {

// What one call reaches on the device.
struct Reach {
    ZoStatus refused = ZO_OK;  // negative: the call is refused for `why`, and nothing is sent
    std::string why;
    Table table = Table::None;  // None: nothing to send (a Read gives zeros)
    int first = 0;              // the first register, coil or discrete input
    int count = 0;              // registers; 1 for a coil or a discrete input
    bool text = false;          // a STRING: reading stops at the piece that holds its end
    // A Write: the bits of its first and of its last register that keep the device's value.
    // A Write of one register with bits kept goes as a mask write.
    uint16_t keepFirst = 0;
    uint16_t keepLast = 0;
    MapLine line;  // the value as a map line has it: its type and byte order
    int32_t offset = 0;
    int32_t length = 0;
};

class Placement {
public:
    virtual ~Placement() = default;

    // What a Read of `length` bytes at `offset` (inside the image) reaches.
    virtual Reach read(int32_t offset, int32_t length) const = 0;
    // The Read's `length` bytes into `out`, from the registers that came: `have` of them, or
    // for a coil or a discrete input 0 or 1 in regs[0].
    virtual void fromDevice(const Reach& reach, const uint16_t* regs, int have,
                            uint8_t* out) const = 0;
    // What a Write of `data` reaches, and the reach.count registers to send into `regs` (the
    // bits kept left 0; for a coil 0 or 1).
    virtual Reach write(int32_t offset, int32_t length, const uint8_t* data,
                        std::vector<uint16_t>& regs) const = 0;
    // A number of `size` bytes (2, 4 or 8) at `offset` as a map line of any order would hold
    // it, refused where there is none.
    virtual Reach number(int32_t offset, int32_t size) const = 0;
    // "holding:2048..2049 order=CDAB; a Write changes holding:2048..2049", or why it is not
    // reached, for a person.
    virtual std::string describe(int32_t offset, int32_t size, bool readonly) const = 0;
    // Whether ReadWrite and WriteMasked may name holding registers by their image offsets.
    virtual bool takesRegisters() const = 0;
};

// The byte image for an empty `map`, else the map.
std::unique_ptr<Placement> makePlacement(const std::vector<MapLine>& map);

}  // namespace component
