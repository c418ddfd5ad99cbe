/*
 * Reads and writes a Modbus device's holding registers over TCP as a flat run of bytes. bytes and
 * put work out which registers cover a byte range and fetch them through registers, which splits
 * long reads into several requests. The free functions make test data and print byte images for
 * failure messages.
 */
#include "tests/support/device_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace testsupport {

namespace {
// Modbus limits per request.
constexpr int kMaxRead = 125;
constexpr int kMaxWrite = 123;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("device memory: " + what + ": " + modbus_strerror(errno));
}
}  // namespace

DeviceMemory::DeviceMemory(uint16_t port) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    if (!ctx_) fail("modbus_new_tcp");
    modbus_set_slave(ctx_, 1);
    modbus_set_response_timeout(ctx_, 2, 0);
    if (modbus_connect(ctx_) != 0) {
        // A constructor that throws gets no destructor call, so the context is freed here.
        modbus_free(ctx_);
        fail("connect to 127.0.0.1:" + std::to_string(port));
    }
}

DeviceMemory::~DeviceMemory() {
    modbus_close(ctx_);
    modbus_free(ctx_);
}

std::vector<uint16_t> DeviceMemory::registers(int first, int count) {
    std::vector<uint16_t> regs(static_cast<size_t>(count));
    // 130 registers go as requests of 125 and 5.
    for (int done = 0; done < count;) {
        int n = std::min(kMaxRead, count - done);
        if (modbus_read_registers(ctx_, first + done, n, regs.data() + done) != n)
            fail("read of registers " + std::to_string(first + done));
        done += n;
    }
    return regs;
}

Bytes DeviceMemory::bytes(int offset, int count) {
    if (count <= 0) return {};
    int first = offset / 2;
    // Offset 3, count 4 covers bytes 3 to 6: first is 1 and last is 3, so three registers are
    // read, the outer two for one byte each.
    int last = (offset + count - 1) / 2;
    auto regs = registers(first, last - first + 1);
    Bytes out;
    out.reserve(static_cast<size_t>(count));
    for (int o = offset; o < offset + count; ++o) {
        uint16_t r = regs[static_cast<size_t>(o / 2 - first)];
        out.push_back(static_cast<uint8_t>(o % 2 ? r >> 8 : r & 0xFF));
    }
    return out;
}

void DeviceMemory::put(int offset, const Bytes& data) {
    if (data.empty()) return;
    int count = static_cast<int>(data.size());
    int first = offset / 2;
    int last = (offset + count - 1) / 2;
    // Requests carry whole registers, so the current values are read first to keep the neighbour
    // byte at an odd start or end.
    auto regs = registers(first, last - first + 1);
    for (int i = 0; i < count; ++i) {
        int o = offset + i;
        uint16_t& r = regs[static_cast<size_t>(o / 2 - first)];
        // Writing 0xAB to register 0x1234 gives 0xAB34 at an odd offset and 0x12AB at an even one.
        r = o % 2 ? static_cast<uint16_t>((r & 0x00FF) | (data[size_t(i)] << 8))
                  : static_cast<uint16_t>((r & 0xFF00) | data[size_t(i)]);
    }
    for (int done = 0; done < int(regs.size());) {
        int n = std::min(kMaxWrite, int(regs.size()) - done);
        if (modbus_write_registers(ctx_, first + done, n, regs.data() + done) != n)
            fail("write of registers " + std::to_string(first + done));
        done += n;
    }
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    // i * 37 alone repeats after 256 bytes, so the last term shifts each further block by 11. With
    // seed 0, offsets 0, 1 and 256 hold 0, 37 and 11.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 37 + (i >> 8) * 11);
    return out;
}

std::string hex(const Bytes& bytes) {
    std::string s;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        if (!s.empty()) s += ' ';
        s += buf;
    }
    return s;
}

std::string differences(const Bytes& expected, const Bytes& actual, size_t limit) {
    std::string s;
    size_t n = std::max(expected.size(), actual.size());
    size_t shown = 0;
    char line[64];
    for (size_t o = 0; o < n; ++o) {
        // The longer image sets the range; a byte the other one lacks prints as --.
        bool inE = o < expected.size(), inA = o < actual.size();
        if (inE && inA && expected[o] == actual[o]) continue;
        // With limit 12, the thirteenth difference prints "..." and ends the list.
        if (shown++ == limit) {
            s += "...\n";
            break;
        }
        std::snprintf(line, sizeof line, "offset %zu: %s -> %s\n", o,
                      inE ? hex({expected[o]}).c_str() : "--",
                      inA ? hex({actual[o]}).c_str() : "--");
        s += line;
    }
    return s;
}

}  // namespace testsupport
