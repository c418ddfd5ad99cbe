// The page's parts without a browser: the JSON its script reads (every text escaped, a slot
// beyond a small memory marked), the feed that wakes its streams, and the hosts it answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "device/page/change_feed.h"
#include "device/page/page_server.h"
#include "device/page/page_state.h"
#include "runtime/convert.h"
#include "tests/support/locale_scope.h"

namespace {

using namespace std::chrono_literals;

TEST(PageJson, EscapesEverythingThatCouldEndAStringOrAMarkupContext) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"</script><b>&", "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\""},
        {"\n\t\x01\x1f", "\"\\n\\t\\u0001\\u001f\""},
        {"\xff", "\"\xef\xbf\xbd\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
    };
    for (const auto& c : cases) EXPECT_EQ(device::jsonString(c.in), c.out) << c.in;
}

TEST(PageJson, HoldsTheWindowsTextsAndTheBytesAndMarksSlotsBeyondTheMemory) {
    const testsupport::LocaleScope plain("C");
    std::vector<uint8_t> memory(device::kPageBytes, 0);
    memory[0] = 0x7F;
    const float real = 0.1f;
    std::memcpy(memory.data() + 8, &real, sizeof real);
    std::memcpy(memory.data() + 100, "<i>", 4);
    const std::string json = device::pageStateJson(7, 131072, 2, memory);
    EXPECT_EQ(json.rfind("{\"version\":7,\"size\":131072,\"pages\":2,\"slots\":[", 0), 0u) << json;
    EXPECT_NE(json.find("\"name\":\"BOOL\",\"label\":\"BOOL\\u003c-\\u003eByte\",\"offset\":0,"
                        "\"length\":1,\"text\":\"True\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"text\":\"0.100000001490116\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"text\":\"\\u003ci\\u003e\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"bytes\":\"7f00000000000000cdcccc3d"), std::string::npos) << json;

    // 64 bytes: the first five slots fit, the STRING does not.
    const std::string small = device::pageStateJson(1, 64, 0, std::vector<uint8_t>(64, 0));
    EXPECT_NE(
        small.find("\"name\":\"LREAL\",\"label\":\"LREAL\\u003c-\\u003eDouble\",\"offset\":12,"
                   "\"length\":8,\"text\":\"0\""),
        std::string::npos)
        << small;
    EXPECT_NE(small.find("\"offset\":100,\"length\":257,\"text\":null"), std::string::npos)
        << small;
    EXPECT_NE(small.find("\"bytes\":\"" + std::string(128, '0') + "\"}"), std::string::npos);
}

TEST(ChangeFeed, AWaiterWakesOnAChangeAndNotBefore) {
    device::ChangeFeed feed;
    const uint64_t seen = feed.version();
    // Nothing changes: the wait runs out with the same version.
    EXPECT_EQ(feed.waitPast(seen, 20ms), seen);

    std::atomic<uint64_t> woke{0};
    std::thread waiter([&] { woke = feed.waitPast(seen, 10s); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woke.load(), 0u);
    const auto start = std::chrono::steady_clock::now();
    feed.changed();
    waiter.join();
    EXPECT_NE(woke.load(), seen);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ChangeFeed, NoChangeIsLostBetweenLookingAndSleeping) {
    device::ChangeFeed feed;
    // Each round the writer changes the memory while the waiter may be just about to sleep;
    // a lost wake-up would leave the waiter for the whole 10 s.
    for (int round = 0; round < 2000; ++round) {
        const uint64_t seen = feed.version();
        std::thread writer([&] { feed.changed(); });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(feed.waitPast(seen, 10s), seen);
        writer.join();
        ASSERT_LT(std::chrono::steady_clock::now() - start, 5s) << "round " << round;
    }
}

TEST(ChangeFeed, StopReleasesEveryWaiter) {
    device::ChangeFeed feed;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { feed.waitPast(feed.version(), 10s); });
    std::this_thread::sleep_for(20ms);
    const auto start = std::chrono::steady_clock::now();
    feed.stop();
    for (auto& t : waiters) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(feed.stopped());
}

// A name that another site's page reaches us through is its own, never one of these: so a
// request is answered only for an address literal, localhost or the name given, with the
// page's port.
TEST(PageHost, OnlyAddressesLocalhostAndTheGivenNameWithThePagesPort) {
    struct Case {
        const char* header;
        const char* given;
        int port;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080, true},
        {"10.1.2.3:8080", "0.0.0.0", 8080, true},
        {"[::1]:8080", "::1", 8080, true},
        {"[fe80::1]:8080", "0.0.0.0", 8080, true},
        {"localhost:8080", "127.0.0.1", 8080, true},
        {"LOCALHOST:8080", "127.0.0.1", 8080, true},
        {"sim.lan:8080", "sim.lan", 8080, true},
        {"Sim.Lan:8080", "sim.lan", 8080, true},
        {"sim.lan", "sim.lan", 80, true},
        {"other.lan:8080", "sim.lan", 8080, false},
        {"sim.lan.evil.example:8080", "sim.lan", 8080, false},
        {"localhost.:8080", "127.0.0.1", 8080, false},
        {"127.0.0.1.nip.io:8080", "127.0.0.1", 8080, false},
        {"1.2.3:8080", "0.0.0.0", 8080, false},
        {"sim.lan:8081", "sim.lan", 8080, false},
        {"sim.lan", "sim.lan", 8080, false},
        {"sim.lan:", "sim.lan", 8080, false},
        {"[::1]", "::1", 8080, false},
        {"[zz]:8080", "0.0.0.0", 8080, false},
        {"localhost:8080:8080", "127.0.0.1", 8080, false},
        {":8080", "0.0.0.0", 8080, false},
        {"", "0.0.0.0", 8080, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(device::pageHostAllowed(c.header, c.given, c.port), c.allowed)
            << "Host " << c.header << ", given " << c.given << ", port " << c.port;
}

}  // namespace
