// Start-up as whole fresh processes: Project1 creating and showing its window on the
// offscreen platform with the connection failing fast, against a bare Qt program showing one
// empty window. Both quit by themselves once their window is painted (Project1 as built with
// ZORIX_QUIT_AFTER_SHOW, which also closes the connection start's failure box). Wall time
// from spawn to exit and the child's peak resident memory (wait4's ru_maxrss), median of many
// runs, the programs taking turns.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "figures.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 101;

struct Sample {
    double ms;
    double cpuMs;  // user and system time of the child, for the record
    long maxRssKb;
};

// Runs the program to its end with the environment plus `extra`; throws when it does not
// exit with status 0.
Sample runOnce(const std::string& program, const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& x : extra) {
        std::string key = x.substr(0, x.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& v) { return v.rfind(key, 0) == 0; }),
                  env.end());
        env.push_back(x);
    }
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Qt's warnings about the offscreen platform are not figures.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto start = Clock::now();
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    int status = 0;
    rusage usage{};
    // Every run is expected to take well under a second; a hung one is killed after 20 s.
    for (;;) {
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (Clock::now() - start > std::chrono::seconds(20)) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            throw std::runtime_error(program + " did not exit by itself");
        }
        usleep(200);
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(program + " ended with status " + std::to_string(status));
    auto msOf = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return Sample{ms, msOf(usage.ru_utime) + msOf(usage.ru_stime), usage.ru_maxrss};
}

template <class T>
double median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? double(v[n / 2]) : (double(v[n / 2 - 1]) + double(v[n / 2])) / 2;
}

// A loopback port that refuses connections: bound, never listening, held for the whole run so
// nobody else takes it.
int refusingPort(int& fd) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    return ntohs(a.sin_port);
}

struct Setup {
    std::string dir;
    std::string emptyRegistry;
    std::string routes;
    int portFd = -1;

    Setup() {
        char tmpl[] = "/tmp/zorix-startup-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary directory");
        dir = tmpl;
        emptyRegistry = dir + "/registry";
        mkdir(emptyRegistry.c_str(), 0755);
        routes = dir + "/routes";
        std::ofstream(routes) << "0.0.0.0.0.0 801 127.0.0.1:" << refusingPort(portFd)
                              << " unit=1 timeout=1000\n";
    }
    ~Setup() {
        close(portFd);
        unlink(routes.c_str());
        rmdir(emptyRegistry.c_str());
        rmdir(dir.c_str());
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// One benchmark per case: Project1 and the bare window take turns, kRuns each.
void startupCase(benchmark::State& st, const std::string& label,
                 const std::vector<std::string>& project1Env) {
    const std::vector<std::string> common = {"QT_QPA_PLATFORM=offscreen"};
    std::vector<std::string> projectEnv = common;
    projectEnv.insert(projectEnv.end(), project1Env.begin(), project1Env.end());

    std::vector<double> projMs, bareMs, projCpu, bareCpu;
    std::vector<long> projKb, bareKb;
    try {
        // One warm-up run each: the first start reads the libraries from disk.
        runOnce(ZORIX_PROJECT1_PATH, projectEnv);
        runOnce(ZORIX_BARE_WINDOW_PATH, common);
        for (auto _ : st) {
            Sample p = runOnce(ZORIX_PROJECT1_PATH, projectEnv);
            Sample b = runOnce(ZORIX_BARE_WINDOW_PATH, common);
            projMs.push_back(p.ms);
            projCpu.push_back(p.cpuMs);
            bareCpu.push_back(b.cpuMs);
            projKb.push_back(p.maxRssKb);
            bareMs.push_back(b.ms);
            bareKb.push_back(b.maxRssKb);
            st.SetIterationTime(p.ms / 1000);
        }
    } catch (const std::exception& e) {
        st.SkipWithError(e.what());
        return;
    }
    double pm = median(projMs), bm = median(bareMs), pk = median(projKb), bk = median(bareKb);
    st.counters["Project1_ms"] = pm;
    st.counters["bare_ms"] = bm;
    st.counters["Project1_kB"] = pk;
    st.counters["bare_kB"] = bk;
    bench::setFigure("Project1 (" + label + "): wall time, median", pm, "ms");
    bench::setFigure("Project1 (" + label + "): CPU time, median", median(projCpu), "ms");
    bench::setFigure("Project1 (" + label + "): peak memory, median", pk, "kB");
    bench::setFigure("bare window (with " + label + "): wall time, median", bm, "ms");
    bench::setFigure("bare window (with " + label + "): CPU time, median", median(bareCpu), "ms");
    bench::setFigure("bare window (with " + label + "): peak memory, median", bk, "kB");
}

void addCase(const std::string& name, const std::string& label,
             std::vector<std::string> env) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [label, env](benchmark::State& st) { startupCase(st, label, env); })
        ->Iterations(kRuns)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    bench::addRatio("start-up wall time, " + label, "Project1 (" + label + "): wall time, median",
                    "bare window (with " + label + "): wall time, median", bench::Goal::AtMost, 1.2);
    bench::addRatio("start-up peak memory, " + label,
                    "Project1 (" + label + "): peak memory, median",
                    "bare window (with " + label + "): peak memory, median", bench::Goal::AtMost,
                    1.2);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        setup();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "startup_bench: %s\n", e.what());
        return 1;
    }
    // No component registered: creation fails at once, "CoZoClient.Create() failed!".
    addCase("Startup/empty_registry", "empty registry",
            {"ZORIX_COM_REGISTRY=" + setup().emptyRegistry});
    // The component loaded, its Connect refused at once by a loopback port nobody listens on:
    // "client.Connect() failed!".
    addCase("Startup/refused_connect", "refused connect", {"ZORIX_ROUTES=" + setup().routes});
    return bench::run(argc, argv);
}
