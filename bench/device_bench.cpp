// zorix-device under load: requests per second with one client and with 32 at once, each on
// its own connection, every client reading its own registers for the same fixed time. The
// simulator serves all connections from one poll loop, so this shows whether it keeps up as
// a whole (no collapse) and shares itself out (no client starved).
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device_process.h"
#include "figures.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDuration = std::chrono::seconds(2);
constexpr int kRegistersPerRequest = 8;

testsupport::DeviceProcess& device() {
    static testsupport::DeviceProcess d;
    return d;
}

struct ClientResult {
    long requests = 0;
    long errors = 0;
};

struct Outcome {
    double seconds = 0;
    std::vector<ClientResult> clients;
};

// All clients connect first, then start together and stop at the same deadline.
Outcome runClients(int count) {
    std::vector<modbus_t*> contexts;
    for (int i = 0; i < count; ++i) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", device().port());
        if (!ctx || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
            if (ctx) modbus_free(ctx);
            for (modbus_t* c : contexts) modbus_free(c);
            throw std::runtime_error("client cannot connect");
        }
        modbus_set_response_timeout(ctx, 2, 0);
        contexts.push_back(ctx);
    }
    Outcome outcome;
    outcome.clients.resize(static_cast<size_t>(count));
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            uint16_t regs[kRegistersPerRequest];
            ClientResult& mine = outcome.clients[static_cast<size_t>(i)];
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            while (!stop.load(std::memory_order_relaxed)) {
                if (modbus_read_registers(contexts[static_cast<size_t>(i)],
                                          i * kRegistersPerRequest, kRegistersPerRequest,
                                          regs) == kRegistersPerRequest)
                    ++mine.requests;
                else
                    ++mine.errors;
            }
        });
    }
    auto start = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(kDuration);
    stop.store(true);
    for (auto& t : threads) t.join();
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (modbus_t* c : contexts) {
        modbus_close(c);
        modbus_free(c);
    }
    return outcome;
}

void Device_clients(benchmark::State& st) {
    const int count = static_cast<int>(st.range(0));
    Outcome outcome;
    for (auto _ : st) {
        try {
            outcome = runClients(count);
        } catch (const std::exception& e) {
            st.SkipWithError(e.what());
            return;
        }
        st.SetIterationTime(outcome.seconds);
    }
    long total = 0, errors = 0;
    double slowest = 1e300;
    for (const ClientResult& c : outcome.clients) {
        total += c.requests;
        errors += c.errors;
        slowest = std::min(slowest, c.requests / outcome.seconds);
    }
    if (errors) st.SkipWithError("requests failed");
    double totalRate = total / outcome.seconds;
    double meanRate = totalRate / count;
    st.counters["total_req_per_s"] = totalRate;
    st.counters["slowest_client_req_per_s"] = slowest;
    st.counters["mean_client_req_per_s"] = meanRate;
    std::string prefix = std::to_string(count) + (count == 1 ? " client" : " clients");
    bench::setFigure(prefix + ": total requests per second", totalRate, "req/s");
    if (count > 1) {
        bench::setFigure(prefix + ": mean per client", meanRate, "req/s");
        bench::setFigure(prefix + ": slowest client", slowest, "req/s");
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        device();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "device_bench: %s\n", e.what());
        return 1;
    }
    benchmark::RegisterBenchmark("Device/clients", Device_clients)
        ->Arg(1)
        ->Arg(32)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    bench::addRatio("32 clients total / 1 client", "32 clients: total requests per second",
                    "1 client: total requests per second", bench::Goal::AtLeast, 1.0);
    bench::addRatio("32 clients: slowest / mean", "32 clients: slowest client",
                    "32 clients: mean per client", bench::Goal::AtLeast, 0.5);
    return bench::run(argc, argv);
}
