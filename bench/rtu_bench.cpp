// The Read command over a serial line (Modbus RTU, 8E1: 11 bits a character) at 9600 and at
// 115200 baud, against its floor: the time its bytes take on the wire at that rate plus the
// silence of 3.5 characters (1.75 ms above 19200 baud) the line requires before every frame;
// and, with and without a map, against the least wire time for the registers it needs.
// Each line is two pseudo-terminals joined by a wire that passes each byte only after its
// character time, so what is measured is the wire time plus everything the stack adds
// (exchange code, component layer, component, the RTU framing and its silences, the
// simulator, and the pseudo-terminals). The same Read over a wire that does not pace is what
// the stack costs with the silences.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/commands.h"
#include "bench/figures.h"
#include "bench/paced_wire.h"
#include "com/apartment.h"
#include "exchange/exchange.h"
#include "tests/support/device_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kBitsPerCharacter = 11;  // start, 8 data, even parity, stop

// The silence before a frame at `baud`, in microseconds.
double gapUs(int baud) { return baud > 19200 ? 1750.0 : 3.5 * kBitsPerCharacter * 1e6 / baud; }

// The window's state linked to a simulator on a serial line of its own.
struct Window {
    exchange::FormState state;
    bench::CommandView view;
};

// The six side by side in holding registers 0..25, the STRING in 16 of them: one request.
constexpr const char* kTogether =
    "  map 0   BOOL   holding:0\n"
    "  map 2   INT    holding:1\n"
    "  map 4   DINT   holding:2\n"
    "  map 8   REAL   holding:4\n"
    "  map 12  LREAL  holding:6\n"
    "  map 100 STRING holding:10 size=32\n";

// The least time on the wire for reads of `counts` registers, a request each: request frames
// of 8 bytes, answers of 5 + 2n, each frame after its silence.
double leastWireUs(std::initializer_list<int> counts, int baud) {
    double us = 0;
    for (int n : counts) us += (8 + 5 + 2 * n) * kBitsPerCharacter * 1e6 / baud + 2 * gapUs(baud);
    return us;
}

// Routes the window's pair to `line` for the connection start; the link keeps the line.
void connect(const testsupport::TempDir& dir, Window& w, const std::string& line, int baud,
             const char* map) {
    const std::string routes = dir.file("routes");
    std::ofstream(routes) << "0.0.0.0.0.0 801 rtu:" << line << " baud=" << baud
                          << " unit=1 timeout=5000\n"
                          << map;
    setenv("ZORIX_ROUTES", routes.c_str(), 1);
    bench::startCommands(w.state, w.view);
}

// link - wire.left() | wire | wire.right() - simulator; `pace` false: a wire that passes
// each byte at once, the line still set to `rate`.
struct PacedLine {
    PacedLine(const testsupport::TempDir& dir, int rate, bool pace = true, const char* map = "")
        : baud(rate),
          wire(pace ? rate : 1'000'000'000, kBitsPerCharacter),
          simulator({"--rtu", wire.right(), "--baud", std::to_string(rate)}) {
        connect(dir, window, wire.left(), rate, map);
    }
    int baud;
    bench::PacedWire wire;
    testsupport::DeviceProcess simulator;
    Window window;
};

struct Rig {
    testsupport::TempDir dir{"zorix-rtu-bench"};
    com::ApartmentScope apartment;
    PacedLine slow{dir, 9600};
    PacedLine fast{dir, 115200};
    PacedLine unpaced{dir, 115200, false};
    PacedLine slowMapped{dir, 9600, true, kTogether};
    PacedLine fastMapped{dir, 115200, true, kTogether};
};

Rig& rig() {
    static Rig r;
    return r;
}

void readOn(benchmark::State& st, PacedLine& line) {
    const uint64_t bytesBefore = line.wire.bytesCarried();
    const uint64_t framesBefore = line.wire.framesCarried();
    bench::timeReadCommand(st, line.window.state, line.window.view);
    const double n = double(st.iterations());
    const double bytes = double(line.wire.bytesCarried() - bytesBefore) / n;
    const double frames = double(line.wire.framesCarried() - framesBefore) / n;
    const std::string rate = std::to_string(line.baud);
    bench::setFigure("RTU Read bytes on the wire at " + rate, bytes, "bytes");
    bench::setFigure("RTU Read frames on the wire at " + rate, frames, "frames");
    bench::setFigure("RTU least silence between frames at " + rate,
                     double(line.wire.leastSilence().count()) / 1000.0, "us");
    bench::setFigure("RTU Read floor at " + rate,
                     bytes * kBitsPerCharacter * 1e6 / line.baud + frames * gapUs(line.baud), "us");
}

void Read_9600(benchmark::State& st) { readOn(st, rig().slow); }
void Read_115200(benchmark::State& st) { readOn(st, rig().fast); }

void timeRead(benchmark::State& st, PacedLine& line) {
    bench::timeReadCommand(st, line.window.state, line.window.view);
}
void Read_9600_mapped(benchmark::State& st) { timeRead(st, rig().slowMapped); }
void Read_115200_mapped(benchmark::State& st) { timeRead(st, rig().fastMapped); }

void Read_straight(benchmark::State& st) {
    Window& w = rig().unpaced.window;
    bench::timeReadCommand(st, w.state, w.view);
}

void registerAll() {
    constexpr int kRepetitions = 5;
    for (auto [name, fn] : {std::pair{"RtuRead/9600-wire", &Read_9600},
                            std::pair{"RtuRead/115200-wire", &Read_115200},
                            std::pair{"RtuRead/pseudo-terminal", &Read_straight},
                            std::pair{"RtuRead/9600-wire-mapped", &Read_9600_mapped},
                            std::pair{"RtuRead/115200-wire-mapped", &Read_115200_mapped}}) {
        benchmark::RegisterBenchmark(name, fn)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->MinTime(0.5)
            ->Repetitions(kRepetitions)
            ->ReportAggregatesOnly(true);
        bench::useMedianTime(name, std::string(name) + " per command");
    }
    for (const char* rate : {"9600", "115200"})
        bench::addRatio(std::string("RTU Read command at ") + rate + " baud / its floor",
                        std::string("RtuRead/") + rate + "-wire per command",
                        std::string("RTU Read floor at ") + rate, bench::Goal::AtMost, 1.05);
    // Against the least wire time of the registers the Read needs, each stretch read without
    // its gaps in as few requests as 125 a request allow. Without a map: 0..9 and the STRING
    // slot's 50..178; with the map that keeps the six together: 0..25.
    for (const int baud : {9600, 115200}) {
        const std::string rate = std::to_string(baud);
        bench::setFigure("least wire time at " + rate, leastWireUs({10, 125, 4}, baud), "us");
        bench::setFigure("least wire time at " + rate + ", mapped", leastWireUs({26}, baud), "us");
        const double target = baud == 9600 ? 1.10 : 1.20;
        bench::addRatio("RTU Read command at " + rate + " baud / least wire time for its registers",
                        "RtuRead/" + rate + "-wire per command", "least wire time at " + rate,
                        bench::Goal::AtMost, target);
        bench::addRatio(
            "RTU Read command at " + rate + " baud, mapped / least wire time for its registers",
            "RtuRead/" + rate + "-wire-mapped per command",
            "least wire time at " + rate + ", mapped", bench::Goal::AtMost, target);
    }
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
