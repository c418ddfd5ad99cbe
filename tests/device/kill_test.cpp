// Writers at full pace on the memory file, the simulator killed with SIGKILL in their midst:
// after a restart on the same file, every write acknowledged before the kill is there, whole.
// Each writer's 32-bit counter spans two registers that lie on either side of a page of the
// file, so a write kept in part shows as a value that is neither acknowledged nor in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "device_process.h"
#include "modbus_client.h"

using devicetest::ModbusClient;

namespace {

constexpr int kWriters = 8;
constexpr int kPageRegisters = 2048;  // 4 KiB of the file

int firstRegisterOf(int writer) { return kPageRegisters * (writer + 1) - 1; }

TEST(Durability, NoAcknowledgedWriteIsLostWhenKilledAmidWriters) {
    devicetest::TempDir dir;
    testsupport::DeviceProcess device({"--memory", dir.file("memory.bin")});
    std::vector<std::atomic<uint32_t>> acknowledged(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            ModbusClient client(device.port());
            for (uint32_t k = 1;; ++k) {
                const uint16_t halves[] = {uint16_t(k >> 16), uint16_t(k)};
                if (modbus_write_registers(client, firstRegisterOf(w), 2, halves) != 2) return;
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
        const uint32_t kept = uint32_t(r[0]) << 16 | r[1];
        // The write in flight at the kill may be kept, but only whole.
        EXPECT_TRUE(kept == acked || kept == acked + 1)
            << "kept " << kept << ", last acknowledged " << acked;
    }
}

}  // namespace
