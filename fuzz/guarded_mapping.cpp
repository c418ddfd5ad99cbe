// The register mapping of the fuzzed server, placed against a page that may not be touched.
// libmodbus itself is not instrumented, so an access past the registers by its reply code
// would go unseen by AddressSanitizer; here it faults at once. These definitions take the
// place of libmodbus's own for the whole fuzz program.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <modbus/modbus.h>

#include "guarded_mapping.h"

namespace fuzz {
bool guardAfterRegisters = true;
namespace {
Registers last;
}
Registers lastMappingRegisters() { return last; }
}  // namespace fuzz

namespace {

struct Region {
    void* base;
    std::size_t length;
};

std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

extern "C" modbus_mapping_t* modbus_mapping_new_start_address(
    unsigned int start_bits, unsigned int nb_bits, unsigned int start_input_bits,
    unsigned int nb_input_bits, unsigned int start_registers, unsigned int nb_registers,
    unsigned int start_input_registers, unsigned int nb_input_registers) {
    // The server keeps holding registers only; anything else is a change the guard would
    // not cover, so it stops the run rather than passing unguarded.
    if (nb_bits || nb_input_bits || nb_input_registers || nb_registers == 0) std::abort();
    const std::size_t page = pageSize();
    const std::size_t bytes = std::size_t{nb_registers} * sizeof(uint16_t);
    const std::size_t dataPages = (bytes + page - 1) / page;
    // A guard page on each side; the registers touch the one chosen for this run.
    const std::size_t length = (dataPages + 2) * page;
    void* base = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    uint8_t* data = static_cast<uint8_t*>(base) + page;
    if (mprotect(data, dataPages * page, PROT_READ | PROT_WRITE) != 0) std::abort();
    uint8_t* registers =
        fuzz::guardAfterRegisters ? data + dataPages * page - bytes : data;
    std::memset(registers, 0, bytes);

    auto* m = static_cast<modbus_mapping_t*>(std::calloc(1, sizeof(modbus_mapping_t) + sizeof(Region)));
    if (!m) std::abort();
    m->start_bits = static_cast<int>(start_bits);
    m->start_input_bits = static_cast<int>(start_input_bits);
    m->start_input_registers = static_cast<int>(start_input_registers);
    m->start_registers = static_cast<int>(start_registers);
    m->nb_registers = static_cast<int>(nb_registers);
    m->tab_registers = reinterpret_cast<uint16_t*>(registers);
    fuzz::last = {m->tab_registers, nb_registers};
    const Region region{base, length};
    std::memcpy(reinterpret_cast<uint8_t*>(m) + sizeof(modbus_mapping_t), &region, sizeof region);
    return m;
}

extern "C" void modbus_mapping_free(modbus_mapping_t* m) {
    if (!m) return;
    Region region;
    std::memcpy(&region, reinterpret_cast<uint8_t*>(m) + sizeof(modbus_mapping_t), sizeof region);
    munmap(region.base, region.length);
    std::free(m);
}
