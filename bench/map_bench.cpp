// The Read command on a paced serial line at 9600 baud (Modbus RTU, 8E1: 11 bits a character)
// with the six slots mapped, the STRING to 32 bytes, against the same command on a route
// without a map, which fetches the STRING slot's 257 bytes whole. Each route has a line and
// a simulator of its own; the simulator logs its requests (-v), which are counted, with the
// bytes on the wire, around one command outside the timed loop.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/commands.h"
#include "bench/figures.h"
#include "bench/paced_wire.h"
#include "com/apartment.h"
#include "exchange/exchange.h"
#include "tests/support/device_process.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kBaud = 9600;
constexpr int kBitsPerCharacter = 11;  // start, 8 data, even parity, stop

// The six slots where the simulator's little-endian image keeps them, so that both routes
// see the same values: low word first, a text's earlier character in the low byte.
constexpr const char* kMap =
    "  map 0   BOOL   holding:0\n"
    "  map 2   INT    holding:1\n"
    "  map 4   DINT   holding:2\n"
    "  map 8   REAL   holding:4\n"
    "  map 12  LREAL  holding:6\n"
    "  map 100 STRING holding:50 size=32 order=BADC\n";

// The window's state on a paced line of its own to a simulator of its own.
struct Line {
    testsupport::PtyPair link, device;
    bench::PacedWire wire{link.b(), device.a(), kBaud, kBitsPerCharacter};
    testsupport::DeviceProcess simulator{
        {"--rtu", device.b(), "--baud", std::to_string(kBaud), "-v"}};
    exchange::FormState state;
    bench::CommandView view;

    // The connection start with this route for the window's address, then one Write.
    Line(testsupport::TempDir& dir, const std::string& name, const std::string& options,
         const std::string& map) {
        const std::string routes = dir.file(name);
        std::ofstream(routes) << "0.0.0.0.0.0 801 rtu:" << link.a() << " baud=" << kBaud
                              << " unit=1 timeout=5000" << options << "\n"
                              << map;
        setenv("ZORIX_ROUTES", routes.c_str(), 1);
        bench::startCommands(state, view);
    }

    // One Read command: its requests, as the simulator logged them, and the time its bytes
    // take on the wire, as figures named after `route`.
    void countOneRead(const std::string& route) {
        const size_t before = lines(simulator.errorOutput());
        const uint64_t carried = wire.bytesCarried();
        exchange::readCommand(state, view);
        if (!view.message.empty()) throw std::runtime_error("the Read command failed");
        bench::setFigure(route + " Read requests", double(lines(simulator.errorOutput()) - before),
                         "requests");
        bench::setFigure(route + " Read wire time",
                         double(wire.bytesCarried() - carried) * kBitsPerCharacter * 1e6 / kBaud,
                         "us");
    }

    static size_t lines(const std::string& log) {
        size_t n = 0;
        for (size_t at = log.find("registers ("); at != std::string::npos;
             at = log.find("registers (", at + 1))
            ++n;
        return n;
    }
};

struct Rig {
    testsupport::TempDir dir{"zorix-map-bench"};
    com::ApartmentScope apartment;
    Line mapped{dir, "mapped", " order=CDAB", kMap};
    Line unmapped{dir, "unmapped", "", ""};
};

Rig& rig() {
    static Rig r;
    return r;
}

void Read_mapped(benchmark::State& st) {
    bench::timeReadCommand(st, rig().mapped.state, rig().mapped.view);
}

void Read_unmapped(benchmark::State& st) {
    bench::timeReadCommand(st, rig().unmapped.state, rig().unmapped.view);
}

void registerAll() {
    constexpr int kRepetitions = 5;
    for (auto [name, fn] : {std::pair{"MapRead/9600-mapped", &Read_mapped},
                            std::pair{"MapRead/9600-unmapped", &Read_unmapped}}) {
        benchmark::RegisterBenchmark(name, fn)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3)
            ->Repetitions(kRepetitions)
            ->ReportAggregatesOnly(true);
        bench::useMedianTime(name, std::string(name) + " per command", "us");
    }
    bench::addLimit("Read command requests, mapped", "mapped Read requests", bench::Goal::AtMost,
                    6);
    bench::addRatio("Read command at 9600 baud, mapped / unmapped",
                    "MapRead/9600-mapped per command", "MapRead/9600-unmapped per command",
                    bench::Goal::AtMost, 0.45);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        rig().mapped.countOneRead("mapped");
        rig().unmapped.countOneRead("unmapped");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "map_bench: %s\n", e.what());
        return 1;
    }
    registerAll();
    return bench::runInRandomOrder(argc, argv);
}
