// zorix-device under load, each figure beside its peer in the same run:
//   - request/reply clients (libmodbus, each on its own connection, 8 registers a request,
//     2 s): 1 client against the least libmodbus server; 32 and 128 clients against libmodbus
//     with a thread per connection (128: five rounds of 1 s taking turns, medians), and 32
//     against pymodbus's server; 128 against a simulator with twice as many workers as cores,
//     for information;
//   - one such client beside 10,000 idle connections and beside 16 clients that keep 64
//     requests in flight each, against the same client alone;
//   - the simulator's resident memory before and after 1,000 clients that never read;
//   - 8 writing clients with the memory file against the same without it, and what one
//     flush of a file costs on this disk, the least such a write can wait.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "bench/load_clients.h"
#include "tests/support/device_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::DeviceProcess;
using testsupport::ServerCommand;

constexpr auto kDuration = 2000ms;
constexpr int kIdle = 10000;
constexpr int kPipelining = 16;
constexpr int kInFlight = 64;
constexpr int kNonReading = 1000;
constexpr int kWriters = 8;

DeviceProcess& device() {
    static DeviceProcess d;
    return d;
}

std::string clients(int n) { return std::to_string(n) + (n == 1 ? " client" : " clients"); }

// Runs body, turning what it throws into the benchmark's error; the iteration lasts kDuration.
template <class Body>
void measure(benchmark::State& st, Body body) {
    for (auto _ : st) {
        try {
            body();
        } catch (const std::exception& e) {
            st.SkipWithError(e.what());
            return;
        }
        st.SetIterationTime(std::chrono::duration<double>(kDuration).count());
    }
}

// Request/reply clients against a server, recorded as "<server>, <n> clients: ...".
void recordRequestReply(benchmark::State& st, const std::string& server, uint16_t port, int n,
                        bench::Request request = bench::Request::Read) {
    const bool latencies = n >= 128;
    measure(st, [&] {
        auto r = bench::requestReply(port, n, kDuration, request, latencies);
        if (r.errors) throw std::runtime_error(std::to_string(r.errors) + " requests failed");
        const std::string prefix = server + ", " + clients(n);
        bench::setFigure(prefix + ": requests per second", r.total(), "req/s");
        st.counters["req_per_s"] = r.total();
        if (n > 1) {
            bench::setFigure(prefix + ": mean per client", r.total() / n, "req/s");
            bench::setFigure(prefix + ": slowest client", r.slowest(), "req/s");
        }
        if (latencies) bench::setFigure(prefix + ": p99 latency", r.percentileUs(99), "us");
    });
}

void Zorix(benchmark::State& st) {
    recordRequestReply(st, "zorix-device", device().port(), static_cast<int>(st.range(0)));
}

// For information: the simulator with twice as many workers as cores. Here the clients share
// the cores with the server, and the scheduler gives each thread its share: a worker with 8
// or 9 connections that loses its core delays all of them, where the peer's thread per
// connection delays one.
void ZorixTwiceTheCores(benchmark::State& st) {
    try {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        const int workers = 2 * std::max(1, cores);  // the simulator's own default, twice
        DeviceProcess twice(std::vector<std::string>{"--threads", std::to_string(workers)});
        recordRequestReply(st, "zorix-device --threads 2x cores", twice.port(),
                           static_cast<int>(st.range(0)));
    } catch (const std::exception& e) {
        st.SkipWithError(e.what());
    }
}

void LibmodbusPeer(benchmark::State& st, const std::string& mode, const std::string& name) {
    try {
        DeviceProcess peer(ServerCommand{{ZORIX_MODBUS_PEER_PATH, mode}});
        recordRequestReply(st, name, peer.port(), static_cast<int>(st.range(0)));
    } catch (const std::exception& e) {
        st.SkipWithError(e.what());
    }
}

// 128 clients, the simulator and the peer taking turns: kRounds rounds of 1 s, each side
// first in every other round, medians. Single 2 s runs of each moved the ratio of the 99th
// percentiles between 1.2 and 1.8 from one run to the next.
constexpr int kRounds = 5;
constexpr auto kRound = 1000ms;

double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void CrowdInTurns(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    measure(st, [&] {
        DeviceProcess peer(ServerCommand{{ZORIX_MODBUS_PEER_PATH, "threads"}});
        struct Side {
            std::string name;
            uint16_t port;
            std::vector<double> total, mean, slowest, p99;
        } sides[] = {{"zorix-device", device().port(), {}, {}, {}, {}},
                     {"libmodbus, thread per connection", peer.port(), {}, {}, {}, {}}};
        for (int round = 0; round < kRounds; ++round) {
            for (int k = 0; k < 2; ++k) {
                Side& side = sides[(round + k) % 2];
                auto r = bench::requestReply(side.port, n, kRound, bench::Request::Read, true);
                if (r.errors)
                    throw std::runtime_error(side.name + ": " + std::to_string(r.errors) +
                                             " requests failed");
                side.total.push_back(r.total());
                side.mean.push_back(r.total() / n);
                side.slowest.push_back(r.slowest());
                side.p99.push_back(r.percentileUs(99));
            }
        }
        for (Side& side : sides) {
            const std::string prefix = side.name + ", " + clients(n);
            bench::setFigure(prefix + ": requests per second", medianOf(side.total), "req/s");
            bench::setFigure(prefix + ": mean per client", medianOf(side.mean), "req/s");
            bench::setFigure(prefix + ": slowest client", medianOf(side.slowest), "req/s");
            bench::setFigure(prefix + ": p99 latency", medianOf(side.p99), "us");
            auto [low, high] = std::minmax_element(side.p99.begin(), side.p99.end());
            bench::setFigure(prefix + ": p99 latency, lowest round", *low, "us");
            bench::setFigure(prefix + ": p99 latency, highest round", *high, "us");
        }
    });
}

void LeastLibmodbus(benchmark::State& st) { LibmodbusPeer(st, "single", "least libmodbus server"); }
void ThreadedLibmodbus(benchmark::State& st) {
    LibmodbusPeer(st, "threads", "libmodbus, thread per connection");
}

void Pymodbus(benchmark::State& st) {
    try {
        DeviceProcess peer(ServerCommand{{"/usr/bin/python3", ZORIX_PYMODBUS_PEER_PATH}});
        recordRequestReply(st, "pymodbus", peer.port(), static_cast<int>(st.range(0)));
    } catch (const std::exception& e) {
        st.SkipWithError(e.what());
    }
}

void BesideIdle(benchmark::State& st) {
    try {
        bench::IdleConnections idle(device().port(), kIdle);
        // Every idle connection accepted before the client starts.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (bench::openDescriptors(device().pid()) < kIdle) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the simulator has not accepted " + std::to_string(kIdle) +
                                         " connections");
            std::this_thread::sleep_for(10ms);
        }
        recordRequestReply(st, "zorix-device beside 10,000 idle connections", device().port(), 1);
    } catch (const std::exception& e) {
        st.SkipWithError(e.what());
    }
}

void BesidePipelining(benchmark::State& st) {
    try {
        bench::PipeliningClients crowd(device().port(), kPipelining, kInFlight);
        std::this_thread::sleep_for(100ms);  // the crowd at full pace first
        recordRequestReply(st, "zorix-device beside 16 pipelining clients", device().port(), 1);
        st.counters["crowd_replies"] = static_cast<double>(crowd.replies());
    } catch (const std::exception& e) {
        st.SkipWithError(e.what());
    }
}

// A simulator of its own, so that nothing else has grown its memory.
void NonReading(benchmark::State& st) {
    measure(st, [&] {
        DeviceProcess fresh;
        bench::requestReply(fresh.port(), 1, 200ms);  // its buffers in use once
        long before = bench::residentKb(fresh.pid());
        bench::NonReadingClients crowd(fresh.port(), kNonReading, kDuration);
        long after = bench::residentKb(fresh.pid());
        if (before < 0 || after < 0) throw std::runtime_error("cannot read the simulator's RSS");
        bench::setFigure("zorix-device RSS before 1,000 clients that never read", before / 1024.0,
                         "MB");
        bench::setFigure("zorix-device RSS added by 1,000 clients that never read",
                         (after - before) / 1024.0, "MB");
    });
}

void Writers(benchmark::State& st) {
    const bool withFile = st.range(0) != 0;
    try {
        testsupport::TempDir dir;
        std::unique_ptr<DeviceProcess> own;
        uint16_t port = device().port();
        if (withFile) {
            own = std::make_unique<DeviceProcess>(
                std::vector<std::string>{"--memory", dir.file("memory.bin")});
            port = own->port();
        }
        recordRequestReply(st, withFile ? "zorix-device --memory" : "zorix-device", port, kWriters,
                           bench::Request::Write);
    } catch (const std::exception& e) {
        st.SkipWithError(e.what());
    }
}

// What one flush of the memory file costs on this machine's disk, the least a write to the
// file can wait: a request/reply writer's rate on the file is bounded by it.
void FlushTime(benchmark::State& st) {
    measure(st, [&] {
        testsupport::TempDir dir;
        const std::string path = dir.file("flush.bin");
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || posix_fallocate(fd, 0, 131072) != 0 || fdatasync(fd) != 0) {
            if (fd >= 0) close(fd);
            throw std::runtime_error("cannot prepare " + path);
        }
        std::vector<double> us;
        const uint8_t bytes[16] = {1};
        for (int i = 0; i < 200; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (pwrite(fd, bytes, sizeof bytes, (i % 32) * 4096) != sizeof bytes ||
                fdatasync(fd) != 0) {
                close(fd);
                throw std::runtime_error("cannot write " + path);
            }
            us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        close(fd);
        std::nth_element(us.begin(), us.begin() + 100, us.end());
        bench::setFigure("pwrite + fdatasync of one page of a file here, median", us[100], "us");
        // A writer that waits for each reply waits at least one flush and one round trip a
        // write, however well the flushes are shared: the most 8 of them can get.
        double withoutFile = 0;
        if (bench::figure("zorix-device, 8 clients: mean per client", withoutFile) &&
            withoutFile > 0)
            bench::setFigure("8 writers, most with a flush and a round trip each",
                             kWriters / ((us[100] + 1e6 / withoutFile) / 1e6), "req/s");
    });
}

void add(const char* name, void (*fn)(benchmark::State&), int arg) {
    benchmark::RegisterBenchmark(name, fn)->Arg(arg)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    bench::raiseDescriptorLimit();
    try {
        device();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "device_bench: %s\n", e.what());
        return 1;
    }
    using bench::Goal;
    add("Device/zorix", Zorix, 1);
    add("Device/least_libmodbus", LeastLibmodbus, 1);
    add("Device/zorix", Zorix, 32);
    add("Device/libmodbus_threads", ThreadedLibmodbus, 32);
    add("Device/pymodbus", Pymodbus, 32);
    add("Device/zorix_and_libmodbus_threads_in_turns", CrowdInTurns, 128);
    add("Device/zorix_twice_the_cores", ZorixTwiceTheCores, 128);
    add("Device/beside_idle", BesideIdle, kIdle);
    add("Device/beside_pipelining", BesidePipelining, kPipelining);
    add("Device/non_reading_rss", NonReading, kNonReading);
    add("Device/writers", Writers, 0);
    add("Device/writers_memory_file", Writers, 1);
    add("Device/flush_time", FlushTime, 200);

    const std::string z = "zorix-device, ";
    auto rate = [](const std::string& server, int n) {
        return server + ", " + clients(n) + ": requests per second";
    };
    bench::addRatio("1 client / least libmodbus server", rate("zorix-device", 1),
                    rate("least libmodbus server", 1), Goal::AtLeast, 1.0);
    bench::addRatio("32 clients / libmodbus thread per connection", rate("zorix-device", 32),
                    rate("libmodbus, thread per connection", 32), Goal::AtLeast, 1.0);
    bench::addRatio("128 clients / libmodbus thread per connection", rate("zorix-device", 128),
                    rate("libmodbus, thread per connection", 128), Goal::AtLeast, 1.0);
    bench::addRatio(
        "p99 at 128 clients / libmodbus thread per conn.", z + "128 clients: p99 latency",
        "libmodbus, thread per connection, 128 clients: p99 latency", Goal::AtMost, 1.5);
    bench::addRatio("128 clients, --threads 2x cores / thread per conn.",
                    rate("zorix-device --threads 2x cores", 128),
                    rate("libmodbus, thread per connection", 128));
    bench::addRatio("p99 at 128, --threads 2x cores / thread per conn.",
                    "zorix-device --threads 2x cores, 128 clients: p99 latency",
                    "libmodbus, thread per connection, 128 clients: p99 latency");
    bench::addRatio("32 clients / pymodbus", rate("zorix-device", 32), rate("pymodbus", 32),
                    Goal::AtLeast, 10);
    bench::addRatio("32 clients total / 1 client", rate("zorix-device", 32),
                    rate("zorix-device", 1), Goal::AtLeast, 1.0);
    bench::addRatio("32 clients: slowest / mean", z + "32 clients: slowest client",
                    z + "32 clients: mean per client", Goal::AtLeast, 0.5);
    bench::addRatio("1 client beside 10,000 idle / alone",
                    rate("zorix-device beside 10,000 idle connections", 1), rate("zorix-device", 1),
                    Goal::AtLeast, 0.8);
    bench::addRatio("1 client beside 16 pipelining / alone",
                    rate("zorix-device beside 16 pipelining clients", 1), rate("zorix-device", 1),
                    Goal::AtLeast, 0.25);
    bench::addLimit("RSS added by 1,000 non-reading clients (MB)",
                    "zorix-device RSS added by 1,000 clients that never read", Goal::AtMost, 20);
    // Information: a durable write costs at least one flush and one round trip, which the
    // disk decides, so the row is set against that.
    bench::addRatio("8 writers, --memory / most with a flush each",
                    rate("zorix-device --memory", 8),
                    "8 writers, most with a flush and a round trip each");
    bench::addRatio("8 writers, --memory / without the file", rate("zorix-device --memory", 8),
                    rate("zorix-device", 8));
    return bench::run(argc, argv);
}
