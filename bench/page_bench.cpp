// What the simulator's page costs the Modbus clients: the request/reply figures at 1 and 32
// clients (and one writing client, whose every write the page then follows) against a
// simulator serving its page to one headless chromium, beside the same against a simulator
// without the page. The two simulators take turns, 1 s each, seven rounds, and each figure is
// the median of its seven: on a shared machine the load drifts within seconds, and turns this
// short put both sides under the same drift.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device_process.h"
#include "figures.h"
#include "load_clients.h"
#include "socket_io.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::DeviceProcess;

constexpr auto kDuration = 1000ms;
constexpr int kRounds = 7;

// Debian's chromium, headless, showing one page until the object goes; in a process group
// of its own, so that its helper processes go with it.
class Browser {
public:
    explicit Browser(const std::string& url) {
        std::vector<std::string> args{"/usr/bin/chromium",
                                      "--headless=new",
                                      "--disable-gpu",
                                      "--disable-dev-shm-usage",
                                      "--user-data-dir=" + profile_.file("profile"),
                                      url};
        if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("cannot start chromium");
        if (pid_ == 0) {
            setpgid(0, 0);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // Only async-signal-safe calls between fork and exec: the benchmark has threads.
            const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (quiet >= 0) dup2(quiet, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        setpgid(pid_, pid_);
    }
    ~Browser() {
        kill(-pid_, SIGTERM);
        int status;
        for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(100ms);
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

private:
    testsupport::TempDir profile_;
    pid_t pid_ = -1;
};

struct Watched {
    // A free port for the page: the simulator prints the page's address only after the line
    // the process helper waits for.
    int httpPort = testsupport::closedPort();
    DeviceProcess device{{"--http", "127.0.0.1:" + std::to_string(httpPort)}};
    Browser browser{"http://127.0.0.1:" + std::to_string(httpPort) + "/"};

    // Until the page has its live stream open.
    Watched() {
        httplib::Client client("127.0.0.1", httpPort);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto res = client.Get("/state");
            if (res && res->status == 200 && res->body.find("\"pages\":1,") != std::string::npos)
                return;
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error("the browser did not open the page within 20 s");
    }
};

DeviceProcess& plain() {
    static DeviceProcess d;
    return d;
}
Watched& watched() {
    static Watched w;
    return w;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The process's CPU time so far (user and system), from /proc; -1 when it cannot be read.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Run {
    double rate = 0;           // requests per second
    double cpuPerRequest = 0;  // the simulator's CPU time per request, microseconds
};

Run measure(const DeviceProcess& device, int clients, bench::Request request) {
    const double cpuBefore = cpuSeconds(device.pid());
    auto r = bench::requestReply(device.port(), clients, kDuration, request);
    const double cpuAfter = cpuSeconds(device.pid());
    if (r.errors) throw std::runtime_error(std::to_string(r.errors) + " requests failed");
    const double requests = r.total() * r.seconds;
    return {r.total(), requests > 0 ? (cpuAfter - cpuBefore) * 1e6 / requests : 0};
}

void Page(benchmark::State& st, bench::Request request, const std::string& name) {
    const int clients = static_cast<int>(st.range(0));
    for (auto _ : st) {
        try {
            std::vector<double> without, with, cpuWithout, cpuWith;
            for (int round = 0; round < kRounds; ++round) {
                // Each side goes first in every other round, so neither always runs on the
                // heels of the other's connections.
                for (int side = 0; side < 2; ++side) {
                    const bool watchedSide = (round + side) % 2 == 1;
                    Run run = measure(watchedSide ? watched().device : plain(), clients, request);
                    (watchedSide ? with : without).push_back(run.rate);
                    (watchedSide ? cpuWith : cpuWithout).push_back(run.cpuPerRequest);
                }
            }
            bench::setFigure(name + ", without the page", median(without), "req/s");
            bench::setFigure(name + ", page watched", median(with), "req/s");
            bench::setFigure(name + ", simulator CPU per request, without the page",
                             median(cpuWithout), "us");
            bench::setFigure(name + ", simulator CPU per request, page watched", median(cpuWith),
                             "us");
            st.counters["without"] = median(without);
            st.counters["watched"] = median(with);
        } catch (const std::exception& e) {
            st.SkipWithError(e.what());
            return;
        }
        st.SetIterationTime(std::chrono::duration<double>(2 * kRounds * kDuration).count());
    }
}

void Reading(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    Page(st, bench::Request::Read, std::to_string(n) + (n == 1 ? " client" : " clients"));
}
void Writing(benchmark::State& st) { Page(st, bench::Request::Write, "1 writing client"); }

}  // namespace

int main(int argc, char** argv) {
    try {
        plain();
        watched();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page_bench: %s\n", e.what());
        return 1;
    }
    benchmark::RegisterBenchmark("Page/reading", Reading)
        ->Arg(1)
        ->Arg(32)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Page/writing", Writing)
        ->Arg(1)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (const std::string n : {"1 client", "32 clients", "1 writing client"}) {
        bench::addRatio(n + ": page watched / without", n + ", page watched",
                        n + ", without the page", bench::Goal::AtLeast, 0.9);
        bench::addRatio(n + ": simulator CPU per request, page watched / without",
                        n + ", simulator CPU per request, page watched",
                        n + ", simulator CPU per request, without the page");
    }
    return bench::run(argc, argv);
}
