/*
 * Turns byte ranges of the memory image into register ranges, cuts those to request size and picks
 * the bytes back out of the registers read. Callers check a range with inImage first, as the other
 * functions do not.
 */
#include "modbus/byte_image.h"

#include <algorithm>

namespace modbus {

bool inImage(int32_t offset, int32_t length) {
    // In 64 bits: offset + length must not wrap before it is compared.
    return offset >= 0 && length >= 0 && static_cast<int64_t>(offset) + length <= kImageBytes;
}

RegisterRange coveringRegisters(int32_t offset, int32_t length) {
    int first = offset / 2;
    // Offset 3, length 4 covers bytes 3..6: registers 1 to 3, a count of 3.
    int last = (offset + length - 1) / 2;
    return {first, last - first + 1};
}

std::vector<RegisterRange> splitRange(RegisterRange range, int maxCount) {
    std::vector<RegisterRange> out;
    for (int done = 0; done < range.count;) {
        int n = std::min(maxCount, range.count - done);
        out.push_back({range.first + done, n});
        done += n;
    }
    return out;
}

uint16_t applyMasks(uint16_t current, Masks m) {
    // 0x1234 with andMask 0xFF00 and orMask 0x0056 gives 0x1256.
    return static_cast<uint16_t>((current & m.andMask) | (m.orMask & ~m.andMask));
}

void registersToBytes(const uint16_t* regs, int firstReg, int32_t offset, int32_t length,
                      uint8_t* out) {
    for (int32_t i = 0; i < length; ++i) {
        int32_t o = offset + i;
        uint16_t r = regs[o / 2 - firstReg];
        out[i] = static_cast<uint8_t>(o % 2 ? r >> 8 : r & 0xFF);
    }
}

}  // namespace modbus
