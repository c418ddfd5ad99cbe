// Thirty-two links at once against one simulator, each created through the component on a
// thread of its own, each writing its own DINT and LREAL (one call for both) and reading them
// back 10,000 times; some also read a neighbour's slot while the neighbour writes it. Every
// 16-bit half of each value is built from one counter, so a value made of two writes, a lost
// write or a write that landed in another slot is seen.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/apartment.h"
#include "link/ZoRixDll_TLB.h"
#include "tests/support/device_process.h"
#include "tests/support/routes_file.h"

namespace faultstest {
namespace {

constexpr int32_t G = ZO_INDEX_GROUP_MEMORY;
constexpr int kClients = 32;
constexpr int kRounds = 10000;
// One slot a client: the DINT at +0, the LREAL at +4; whole registers, as the window's are.
constexpr int kSlotBytes = 12;
constexpr int kFirstSlot = 1000;
// Every fourth client also reads the slot of the next one, every fourth round.
constexpr int kCrossReaderEvery = 4;

int32_t slotOffset(int client) { return kFirstSlot + client * 16; }

// Both halves carry the counter, each in its own disguise, and the client's number.
uint32_t dintOf(int client, uint32_t k) { return (k << 16) | (k ^ (0x5A00u + uint32_t(client))); }
// A finite double between 2 and 4 whose four 16-bit registers all depend on the counter.
uint64_t lrealOf(int client, uint32_t k) {
    uint64_t high = 0x40000000u | (k << 8) | uint32_t(client);
    uint64_t low = (uint64_t(k ^ 0xA5A5u) << 16) | (k ^ 0x1234u);
    return (high << 32) | low;
}

// The counter a DINT stands for, or -1 when its halves come from different writes or another
// client.
long counterOfDint(int client, uint32_t v) {
    uint32_t k = v >> 16;
    return (v & 0xFFFF) == (k ^ (0x5A00u + uint32_t(client))) ? long(k) : -1;
}
long counterOfLreal(int client, uint64_t v) {
    uint32_t high = uint32_t(v >> 32), low = uint32_t(v);
    uint32_t k = (high >> 8) & 0xFFFF;
    if ((high >> 24) != 0x40 || (high & 0xFF) != uint32_t(client)) return -1;
    if ((low >> 16) != (k ^ 0xA5A5u) || (low & 0xFFFF) != (k ^ 0x1234u)) return -1;
    return long(k);
}

struct Tally {
    std::atomic<long> errors{0}, lost{0}, torn{0}, crossReads{0};
    std::mutex m;
    std::vector<std::string> firstProblems;
    void note(std::atomic<long>& counter, const std::string& what) {
        if (++counter > 3) return;
        std::lock_guard lock(m);
        firstProblems.push_back(what);
    }
};

void runClient(int client, Tally& tally) {
    com::ApartmentScope apartment;
    IZoRixSyncPtr rix;
    try {
        IZoClientPtr c = CoZoClient::Create();
        NemNetId id{{1, 2, 3, 4, 5, 6}};
        if (ZoStatus s = c->Connect(&id, 801, rix.put()); s < 0) {
            tally.note(tally.errors,
                       "client " + std::to_string(client) + ": Connect " + std::to_string(s));
            return;
        }
    } catch (const std::exception& e) {
        tally.note(tally.errors, std::string("Create: ") + e.what());
        return;
    }
    const int32_t own = slotOffset(client);
    const int neighbour = (client + 1) % kClients;
    long lastSeen = 0;  // the neighbour's counter never goes back
    for (uint32_t k = 1; k <= uint32_t(kRounds); ++k) {
        const std::string where =
            "client " + std::to_string(client) + " round " + std::to_string(k);
        const uint32_t dint = dintOf(client, k);
        const uint64_t lreal = lrealOf(client, k);
        uint8_t slot[kSlotBytes];
        std::memcpy(slot, &dint, 4);
        std::memcpy(slot + 4, &lreal, 8);
        // One call for both, so a reader must find them from the same round.
        if (ZoStatus s = rix->Write(G, own, kSlotBytes, slot); s < 0) {
            tally.note(tally.errors, where + ": Write " + std::to_string(s));
            continue;
        }
        uint8_t back[kSlotBytes];
        int32_t cb = 0;
        if (ZoStatus s = rix->Read(G, own, kSlotBytes, &cb, back); s < 0) {
            tally.note(tally.errors, where + ": Read " + std::to_string(s));
            continue;
        }
        uint32_t dintBack;
        uint64_t lrealBack;
        std::memcpy(&dintBack, back, 4);
        std::memcpy(&lrealBack, back + 4, 8);
        if (dintBack != dint || lrealBack != lreal)
            tally.note(tally.lost, where + ": read back another value");

        if (client % kCrossReaderEvery != 0 || k % kCrossReaderEvery != 0) continue;
        uint8_t other[kSlotBytes];
        if (ZoStatus s = rix->Read(G, slotOffset(neighbour), kSlotBytes, &cb, other); s < 0) {
            tally.note(tally.errors, where + ": neighbour Read " + std::to_string(s));
            continue;
        }
        ++tally.crossReads;
        uint32_t d;
        uint64_t l;
        std::memcpy(&d, other, 4);
        std::memcpy(&l, other + 4, 8);
        if (d == 0 && l == 0) continue;  // the neighbour has not written yet
        long kd = counterOfDint(neighbour, d), kl = counterOfLreal(neighbour, l);
        if (kd < 0 || kl < 0 || kd != kl) {
            tally.note(tally.torn, where + ": neighbour's slot mixes writes");
        } else if (kl < lastSeen) {
            tally.note(tally.lost, where + ": neighbour's slot went back");
        } else {
            lastSeen = kl;
        }
    }
}

TEST(Load, ThirtyTwoClientsLoseAndTearNothing) {
    testsupport::DeviceProcess device({"--size", "2048"});
    testsupport::RoutesFile routes(testsupport::routeLine(device.port(), 10000));
    Tally tally;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) threads.emplace_back(runClient, i, std::ref(tally));
    for (auto& t : threads) t.join();

    for (const auto& p : tally.firstProblems) ADD_FAILURE() << p;
    EXPECT_EQ(tally.errors.load(), 0);
    EXPECT_EQ(tally.lost.load(), 0);
    EXPECT_EQ(tally.torn.load(), 0);
    // The readers did see the neighbours at work.
    EXPECT_EQ(tally.crossReads.load(),
              long(kClients / kCrossReaderEvery) * (kRounds / kCrossReaderEvery));
}

}  // namespace
}  // namespace faultstest
