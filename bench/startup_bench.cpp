// Start-up as whole fresh processes: Project1 creating and showing its window on the
// offscreen platform, against its fair peer, the same window with the same controls built
// by the same code but without the link (no component created, no connection). Both quit by
// themselves once their window is painted and close any box at once (tests/support/
// quit_after_show.cpp); for a failing start the peer shows the same box. Wall time from spawn
// to exit and the child's
// peak resident memory (wait4's ru_maxrss), median of many runs, the programs taking turns.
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

#include "bench/figures.h"
#include "tests/support/device_process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 101;

struct Sample {
    double ms;
    double cpuMs;  // user and system time of the child, for the record
    long maxRssKb;
};

// Runs the command to its end with the environment plus `extra`, its standard error into
// errorFile; throws when it does not exit with status 0 within `bound`.
Sample runCommand(const std::vector<std::string>& command, const std::vector<std::string>& extra,
                  const std::string& errorFile, std::chrono::seconds bound) {
    const std::string& program = command.front();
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
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Qt's warnings about the offscreen platform are not figures.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    auto start = Clock::now();
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    int status = 0;
    rusage usage{};
    // A hung run is killed once past its bound.
    for (;;) {
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (Clock::now() - start > bound) {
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

// Every start is expected to take well under a second.
Sample runOnce(const std::vector<std::string>& command, const std::vector<std::string>& extra) {
    return runCommand(command, extra, "/dev/null", std::chrono::seconds(20));
}

// The instructions the program runs until it quits, counted by callgrind: the same in every
// run, however loaded the machine. Throws when valgrind is missing or says nothing.
double instructionsOf(const std::string& program, const std::vector<std::string>& extra,
                      const std::string& scratch) {
    runCommand({"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", program},
               extra, scratch, std::chrono::seconds(300));
    std::ifstream err(scratch);
    std::string line;
    const std::string mark = "Collected : ";
    while (std::getline(err, line))
        if (auto at = line.find(mark); at != std::string::npos)
            return std::stod(line.substr(at + mark.size()));
    throw std::runtime_error("callgrind gave no instruction count for " + program);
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
    testsupport::TempDir temp{"zorix-startup"};  // removed with all in it
    std::string dir = temp.path();
    std::string emptyRegistry;
    std::string routes;
    std::string deviceRoutes;
    int portFd = -1;
    testsupport::DeviceProcess device;  // the simulator the connected case reaches

    Setup() {
        emptyRegistry = dir + "/registry";
        mkdir(emptyRegistry.c_str(), 0755);
        routes = dir + "/routes";
        std::ofstream(routes) << "0.0.0.0.0.0 801 127.0.0.1:" << refusingPort(portFd)
                              << " unit=1 timeout=1000\n";
        deviceRoutes = dir + "/device-routes";
        std::ofstream(deviceRoutes)
            << "0.0.0.0.0.0 801 127.0.0.1:" << device.port() << " unit=1 timeout=1000\n";
    }
    ~Setup() { close(portFd); }
};

Setup& setup() {
    static Setup s;
    return s;
}

struct Program {
    std::vector<std::string> command;
    std::string name;  // as the figures call it
    std::vector<double> ms, cpuMs;
    std::vector<long> kb;
};

// One benchmark per case: Project1 and its peer take turns, kRuns each.
// A start that fails shows boxMessage in a box; the peer shows the same box.
void startupCase(benchmark::State& st, const std::string& label,
                 const std::vector<std::string>& project1Env, const std::string& boxMessage) {
    const std::vector<std::string> common = {"QT_QPA_PLATFORM=offscreen"};
    std::vector<std::string> projectEnv = common;
    projectEnv.insert(projectEnv.end(), project1Env.begin(), project1Env.end());

    std::vector<std::string> peer = {ZORIX_SAME_CONTROLS_PATH};
    if (!boxMessage.empty()) peer.push_back(boxMessage);
    Program programs[] = {{{ZORIX_PROJECT1_PATH}, "Project1 (" + label + ")", {}, {}, {}},
                          {peer, "same controls, no link (with " + label + ")", {}, {}, {}}};
    try {
        // One warm-up run each: the first start reads the libraries from disk.
        for (Program& p : programs) runOnce(p.command, &p == programs ? projectEnv : common);
        for (auto _ : st) {
            for (Program& p : programs) {
                Sample s = runOnce(p.command, &p == programs ? projectEnv : common);
                p.ms.push_back(s.ms);
                p.cpuMs.push_back(s.cpuMs);
                p.kb.push_back(s.maxRssKb);
                if (&p == programs) st.SetIterationTime(s.ms / 1000);
            }
        }
    } catch (const std::exception& e) {
        st.SkipWithError(e.what());
        return;
    }
    for (Program& p : programs) {
        bench::setFigure(p.name + ": wall time, median", median(p.ms), "ms");
        bench::setFigure(p.name + ": CPU time, median", median(p.cpuMs), "ms");
        bench::setFigure(p.name + ": peak memory, median", median(p.kb), "kB");
    }
    st.counters["Project1_ms"] = median(programs[0].ms);
    st.counters["peer_ms"] = median(programs[1].ms);
}

void addCase(const std::string& name, const std::string& label, std::vector<std::string> env,
             const std::string& boxMessage = {}) {
    benchmark::RegisterBenchmark(
        name.c_str(),
        [label, env, boxMessage](benchmark::State& st) { startupCase(st, label, env, boxMessage); })
        ->Iterations(kRuns)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    const std::string project = "Project1 (" + label + "): ";
    const std::string peer = "same controls, no link (with " + label + "): ";
    for (const char* figure : {"wall time", "peak memory"}) {
        bench::addRatio(std::string("start-up ") + figure + ", " + label + " / same controls",
                        project + figure + ", median", peer + figure + ", median",
                        bench::Goal::AtMost, 1.05);
    }
}

// Instructions from start to the exit after the first paint, in millions, once each: the
// figure the machine's load cannot move.
void startupInstructions(benchmark::State& st) {
    const std::vector<std::string> common = {"QT_QPA_PLATFORM=offscreen"};
    std::vector<std::string> projectEnv = common;
    projectEnv.push_back("ZORIX_ROUTES=" + setup().deviceRoutes);
    const std::string scratch = setup().dir + "/callgrind.err";
    for (auto _ : st) {
        try {
            auto start = Clock::now();
            bench::setFigure("Project1 (connected): instructions",
                             instructionsOf(ZORIX_PROJECT1_PATH, projectEnv, scratch) / 1e6, "M");
            bench::setFigure("same controls, no link: instructions",
                             instructionsOf(ZORIX_SAME_CONTROLS_PATH, common, scratch) / 1e6, "M");
            st.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        } catch (const std::exception& e) {
            st.SkipWithError(e.what());
        }
    }
    unlink(scratch.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    try {
        setup();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "startup_bench: %s\n", e.what());
        return 1;
    }
    // The start as it is meant to be: the component loaded, connected to the simulator, no
    // box.
    addCase("Startup/connected", "connected", {"ZORIX_ROUTES=" + setup().deviceRoutes});
    benchmark::RegisterBenchmark("Startup/instructions", startupInstructions)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    bench::addRatio("start-up instructions, connected / same controls",
                    "Project1 (connected): instructions", "same controls, no link: instructions",
                    bench::Goal::AtMost, 1.05);
    // No component registered: creation fails at once, "CoZoClient.Create() failed!".
    addCase("Startup/empty_registry", "empty registry",
            {"ZORIX_COM_REGISTRY=" + setup().emptyRegistry}, "CoZoClient.Create() failed!");
    // The component loaded, its Connect refused at once by a loopback port nobody listens on:
    // "client.Connect() failed!".
    addCase("Startup/refused_connect", "refused connect", {"ZORIX_ROUTES=" + setup().routes},
            "client.Connect() failed!");
    return bench::run(argc, argv);
}
