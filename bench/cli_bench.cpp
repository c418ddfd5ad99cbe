// The zorix command as a whole process: `zorix read` of the six values against one
// `mbpoll -1` reading one register of the same simulator, side by side in one run; its CPU
// time against that of two `mbpoll -1` reading registers 0..178, the six values' stretch; and
// whether `zorix watch` grows over 100,000 rounds (its peak memory after 1,000 rounds and
// after 100,000).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "tests/support/device_process.h"
#include "tests/support/temp_dir.h"

// Times whole processes, so start-up, connection and exit count as well as the transfer itself.
// The benchmarks build a command line for the one shared rig and hand it to a helper that starts
// the child, waits for it and returns its peak memory. The read and poll benchmarks use only the
// elapsed time, while the watch benchmark uses only the memory. The entry point ties the results
// together by name, so the names there must match those recorded.
extern char** environ;

namespace {

// The order of the members matters: routes takes its path from dir, and the constructor body needs
// the device's port. The stream is a temporary, so the file is flushed and closed at the end of
// that statement, before a child can read it.
struct Rig {
    testsupport::DeviceProcess device;
    testsupport::TempDir dir{"zorix-cli-bench"};
    std::string routes = dir.file("routes");
    Rig() {
        std::ofstream(routes) << "0.0.0.0.0.0 801 127.0.0.1:" << device.port()
                              << " unit=1 timeout=1000\n";
    }
};

// Built on the first call and then shared. The benchmarks that time a process call it before their
// loop, so starting the device is not timed.
Rig& rig() {
    static Rig r;
    return r;
}

// What a finished process used.
struct Usage {
    long peakKb;
    double cpuUs;  // user and system time
};

// Runs argv to its end with its output to /dev/null.
Usage run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, args[0], &files, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (failed) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
    const auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    return {usage.ru_maxrss, us(usage.ru_utime) + us(usage.ru_stime)};
}

// `mbpoll -1` reading `count` holding registers from register `first`.
std::vector<std::string> mbpoll(int first, int count) {
    return {"/usr/bin/mbpoll",
            "-1",
            "-q",
            "-m",
            "tcp",
            "-a",
            "1",
            "-0",
            "-r",
            std::to_string(first),
            "-c",
            std::to_string(count),
            "-p",
            std::to_string(rig().device.port()),
            "127.0.0.1"};
}

// The CPU time of the processes of each iteration, on average, as figure `name`.
template <class Round>
void cpuTime(benchmark::State& state, const std::string& name, Round round) {
    double us = 0;
    for (auto _ : state) us += round();
    bench::setFigure(name, us / double(state.iterations()), "us");
}

void ZorixReadCpu(benchmark::State& state) {
    const std::vector<std::string> argv = {ZORIX_CLI_PATH, "--routes", rig().routes, "read"};
    cpuTime(state, "zorix read, six values: CPU", [&] { return run(argv).cpuUs; });
}

// Registers 0..178, which the six values lie in, as mbpoll can read them: 125 at most a
// process.
void MbpollTwoCpu(benchmark::State& state) {
    const auto first = mbpoll(0, 125), second = mbpoll(125, 54);
    cpuTime(state, "two mbpoll -1, registers 0..178: CPU",
            [&] { return run(first).cpuUs + run(second).cpuUs; });
}

void ZorixRead(benchmark::State& state) {
    const std::vector<std::string> argv = {ZORIX_CLI_PATH, "--routes", rig().routes, "read"};
    for (auto _ : state) run(argv);
}

void MbpollOneRegister(benchmark::State& state) {
    const std::vector<std::string> argv = {"/usr/bin/mbpoll",
                                           "-1",
                                           "-q",
                                           "-m",
                                           "tcp",
                                           "-a",
                                           "1",
                                           "-r",
                                           "1",
                                           "-c",
                                           "1",
                                           "-p",
                                           std::to_string(rig().device.port()),
                                           "127.0.0.1"};
    for (auto _ : state) run(argv);
}

void WatchMemory(benchmark::State& state) {
    for (auto _ : state) {
        for (long rounds : {1000L, 100000L}) {
            const long kb = run({ZORIX_CLI_PATH, "--routes", rig().routes, "watch", "--json",
                                 "--interval", "1", "--count", std::to_string(rounds)})
                                .peakKb;
            bench::setFigure("zorix watch, " + std::to_string(rounds) + " rounds: peak memory",
                             double(kb), "kB");
        }
    }
}

}  // namespace

BENCHMARK(ZorixRead)->Unit(benchmark::kMillisecond)->Repetitions(5)->MinTime(0.5);
BENCHMARK(MbpollOneRegister)->Unit(benchmark::kMillisecond)->Repetitions(5)->MinTime(0.5);
BENCHMARK(ZorixReadCpu)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(MbpollTwoCpu)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(WatchMemory)->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char** argv) {
    bench::useMedianTime("ZorixRead", "zorix read, six values", "us");
    bench::useMedianTime("MbpollOneRegister", "mbpoll -1, one register", "us");
    bench::addRatio("zorix read process / mbpoll -1 process", "zorix read, six values",
                    "mbpoll -1, one register", bench::Goal::AtMost, 0.5);
    bench::addRatio("zorix read process / two mbpoll -1 processes (registers 0..178), CPU time",
                    "zorix read, six values: CPU", "two mbpoll -1, registers 0..178: CPU",
                    bench::Goal::AtMost, 1.0);
    bench::addRatio("zorix watch peak memory, 100,000 / 1,000 rounds",
                    "zorix watch, 100000 rounds: peak memory",
                    "zorix watch, 1000 rounds: peak memory", bench::Goal::AtMost, 1.05);
    return bench::runInRandomOrder(argc, argv);
}
