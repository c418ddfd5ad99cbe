// The Read and Write commands through the whole stack (exchange code, component layer,
// component, TCP, simulator) against Modbus requests sent directly with libmodbus on one
// connection to the same simulator: the Read against one request a slot, and against its
// registers in the fewest requests; the Write against the same requests.
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/commands.h"
#include "bench/figures.h"
#include "com/apartment.h"
#include "exchange/exchange.h"
#include "runtime/ustring.h"
#include "tests/support/device_process.h"
#include "tests/support/temp_dir.h"

namespace {

// One simulator, the window's state linked to it through the component in process, the
// same through the component as a local server, and a plain libmodbus connection to the same
// simulator, for the whole program.
struct Rig {
    testsupport::DeviceProcess device;
    testsupport::TempDir temp{"zorix-bench"};  // removed with all in it
    std::string routesPath = temp.file("routes");
    com::ApartmentScope apartment;
    exchange::FormState state;
    bench::CommandView view;
    modbus_t* direct = nullptr;
    exchange::FormState localState;
    bench::CommandView localView;

    Rig() {
        std::ofstream(routesPath) << "0.0.0.0.0.0 801 127.0.0.1:" << device.port()
                                  << " unit=1 timeout=1000\n";
        setenv("ZORIX_ROUTES", routesPath.c_str(), 1);
        bench::startCommands(state, view);

        // The local form: the same registration hosted by the surrogate.
        setenv("ZORIX_COM_REGISTRY", ZORIX_BENCH_LOCAL_REGISTRY, 1);
        exchange::formCreate(localState, localView);
        unsetenv("ZORIX_COM_REGISTRY");
        if (!localView.message.empty() || !localState.rix)
            throw std::runtime_error("the local server's connection start failed: " +
                                     rtl::toUtf8(localView.message));

        direct = modbus_new_tcp("127.0.0.1", device.port());
        if (!direct || modbus_set_slave(direct, 1) != 0 || modbus_connect(direct) != 0)
            throw std::runtime_error(std::string("direct connection: ") + modbus_strerror(errno));
        modbus_set_response_timeout(direct, 1, 0);
    }
    ~Rig() {
        if (direct) {
            modbus_close(direct);
            modbus_free(direct);
        }
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

template <class T>
void copyToRegisters(const T& value, uint16_t* regs) {
    std::memcpy(regs, &value, sizeof value);  // the little-endian image, as the component sends
}

// The Read command's registers in the fewest requests: the five numbers' 0..9 in one, the
// STRING slot's 50..178 as 125 + 4.
bool fewestRead(modbus_t* ctx, uint16_t* regs) {
    return modbus_read_registers(ctx, 0, 10, regs) == 10 &&
           modbus_read_registers(ctx, 50, 125, regs + 50) == 125 &&
           modbus_read_registers(ctx, 175, 4, regs + 175) == 4;
}

// One request a slot, as the component sends them with gather=off: the five value slots
// register by register (0, 1, 2-3, 4-5, 6-9) and the STRING slot's 129 registers 50..178 as
// 125 + 4.
bool directRead(modbus_t* ctx, uint16_t* regs) {
    return modbus_read_registers(ctx, 0, 1, regs) == 1 &&
           modbus_read_registers(ctx, 1, 1, regs + 1) == 1 &&
           modbus_read_registers(ctx, 2, 2, regs + 2) == 2 &&
           modbus_read_registers(ctx, 4, 2, regs + 4) == 2 &&
           modbus_read_registers(ctx, 6, 4, regs + 6) == 4 &&
           modbus_read_registers(ctx, 50, 125, regs + 50) == 125 &&
           modbus_read_registers(ctx, 175, 4, regs + 175) == 4;
}

// The requests it sends for the Write command of kCommandTexts: the BOOL byte as a mask write of
// the low byte of register 0, whole registers for the rest; "abc" and its zero are two registers.
struct DirectWrite {
    uint16_t intReg[1], dintRegs[2], realRegs[2], lrealRegs[4], stringRegs[2];
    DirectWrite() {
        copyToRegisters(int16_t(-1), intReg);
        copyToRegisters(int32_t(100000), dintRegs);
        copyToRegisters(0.5f, realRegs);
        copyToRegisters(2.25, lrealRegs);
        const char text[4] = {'a', 'b', 'c', '\0'};
        std::memcpy(stringRegs, text, sizeof text);
    }
    bool send(modbus_t* ctx) const {
        return modbus_mask_write_register(ctx, 0, 0xFF00, 0x00FF) == 1 &&
               modbus_write_registers(ctx, 1, 1, intReg) == 1 &&
               modbus_write_registers(ctx, 2, 2, dintRegs) == 2 &&
               modbus_write_registers(ctx, 4, 2, realRegs) == 2 &&
               modbus_write_registers(ctx, 6, 4, lrealRegs) == 4 &&
               modbus_write_registers(ctx, 50, 2, stringRegs) == 2;
    }
};

void Write_full(benchmark::State& st) {
    Rig& r = rig();
    bench::timeWriteCommand(st, r.state, r.view);
}

void Write_local(benchmark::State& st) {
    Rig& r = rig();
    bench::timeWriteCommand(st, r.localState, r.localView);
}

void Write_direct(benchmark::State& st) {
    Rig& r = rig();
    DirectWrite w;
    for (auto _ : st) {
        if (!w.send(r.direct)) {
            st.SkipWithError(modbus_strerror(errno));
            break;
        }
    }
}

void Read_full(benchmark::State& st) {
    Rig& r = rig();
    bench::timeReadCommand(st, r.state, r.view);
}

void Read_local(benchmark::State& st) {
    Rig& r = rig();
    bench::timeReadCommand(st, r.localState, r.localView);
}

// One call that does not reach the device, through the local server: the round trip alone.
void Call_local(benchmark::State& st) {
    IZoRixSync& rix = *rig().localState.rix;
    int32_t ms = 0;
    for (auto _ : st) {
        if (rix.GetTimeout(&ms) < 0) {
            st.SkipWithError("GetTimeout failed");
            break;
        }
    }
}

template <bool (*read)(modbus_t*, uint16_t*)>
void readDirect(benchmark::State& st) {
    Rig& r = rig();
    std::array<uint16_t, 179> regs{};
    for (auto _ : st) {
        if (!read(r.direct, regs.data())) {
            st.SkipWithError(modbus_strerror(errno));
            break;
        }
        benchmark::DoNotOptimize(regs.data());
    }
}

constexpr int kRepetitions = 7;

void registerAll() {
    for (auto [name, fn] :
         {std::pair{"Write/full", &Write_full}, std::pair{"Write/direct", &Write_direct},
          std::pair{"Read/full", &Read_full}, std::pair{"Read/direct", &readDirect<directRead>},
          std::pair{"Read/fewest", &readDirect<fewestRead>}, std::pair{"Write/local", &Write_local},
          std::pair{"Read/local", &Read_local}, std::pair{"Call/local", &Call_local}}) {
        bench::minMax(benchmark::RegisterBenchmark(name, fn))
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->MinTime(0.3)
            ->Repetitions(kRepetitions)
            ->ReportAggregatesOnly(true);
        bench::useMedianTime(name, std::string(name) + " per command");
    }
    bench::addRatio("Read command full/direct", "Read/full per command", "Read/direct per command",
                    bench::Goal::AtMost, 1.10);
    bench::addRatio("Read command full / libmodbus, the same registers in the fewest requests",
                    "Read/full per command", "Read/fewest per command", bench::Goal::AtMost, 1.15);
    bench::addRatio("Write command full/direct", "Write/full per command",
                    "Write/direct per command", bench::Goal::AtMost, 1.10);
    // The link as a local server against the same link in process: what the socket round
    // trips of the six calls add to a command. Information: it swings with where the two
    // processes' threads land; the spread shows by how much.
    bench::addRatio("Read command local/in-process", "Read/local per command",
                    "Read/full per command");
    bench::addRatio("Write command local/in-process", "Write/local per command",
                    "Write/full per command");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        rig();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exchange_bench: %s\n", e.what());
        return 1;
    }
    registerAll();
    return bench::runInRandomOrder(argc, argv);
}
