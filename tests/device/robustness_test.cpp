// Clients that misbehave or crowd in: none of them crashes or stalls the simulator for the
// others.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/device/modbus_client.h"
#include "tests/support/device_process.h"

using devicetest::frame;
using devicetest::ModbusClient;
using devicetest::RawClient;
using namespace std::chrono_literals;

namespace {

const std::vector<uint8_t> readOne = {0x03, 0x00, 0x00, 0x00, 0x01};  // read register 0

class Robustness : public ::testing::Test {
protected:
    testsupport::DeviceProcess device_;

    // A well-behaved client still gets its answer, promptly.
    void expectServed() {
        ModbusClient client(device_.port());
        auto start = std::chrono::steady_clock::now();
        uint16_t value;
        EXPECT_EQ(modbus_read_registers(client, 0, 1, &value), 1) << modbus_strerror(errno);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    }
};

TEST_F(Robustness, AFrameWhoseLengthDisagreesWithItsFunctionIsIllegalDataValue) {
    RawClient raw(device_.port());
    // Write multiple: two registers, a byte count of 4, but only 2 data bytes in the frame.
    raw.send(frame(1, {0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x12, 0x34}));
    EXPECT_EQ(raw.receive(9), (std::vector<uint8_t>{0, 1, 0, 0, 0, 3, 1, 0x90, 0x03}));
    // The stream is still in step: the next request on the same connection is answered.
    raw.send(frame(1, readOne, 2));
    EXPECT_EQ(raw.receive(11), (std::vector<uint8_t>{0, 2, 0, 0, 0, 5, 1, 0x03, 2, 0, 0}));
    ModbusClient client(device_.port());
    EXPECT_EQ(client.read(0, 2), (std::vector<uint16_t>{0, 0}));
}

TEST_F(Robustness, PipelinedRequestsAreAnsweredInOrder) {
    ModbusClient writer(device_.port());
    ASSERT_EQ(modbus_write_register(writer, 0, 0xCAFE), 1);
    RawClient raw(device_.port());
    auto two = frame(1, {0x06, 0x00, 0x00, 0x12, 0x34}, 1);  // write, then read it back
    auto read = frame(1, readOne, 2);
    two.insert(two.end(), read.begin(), read.end());
    raw.send(two);
    EXPECT_EQ(raw.receive(12 + 11),
              (std::vector<uint8_t>{0, 1, 0, 0, 0, 6, 1, 0x06, 0, 0,    0x12, 0x34,  //
                                    0, 2, 0, 0, 0, 5, 1, 0x03, 2, 0x12, 0x34}));
}

TEST_F(Robustness, GarbageDropsOnlyThatConnection) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"protocol identifier not 0", {0, 1, 0x12, 0x34, 0, 6, 1, 3, 0, 0, 0, 1}},
        {"length 0", {0, 1, 0, 0, 0, 0, 1}},
        {"length beyond a frame", {0, 1, 0, 0, 0x01, 0x00, 1, 3}},
        {"text", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient raw(device_.port());
        raw.send(c.bytes);
        EXPECT_TRUE(raw.closedByServer());
        expectServed();
    }
}

TEST_F(Robustness, HalfAFrameStallsNobodyElse) {
    RawClient hanging(device_.port());
    hanging.send({0, 1, 0, 0, 0, 6, 1, 0x03});  // and the rest never comes
    expectServed();
    {
        RawClient leaving(device_.port());
        leaving.send({0, 1, 0, 0, 0, 6, 1});
    }  // gone mid-frame
    expectServed();
    // The hanging client can still finish its frame and be answered.
    hanging.send({0, 0, 0, 1});
    EXPECT_EQ(hanging.receive(11), (std::vector<uint8_t>{0, 1, 0, 0, 0, 5, 1, 3, 2, 0, 0}));
}

TEST_F(Robustness, ConcurrentClientsWritingDifferentRegistersAllSeeTheirWrites) {
    constexpr int clients = 8, rounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            ModbusClient client(device_.port());
            const int base = 1000 + 10 * t;  // this client's own four registers
            for (int r = 0; r < rounds; ++r) {
                uint16_t values[4];
                for (int i = 0; i < 4; ++i) values[i] = static_cast<uint16_t>(t << 12 | r << 2 | i);
                bool ok =
                    (r % 2 ? modbus_write_registers(client, base, 4, values) == 4
                           : modbus_write_register(client, base, values[0]) == 1 &&
                                 modbus_write_registers(client, base + 1, 3, values + 1) == 3);
                uint16_t back[4] = {};
                ok = ok && modbus_read_registers(client, base, 4, back) == 4 &&
                     std::equal(values, values + 4, back);
                if (!ok) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    ModbusClient check(device_.port());
    for (int t = 0; t < clients; ++t)
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(check.read(1000 + 10 * t + i, 1)[0], t << 12 | (rounds - 1) << 2 | i);
}

TEST_F(Robustness, MoreThan1024ClientsAtOnce) {
    constexpr rlim_t wanted = 1100 + 64;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < wanted) GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
    rlimit saved = limit;
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);

    {
        // libmodbus waits with select(): its socket has to be opened below 1024.
        ModbusClient early(device_.port());
        std::vector<std::unique_ptr<RawClient>> crowd;
        for (int i = 0; i < 1100; ++i) crowd.push_back(std::make_unique<RawClient>(device_.port()));
        // The first and the last of the crowd are both answered: the server polls them all.
        for (auto* raw : {crowd.front().get(), crowd.back().get()}) {
            raw->send(frame(1, readOne));
            EXPECT_EQ(raw->receive(11), (std::vector<uint8_t>{0, 1, 0, 0, 0, 5, 1, 3, 2, 0, 0}));
        }
        EXPECT_EQ(modbus_write_register(early, 7, 0x0707), 1) << modbus_strerror(errno);
        EXPECT_EQ(early.read(7, 1), std::vector<uint16_t>{0x0707});
    }
    setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
