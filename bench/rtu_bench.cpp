// The Read command over a serial line (Modbus RTU at 115200 baud, 8E1: 11 bits a character)
// against the time its frames need on the wire at that rate. The line is two pseudo-terminal
// pairs joined by a wire that passes each byte only after its character time, so what is
// measured is the wire time plus everything the stack adds (exchange code, component layer,
// component, libmodbus's framing, the simulator, and the pseudo-terminals). libmodbus adds no
// silence between frames of its own (no RTS control): the wire time is the bytes carried
// times 11 bits over 115200. The same Read on one pseudo-terminal pair without the wire is
// what the stack costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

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

constexpr int kBaud = 115200;
constexpr int kBitsPerCharacter = 11;  // start, 8 data, even parity, stop

// The window's state linked to a simulator on a serial line of its own.
struct Window {
    exchange::FormState state;
    bench::CommandView view;
};

// Two lines to two simulators: one through the paced wire, one straight.
struct Rig {
    testsupport::TempDir dir{"zorix-rtu-bench"};
    com::ApartmentScope apartment;
    // link - pacedLink.a | pacedLink.b - wire - pacedDevice.a | pacedDevice.b - simulator
    testsupport::PtyPair pacedLink, pacedDevice;
    bench::PacedWire wire{pacedLink.b(), pacedDevice.a(), kBaud, kBitsPerCharacter};
    testsupport::DeviceProcess pacedSimulator{
        {"--rtu", pacedDevice.b(), "--baud", std::to_string(kBaud)}};
    testsupport::PtyPair straight;
    testsupport::DeviceProcess straightSimulator{
        {"--rtu", straight.b(), "--baud", std::to_string(kBaud)}};
    Window paced, unpaced;

    Rig() {
        connect(paced, pacedLink.a());
        connect(unpaced, straight.a());
    }

    // Routes the window's pair to `line` for the connection start; the link keeps the line.
    void connect(Window& w, const std::string& line) {
        const std::string routes = dir.file("routes");
        std::ofstream(routes) << "0.0.0.0.0.0 801 rtu:" << line << " baud=" << kBaud
                              << " unit=1 timeout=2000\n";
        setenv("ZORIX_ROUTES", routes.c_str(), 1);
        bench::startCommands(w.state, w.view);
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

void Read_wire(benchmark::State& st) {
    Rig& r = rig();
    const uint64_t before = r.wire.bytesCarried();
    bench::timeReadCommand(st, r.paced.state, r.paced.view);
    const double bytes = double(r.wire.bytesCarried() - before) / double(st.iterations());
    bench::setFigure("RTU Read bytes on the wire per command", bytes, "bytes");
    bench::setFigure("RTU Read wire time per command", bytes * kBitsPerCharacter * 1e6 / kBaud,
                     "us");
}

void Read_straight(benchmark::State& st) {
    Rig& r = rig();
    bench::timeReadCommand(st, r.unpaced.state, r.unpaced.view);
}

void registerAll() {
    constexpr int kRepetitions = 5;
    for (auto [name, fn] : {std::pair{"RtuRead/115200-wire", &Read_wire},
                            std::pair{"RtuRead/pseudo-terminal", &Read_straight}}) {
        benchmark::RegisterBenchmark(name, fn)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->MinTime(0.5)
            ->Repetitions(kRepetitions)
            ->ReportAggregatesOnly(true);
        bench::useMedianTime(name, std::string(name) + " per command");
    }
    bench::addRatio("RTU Read command at 115200 baud / its wire time",
                    "RtuRead/115200-wire per command", "RTU Read wire time per command");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        rig();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rtu_bench: %s\n", e.what());
        return 1;
    }
    registerAll();
    return bench::run(argc, argv);
}
