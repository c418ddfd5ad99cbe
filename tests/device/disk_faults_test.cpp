// A disk that fails at a chosen point, under the simulator's request handling: a write the
// file cannot take is answered with exception 4, and memory and file stay exactly as they
// were, also after a restart (a new device on the same file). No real filesystem fails on
// demand, so the failures come through the memory file's system-call seam.
#include <gtest/gtest.h>

#include <errno.h>

#include <sys/stat.h>
#include <atomic>
#include <latch>
#include <thread>

#include <filesystem>
#include <memory>
#include <mutex>

#include "device/core/device.h"
#include "device/core/group_commit.h"
#include "device/core/memory_file.h"
#include "tests/device/direct_device.h"
#include "tests/device/faulty_disk.h"
#include "tests/device/modbus_client.h"
#include "tests/support/throws.h"

using devicetest::FaultyDisk;
using devicetest::readFile;
using devicetest::writeFile;

namespace {

constexpr std::size_t kBytes = 8192;  // two pages of the file
constexpr std::size_t kPage = 4096;

std::vector<uint8_t> pattern() {
    std::vector<uint8_t> image(kBytes);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
    return image;
}

std::vector<uint8_t> fc16Frame(uint16_t first, const std::vector<uint16_t>& values) {
    const auto count = static_cast<uint8_t>(values.size());
    const auto pduLength = static_cast<uint16_t>(6 + 2 * count);
    std::vector<uint8_t> f{0x00,
                           0x07,
                           0x00,
                           0x00,
                           static_cast<uint8_t>((pduLength + 1) >> 8),
                           static_cast<uint8_t>(pduLength + 1),
                           0x01,
                           0x10,
                           static_cast<uint8_t>(first >> 8),
                           static_cast<uint8_t>(first),
                           0x00,
                           count,
                           static_cast<uint8_t>(2 * count)};
    for (uint16_t v : values) {
        f.push_back(static_cast<uint8_t>(v >> 8));
        f.push_back(static_cast<uint8_t>(v));
    }
    return f;
}

const std::vector<uint8_t> kServerFailure{0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x01, 0x90, 0x04};

struct Device {
    FaultyDisk disk;
    std::unique_ptr<device::Device> server;
    Device(const std::string& path) {
        server = std::make_unique<device::Device>(
            1, kBytes / 2, std::make_unique<device::MemoryFile>(path, kBytes, disk));
    }
    std::vector<uint8_t> send(const std::vector<uint8_t>& frame) {
        std::vector<uint8_t> reply;
        devicetest::answerFrame(*server, frame.data(), frame.size(), reply);
        return reply;
    }
    std::vector<uint16_t> registers(std::size_t first, std::size_t count) {
        return devicetest::registersOf(*server, first, count);
    }
};

// Registers 2040..2055: bytes 4080..4111, across the first page boundary of the file.
constexpr uint16_t kAcross = (kPage - 16) / 2;
const std::vector<uint16_t> kValues(16, 0xBEEF);

TEST(DiskFaults, ARefusedWriteIsAbsentFromMemoryAndFromTheFileAfterARestart) {
    struct Case {
        const char* name;
        void (*arm)(FaultyDisk&);
    };
    const Case cases[] = {
        {"disk full halfway through the write", [](FaultyDisk& d) { d.fullAt = kPage; }},
        {"flush reports an I/O error", [](FaultyDisk& d) { d.failingFlushes = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string path = dir.file("memory.bin");
        writeFile(path, pattern());
        {
            Device device(path);
            auto before = device.registers(kAcross, kValues.size());
            c.arm(device.disk);
            EXPECT_EQ(device.send(fc16Frame(kAcross, kValues)), kServerFailure);
            EXPECT_EQ(device.registers(kAcross, kValues.size()), before);
            EXPECT_EQ(readFile(path), pattern());

            // The disk is well again: the device carries on, and keeps what it acknowledges.
            auto ok = device.send(fc16Frame(0, {0x1234}));
            ASSERT_EQ(ok.size(), 12u);
            EXPECT_EQ(ok[7], 0x10);
        }
        auto expected = pattern();
        expected[0] = 0x34;
        expected[1] = 0x12;
        EXPECT_EQ(readFile(path), expected);
        Device restarted(path);
        EXPECT_EQ(restarted.registers(0, 1), std::vector<uint16_t>{0x1234});
        EXPECT_NE(restarted.registers(kAcross, 1), std::vector<uint16_t>{0xBEEF});
    }
}

TEST(DiskFaults, AFileThatCannotBePutBackRefusesEveryLaterWriteButStillAnswersReads) {
    testsupport::TempDir dir;
    const std::string path = dir.file("memory.bin");
    writeFile(path, pattern());
    Device device(path);
    auto before = device.registers(0, 4);
    device.disk.failingFlushes = 2;  // the write's flush and the one putting the file back
    EXPECT_EQ(device.send(fc16Frame(0, {1, 2, 3, 4})), kServerFailure);
    EXPECT_EQ(device.registers(0, 4), before);

    const int flushes = device.disk.flushes;
    EXPECT_EQ(device.send(fc16Frame(0, {5})), kServerFailure);
    EXPECT_EQ(device.disk.flushes, flushes) << "a refused write must not reach the file";
    EXPECT_EQ(device.registers(0, 4), before);

    const std::vector<uint8_t> read{0x00, 0x09, 0x00, 0x00, 0x00, 0x06,
                                    0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    auto reply = device.send(read);
    ASSERT_EQ(reply.size(), 11u);
    EXPECT_EQ(reply[7], 0x03);
    EXPECT_EQ(reply[9] << 8 | reply[10], before[0]);
}

TEST(DiskFaults, ADiskWithoutRoomForTheFileIsFoundAtStart) {
    testsupport::TempDir dir;
    FaultyDisk disk;
    disk.allocateError = ENOSPC;

    const std::string fresh = dir.file("new.bin");
    EXPECT_THROWS_MESSAGE(
        device::MemoryFile(fresh, kBytes, disk), device::MemoryFileError,
        "cannot allocate 8192 bytes for memory file " + fresh + ": No space left on device");
    EXPECT_FALSE(std::filesystem::exists(fresh)) << "a file of its own making is removed";

    const std::string old = dir.file("old.bin");
    writeFile(old, pattern());
    EXPECT_THROWS_MESSAGE(device::MemoryFile(old, kBytes, disk), device::MemoryFileError,
                          "cannot allocate 8192 bytes for memory file " + old +
                              ": No space left on device; the file is left as it is");
    EXPECT_EQ(readFile(old), pattern());
}

// The commit itself, without the protocol around it.
struct Commit {
    testsupport::TempDir dir;
    FaultyDisk disk;
    std::vector<uint16_t> memory = std::vector<uint16_t>(kBytes / 2, 0);
    std::mutex lock;
    std::unique_ptr<device::GroupCommit> commit;
    explicit Commit(device::GroupCommit::Clock clock = std::chrono::steady_clock::now) {
        commit = std::make_unique<device::GroupCommit>(
            std::make_unique<device::MemoryFile>(dir.file("memory.bin"), kBytes, disk),
            memory.data(), memory.size(), lock, clock);
    }
    // A write as the server applies it: memory changed, then handed to the commit.
    uint64_t write(std::size_t first, std::vector<uint16_t> values) {
        std::lock_guard l(lock);
        std::vector<uint16_t> old(memory.begin() + long(first),
                                  memory.begin() + long(first + values.size()));
        std::copy(values.begin(), values.end(), memory.begin() + long(first));
        return commit->applied(first, values.size(), old.data());
    }
    uint64_t read(std::size_t first, std::size_t count) {
        std::lock_guard l(lock);
        return commit->observed(first, count);
    }
};

TEST(GroupCommit, OneFlushMakesEveryWriteBeforeItDurable) {
    Commit c;
    const int before = c.disk.flushes;
    uint64_t a = c.write(0, {1, 2});
    uint64_t b = c.write(1, {3});
    uint64_t d = c.write(100, {4});
    EXPECT_EQ(c.read(1, 1), b);
    EXPECT_EQ(c.read(50, 10), 0u) << "registers no pending write touched";
    EXPECT_TRUE(c.commit->durableThrough(d));
    EXPECT_TRUE(c.commit->durableThrough(a));
    EXPECT_TRUE(c.commit->durableThrough(b));
    EXPECT_EQ(c.disk.flushes, before + 1);
    EXPECT_EQ(c.read(0, 101), 0u);
    auto image = readFile(c.dir.file("memory.bin"));
    EXPECT_EQ(image[0], 1);
    EXPECT_EQ(image[2], 3);
    EXPECT_EQ(image[200], 4);
}

TEST(GroupCommit, AFailedFlushRefusesEveryPendingWriteAndTheReadsThatSawThem) {
    Commit c;
    c.write(0, {7, 7});
    ASSERT_TRUE(c.commit->durableThrough(c.read(0, 2)));

    uint64_t first = c.write(0, {1, 2});
    uint64_t second = c.write(1, {3, 4});  // overlaps the first: undone in reverse order
    uint64_t same = c.write(2, {4});       // changes nothing, still waits for `second`
    uint64_t reader = c.read(0, 3);
    uint64_t elsewhere = c.read(10, 1);
    EXPECT_EQ(same, second);
    c.disk.failingFlushes = 1;
    EXPECT_FALSE(c.commit->durableThrough(reader));
    EXPECT_FALSE(c.commit->durableThrough(first));
    EXPECT_FALSE(c.commit->durableThrough(second));
    EXPECT_FALSE(c.commit->durableThrough(same));
    EXPECT_TRUE(c.commit->durableThrough(elsewhere));
    EXPECT_EQ(std::vector<uint16_t>(c.memory.begin(), c.memory.begin() + 4),
              (std::vector<uint16_t>{7, 7, 0, 0}));
    EXPECT_EQ(c.read(0, 4), 0u) << "what is left is durable";

    uint64_t later = c.write(3, {9});
    EXPECT_TRUE(c.commit->durableThrough(later));
    EXPECT_FALSE(c.commit->durableThrough(first)) << "a refusal stays a refusal";
    EXPECT_TRUE(c.commit->refused(first));
    EXPECT_TRUE(c.commit->refused(reader));
    EXPECT_FALSE(c.commit->refused(later));
    auto image = readFile(c.dir.file("memory.bin"));
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 8),
              (std::vector<uint8_t>{7, 0, 7, 0, 0, 0, 9, 0}));
}

// A clock by which every flush takes an hour: the leader's wait for the writers of the last
// flush then ends only when they come, however slowly the machine runs them.
std::chrono::steady_clock::time_point hourPerCall() {
    static std::atomic<int> calls{0};
    return std::chrono::steady_clock::time_point(std::chrono::hours(++calls));
}

// Writers that each wait for their last write before the next, as clients waiting for each
// reply do. Were a flush started by whichever write came first, the others would arrive
// while it ran and wait for the next one: the writers would fall into groups taking turns,
// about two flushes a round. Gathering the last flush's writers first makes it one: the
// first flush covers every writer's first write, and each flush after it waits for all of
// them again.
TEST(GroupCommit, WritersThatWaitForEachWriteShareOneFlushARound) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    Commit c(hourPerCall);
    const int before = c.disk.flushes;
    std::atomic<int> refused{0};
    std::latch firstWritten(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 1; k <= kRounds; ++k) {
                const uint64_t ticket = c.write(200 + std::size_t(t), {uint16_t(k)});
                if (k == 1) firstWritten.arrive_and_wait();
                if (!c.commit->durableThrough(ticket)) ++refused;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(c.disk.flushes - before, kRounds);
}

// Threads write and wait as the simulator's workers do, while every seventh flush fails.
// Each thread alone writes its register, so after each wait it must find there exactly its
// last write that was kept; and the file must end as the memory.
TEST(GroupCommit, ThreadsSeeOnlyWhatWasKeptWhileFlushesFail) {
    constexpr int kThreads = 8;
    constexpr int kWrites = 100;
    Commit c;
    c.disk.failEvery = 7;
    std::atomic<int> wrong{0}, kept{0}, refusals{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::size_t reg = 100 + 3 * std::size_t(t);
            uint16_t last = 0;
            for (int k = 1; k <= kWrites; ++k) {
                const uint64_t ticket = c.write(reg, {uint16_t(k)});
                const bool ok = c.commit->durableThrough(ticket);
                if (ok) {
                    last = uint16_t(k);
                    ++kept;
                } else {
                    ++refusals;
                }
                std::lock_guard l(c.lock);
                if (c.memory[reg] != last) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(kept.load(), 0);
    EXPECT_GT(refusals.load(), 0);
    auto image = readFile(c.dir.file("memory.bin"));
    for (std::size_t r = 0; r < c.memory.size(); ++r)
        ASSERT_EQ(image[2 * r] | image[2 * r + 1] << 8, c.memory[r]) << "register " << r;
}

}  // namespace
