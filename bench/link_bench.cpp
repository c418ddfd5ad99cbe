// What the link costs over the wire: one Modbus request through the component, and the Read
// and Write commands through the whole stack (exchange code, component layer, component),
// against as many loopback echo round trips of the same requests. Both sides talk to the same
// kind of peer (loopback_peer.h), so the ratios are the client's own overhead.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/commands.h"
#include "bench/figures.h"
#include "bench/loopback_peer.h"
#include "com/apartment.h"
#include "exchange/exchange.h"
#include "runtime/ustring.h"
#include "tests/support/routes_file.h"

namespace {

constexpr int32_t G = ZO_INDEX_GROUP_MEMORY;

// Requests per command, one a slot: Read 7 (the STRING slot's 129 registers as 125 + 4), of
// which gathering leaves 3; Write of kCommandTexts 6 (the BOOL byte as a mask write, "abc"
// and its zero as two registers).
constexpr int kReadRequests = 7;
constexpr int kWriteRequests = 6;

// A read request of one register, as the echo side sends it.
constexpr uint8_t kRequest[12] = {0, 1, 0, 0, 0, 6, 1, 0x03, 0, 1, 0, 1};

struct Rig {
    bench::LoopbackPeer echo{bench::LoopbackPeer::Mode::Echo};
    bench::LoopbackPeer device{bench::LoopbackPeer::Mode::Device};
    testsupport::RoutesFile routes{testsupport::routeLine(device.port(), 1000, "0.0.0.0.0.0", 801)};
    com::ApartmentScope apartment;
    exchange::FormState state;
    bench::CommandView view;
    int echoFd = -1;

    Rig() {
        bench::startCommands(state, view);
        echoFd = bench::connectLoopback(echo.port());
    }
    ~Rig() { close(echoFd); }
};

Rig& rig() {
    static Rig r;
    return r;
}

void echoRoundTrips(benchmark::State& st, int count) {
    Rig& r = rig();
    for (auto _ : st) {
        for (int i = 0; i < count; ++i) {
            if (!bench::echoRoundTrip(r.echoFd, kRequest, sizeof kRequest)) {
                st.SkipWithError("the echo failed");
                return;
            }
        }
    }
}

void Echo_1(benchmark::State& st) { echoRoundTrips(st, 1); }
void Echo_6(benchmark::State& st) { echoRoundTrips(st, kWriteRequests); }
void Echo_7(benchmark::State& st) { echoRoundTrips(st, kReadRequests); }

void Link_request(benchmark::State& st) {
    Rig& r = rig();
    uint8_t value[2];
    int32_t cb = 0;
    for (auto _ : st) {
        if (r.state.rix->Read(G, 2, 2, &cb, value) < 0) {
            st.SkipWithError("the Read call failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
}

void Read_command(benchmark::State& st) {
    Rig& r = rig();
    bench::timeReadCommand(st, r.state, r.view);
}

void Write_command(benchmark::State& st) {
    Rig& r = rig();
    bench::timeWriteCommand(st, r.state, r.view);
}

void registerAll() {
    const std::pair<const char*, void (*)(benchmark::State&)> all[] = {
        {"Echo/1", &Echo_1},
        {"Echo/6", &Echo_6},
        {"Echo/7", &Echo_7},
        {"Link/request", &Link_request},
        {"Read/command", &Read_command},
        {"Write/command", &Write_command},
    };
    for (auto [name, fn] : all) bench::registerRoundTrips(name, fn);
    // Information: on loopback this ratio swings with where the threads land, more than any
    // change of the link moves it; the spread shows by how much.
    bench::addRatio("one request through the link / 1 echo round trip", "Link/request", "Echo/1");
    bench::addRatio("Read command / 7 echo round trips", "Read/command", "Echo/7",
                    bench::Goal::AtMost, 1.15);
    bench::addRatio("Write command / 6 echo round trips", "Write/command", "Echo/6",
                    bench::Goal::AtMost, 1.15);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        rig();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "link_bench: %s\n", e.what());
        return 1;
    }
    registerAll();
    return bench::runInRandomOrder(argc, argv);
}
