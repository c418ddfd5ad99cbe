// The simulator's own memory as its page reads it, while clients write it: a read holds every
// write entirely or not at all, as every Modbus reader's does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "device_access.h"
#include "page_state.h"

namespace {

std::vector<uint8_t> writeRegisters(uint16_t first, uint16_t count, uint16_t value) {
    std::vector<uint8_t> pdu{0x10, uint8_t(first >> 8), uint8_t(first), uint8_t(count >> 8),
                             uint8_t(count), uint8_t(2 * count)};
    for (uint16_t i = 0; i < count; ++i) {
        pdu.push_back(uint8_t(value >> 8));
        pdu.push_back(uint8_t(value));
    }
    return pdu;
}

uint16_t registerIn(const std::vector<uint8_t>& bytes, std::size_t reg) {
    return uint16_t(bytes[2 * reg] | bytes[2 * reg + 1] << 8);
}

// Requests of at most 125 registers would cut the page's 512 bytes after registers 124 and
// 249; each write here spans one of those places.
TEST(PageMemory, AReadHoldsEveryWriteOfSeveralRegistersEntirelyOrNotAtAll) {
    struct Span {
        uint16_t first, count;
    };
    constexpr Span spans[] = {{120, 10}, {245, 10}};
    constexpr int kMinReads = 2000;
    constexpr int kMinChanges = 200;  // reads that found a span changed since the last read
    constexpr int kMaxReads = 1000000;

    device::Device device(1, 4096);
    auto memory = device::deviceMemory(device);
    std::atomic<bool> done{false};
    std::atomic<long> writes{0};
    std::thread writer([&] {
        uint8_t reply[device::Device::maxPduLength];
        for (uint16_t value = 1; !done.load(); ++value) {
            for (const Span& s : spans) {
                const auto pdu = writeRegisters(s.first, s.count, value);
                EXPECT_EQ(device.handlePduAndCommit(pdu.data(), pdu.size(), reply), 5u);
            }
            ++writes;
        }
    });
    while (writes.load() == 0) std::this_thread::yield();

    int reads = 0, changes = 0, torn = 0;
    std::string firstTorn;
    std::vector<uint16_t> last(std::size(spans), 0);
    for (; reads < kMinReads || changes < kMinChanges; ++reads) {
        if (reads == kMaxReads) break;
        const std::vector<uint8_t> bytes = memory->read(0, device::pageBytes);
        for (std::size_t k = 0; k < std::size(spans); ++k) {
            const Span& s = spans[k];
            const uint16_t head = registerIn(bytes, s.first);
            for (std::size_t r = s.first; r < s.first + s.count; ++r) {
                if (registerIn(bytes, r) == head) continue;
                if (torn++ == 0)
                    firstTorn = "register " + std::to_string(r) + " holds " +
                                std::to_string(registerIn(bytes, r)) + ", register " +
                                std::to_string(s.first) + " " + std::to_string(head);
                break;
            }
            if (head != last[k]) ++changes;
            last[k] = head;
        }
    }
    done = true;
    writer.join();
    EXPECT_EQ(torn, 0) << "reads that held part of a write, of " << reads << "; first: "
                       << firstTorn;
    EXPECT_GE(changes, kMinChanges) << "the writes hardly ever landed while the page read";
}

}  // namespace
