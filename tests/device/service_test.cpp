// The simulator as a service: its worker threads over one memory, the connection limit, what
// it says about where it listens, and its answer to function codes that cannot be requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "device/core/device.h"
#include "device/serve/server.h"
#include "posix/host_port.h"
#include "tests/device/modbus_client.h"
#include "tests/support/device_process.h"

using devicetest::frame;
using devicetest::ModbusClient;
using devicetest::RawClient;
using namespace std::chrono_literals;

namespace {

// The request is function 3, start address 0, quantity 1. The reply is that of a fresh memory:
// transaction 1, protocol 0, length 5 (unit, function, byte count and two data bytes), then
// register 0 as zero.
const std::vector<uint8_t> readOne = {0x03, 0x00, 0x00, 0x00, 0x01};
const std::vector<uint8_t> readOneReply = {0, 1, 0, 0, 0, 5, 1, 3, 2, 0, 0};

// Each write fills the whole span with one value, so a reader can tell a torn write from a whole
// one by comparing the registers of a single answer.
TEST(Threads, AMultiRegisterWriteIsSeenWholeOrNotAtAllByReadersOnOtherThreads) {
    testsupport::DeviceProcess device({"--threads", "4", "--size", "400"});
    constexpr int writers = 4, readers = 4, rounds = 1500, span = 100;
    std::atomic<int> errors{0}, torn{0}, changesSeen{0};
    std::atomic<int> writing{writers};
    std::vector<std::thread> threads;
    // One connection each; handed out to the least loaded worker, eight connections over
    // four workers put readers and writers on different threads.
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            ModbusClient client(device.port());
            std::vector<uint16_t> values(span);
            uint16_t back[span];
            for (int r = 1; r <= rounds; ++r) {
                // The round sits above two bits for the writer, so no two writes carry the same
                // value: round 5 of writer 2 gives 5 << 2 | 2 = 22. The largest, 1500 << 2 | 3 =
                // 6003, fits a register, and the smallest, 4, differs from the initial zero.
                std::fill(values.begin(), values.end(), static_cast<uint16_t>(r << 2 | w));
                // Both multi-register writes: 16, and 23 with its read after the write.
                const bool ok = r % 2
                                    ? modbus_write_registers(client, 0, span, values.data()) == span
                                    : modbus_write_and_read_registers(
                                          client, 0, span, values.data(), 0, 1, back) == 1;
                // A failed write is counted and the loop goes on, so the writer still reaches the
                // countdown that lets the readers finish.
                if (!ok) ++errors;
            }
            // The readers loop until this count is 0; a writer that left without lowering it would
            // keep them running and the joins below waiting.
            --writing;
        });
    }
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&] {
            ModbusClient client(device.port());
            uint16_t values[span];
            uint16_t last = 0;
            while (writing.load() > 0) {
                // After a failed read the array may hold old or partial data, so the round is
                // skipped rather than judged for tearing.
                if (modbus_read_registers(client, 0, span, values) != span) {
                    ++errors;
                    continue;
                }
                if (!std::all_of(values, values + span, [&](uint16_t v) { return v == values[0]; }))
                    ++torn;
                // `last` starts at the memory's initial zero, so the first written value a reader
                // sees already counts as one change.
                if (values[0] != last) ++changesSeen;
                last = values[0];
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    // One change for each reader could come from a single look at finished data. More than four
    // among four readers means at least one of them saw the value change again.
    EXPECT_GT(changesSeen.load(), readers);  // the readers did read while the writers wrote
}

// The limit of three is filled with connections of known idle order, then a fourth arrives. It
// must be served, the oldest one must be closed, and the other two must stay usable.
TEST(ConnectionLimit, ANewConnectionAtTheLimitReplacesTheOneIdleLongestAndSaysSo) {
    testsupport::DeviceProcess device({"--max-connections", "3", "--threads", "2"});
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(device.port()));
        // The full exchange proves that the connection is accepted and has been active, which
        // fixes its place in the idle order before the next one opens.
        clients.back()->send(frame(1, readOne));
        ASSERT_EQ(clients.back()->receive(readOneReply.size()), readOneReply);
        std::this_thread::sleep_for(30ms);  // each one active after the one before
    }
    // The first is idle longest, though the second is on the other worker.
    const uint16_t firstPort = clients[0]->localPort();
    RawClient newcomer(device.port());
    newcomer.send(frame(1, readOne));
    EXPECT_EQ(newcomer.receive(readOneReply.size()), readOneReply);
    EXPECT_TRUE(clients[0]->closedByServer());
    // Both survivors are asked again, so closing more connections than the one needed would fail
    // here.
    for (int i : {1, 2}) {
        SCOPED_TRACE("client " + std::to_string(i));
        clients[i]->send(frame(1, readOne));
        EXPECT_EQ(clients[i]->receive(readOneReply.size()), readOneReply);
    }
    // The log writes its lines on a thread of its own: soon, not at once.
    const std::string said = "at the connection limit: closed the connection from 127.0.0.1:" +
                             std::to_string(firstPort) + ", idle for ";
    std::string log = device.errorOutput();
    // Polls for up to 200 x 10 ms, about 2 s, and stops as soon as the line is there. The client's
    // own port in the text ties the message to the connection that was closed.
    for (int i = 0; i < 200 && log.find(said) == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
        log = device.errorOutput();
    }
    EXPECT_NE(log.find(said), std::string::npos) << log;
}

TEST(ListeningAddress, AnythingButLoopbackIsWarnedAbout) {
    {
        testsupport::DeviceProcess loopback;
        EXPECT_EQ(loopback.errorOutput(), "");
    }
    // Port 0 lets the system choose a free port, so the warning is compared with the port the
    // process reports, not with the 0 it was given.
    testsupport::DeviceProcess exposed({"--listen", "0.0.0.0:0"});
    const std::string err = exposed.errorOutput();
    EXPECT_NE(
        err.find("zorix-device: warning: listening on 0.0.0.0:" + std::to_string(exposed.port())),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("there is no authentication, anyone who can reach it can read and change "
                       "the memory"),
              std::string::npos)
        << err;
}

TEST(ListeningAddress, OnlyLoopbackAddressesCountAsLocal) {
    struct Case {
        const char* address;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},        {"127.255.0.9", true}, {"::1", true},
        {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},    {"::", false},
        {"192.168.1.20", false},    {"128.0.0.1", false},  {"::ffff:10.0.0.1", false},
        {"fe80::1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage address{};
        // inet_pton returns 1 just when the text fits the family, so IPv6 text falls through to
        // the second attempt. The family field is set afterwards, as inet_pton fills in the
        // address alone.
        if (inet_pton(AF_INET, c.address, &reinterpret_cast<sockaddr_in&>(address).sin_addr) == 1) {
            address.ss_family = AF_INET;
        } else {
            ASSERT_EQ(
                inet_pton(AF_INET6, c.address, &reinterpret_cast<sockaddr_in6&>(address).sin6_addr),
                1);
            address.ss_family = AF_INET6;
        }
        EXPECT_EQ(posix::isLoopback(address), c.loopback);
    }
}

TEST(Functions, CodesWithTheExceptionBitSetAreAnsweredAsExceptionsOfThemselves) {
    // Every one of them, through the device's own entry...
    device::Device memory(1, 10);
    // The counter is wider than a byte on purpose: a uint8_t would wrap from 0xFF to 0 and the
    // loop would not end.
    for (unsigned code = 0x80; code <= 0xFF; ++code) {
        SCOPED_TRACE(code);
        const uint8_t pdu[] = {static_cast<uint8_t>(code), 0, 0, 0, 1};
        uint8_t reply[device::Device::kMaxPduLength];
        ASSERT_EQ(memory.handlePdu(pdu, sizeof pdu, reply), 2u);
        // An exception reply sets bit 7 of the function code. Here that bit is already set, so the
        // code comes back unchanged: 0x83 | 0x80 is 0x83.
        EXPECT_EQ(reply[0], code);
        EXPECT_EQ(reply[1], MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
    // ...and on the wire, where the connection stays usable.
    testsupport::DeviceProcess device;
    RawClient raw(device.port());
    for (uint8_t code : {0x80, 0x83, 0xFF}) {
        SCOPED_TRACE(int(code));
        raw.send(frame(1, {code, 0, 0, 0, 1}, 7));
        // Transaction 7 is echoed, and the length 3 covers the unit, the code and exception 1.
        EXPECT_EQ(raw.receive(9), (std::vector<uint8_t>{0, 7, 0, 0, 0, 3, 1, code, 1}));
    }
    raw.send(frame(1, readOne));
    EXPECT_EQ(raw.receive(readOneReply.size()), readOneReply);
}

// Descriptors this process has open.
int openDescriptors() {
    int count = 0;
    // The directory stream holds a descriptor of its own, which is counted too. Each call adds the
    // same one, so two results can be compared, but a single result is one higher than what the
    // caller has open.
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

TEST(ServerStart, AServerLeavesNothingOpenWhetherItStartsOrFailsPartWay) {
    device::Device memory(1, 10);
    // Opened before the first count, so the listener's descriptor is part of both sides of each
    // comparison.
    posix::Listener listener("127.0.0.1", 0);
    const int before = openDescriptors();
    { device::Server server(memory, listener, {4, 10, nullptr}); }
    EXPECT_EQ(openDescriptors(), before);

    // Room for a few workers' descriptors, two each, and more workers asked for.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    int highest = 0;
    // fcntl fails on a number that is not open, so this finds the highest open descriptor among
    // the first 4096.
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) highest = fd;
    rlimit low = saved;
    // The limit is one above the highest number allowed, so this leaves six numbers above the
    // highest one in use.
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + 6);
    // Counting from `before` includes gaps among the lower numbers, which new descriptors would
    // fill first. With 0 to 3 open, `before` is 5 and the limit 10, so `free` is 5 and 6 workers
    // are asked for: 12 descriptors where 6 fit.
    const unsigned free = static_cast<unsigned>(low.rlim_cur) - static_cast<unsigned>(before);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::string error;
    try {
        device::Server server(memory, listener, {free / 2 + 4, 10, nullptr});
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    // Restored before the checks, so that neither they nor later tests run under the lowered
    // limit.
    setrlimit(RLIMIT_NOFILE, &saved);
    // If the constructor did not throw, `error` is still empty and this prefix check fails.
    EXPECT_EQ(error.rfind("cannot set up a worker thread: ", 0), 0u) << error;
    EXPECT_NE(error.find(std::strerror(EMFILE)), std::string::npos) << error;
    // The workers set up before the failure must have given their descriptors back, although the
    // server's constructor never finished.
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
