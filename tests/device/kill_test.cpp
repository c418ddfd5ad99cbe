// Writers at full pace on the memory file, the simulator killed with SIGKILL in their midst:
// after a restart on the same file, each writer's registers hold its last acknowledged write
// or the one it had in flight, nothing older and nothing else. Each write puts a value derived
// from its counter into two registers on either side of a page boundary of the file, both
// changing every time; the write in flight may be kept in part (the kill can come between the
// two pages, as the manual page says), so one register of it with one of the acknowledged
// write is accepted too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/device/modbus_client.h"
#include "tests/support/device_process.h"

using devicetest::ModbusClient;

namespace {

constexpr int kWriters = 8;
constexpr int kPageRegisters = 2048;  // 4 KiB of the file

int firstRegisterOf(int writer) { return kPageRegisters * (writer + 1) - 1; }

// What write k puts into the register before the page boundary and the one after it.
uint16_t firstOf(uint32_t k) { return static_cast<uint16_t>(k); }
uint16_t secondOf(uint32_t k) { return static_cast<uint16_t>(k * 40503u + 0x5A5Au); }

TEST(Durability, NoAcknowledgedWriteIsLostWhenKilledAmidWriters) {
    devicetest::TempDir dir;
    testsupport::DeviceProcess device({"--memory", dir.file("memory.bin")});
    std::vector<std::atomic<uint32_t>> acknowledged(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            ModbusClient client(device.port());
            for (uint32_t k = 1;; ++k) {
                const uint16_t values[] = {firstOf(k), secondOf(k)};
                if (modbus_write_registers(client, firstRegisterOf(w), 2, values) != 2) return;
                acknowledged[static_cast<std::size_t>(w)] = k;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    device.kill(SIGKILL);
    for (auto& t : writers) t.join();

    device.restart();
    ModbusClient client(device.port());
    for (int w = 0; w < kWriters; ++w) {
        SCOPED_TRACE("writer " + std::to_string(w));
        const uint32_t acked = acknowledged[static_cast<std::size_t>(w)];
        ASSERT_GT(acked, 0u) << "no write was acknowledged before the kill";
        auto r = client.read(firstRegisterOf(w), 2);
        const bool firstKept = r[0] == firstOf(acked) || r[0] == firstOf(acked + 1);
        const bool secondKept = r[1] == secondOf(acked) || r[1] == secondOf(acked + 1);
        EXPECT_TRUE(firstKept && secondKept)
            << "registers " << r[0] << ", " << r[1] << "; last acknowledged write " << acked << " ("
            << firstOf(acked) << ", " << secondOf(acked) << ")";
    }
}

}  // namespace
