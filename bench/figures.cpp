/*
 * Collects named figures and the ratios and limits set on them, runs the registered benchmarks,
 * then prints both as closing tables. Figures come from benchmark bodies through setFigure, or
 * from the reporter, which turns the aggregates of benchmarks named in useMedianTime into figures.
 * Ratios hold only figure names, resolved after the run, so they can be registered before anything
 * is measured. All of it lives in tables shared by the whole process, and run reads them once the
 * benchmarks are over.
 */
#include "bench/figures.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace bench {
namespace {

struct Figure {
    double value;
    std::string unit;
};
struct Ratio {
    std::string name, numerator, denominator;
    // Goal::None makes the row information only: it is printed without target or verdict.
    Goal goal;
    double target;
};

std::map<std::string, Figure>& figures() {
    static std::map<std::string, Figure> f;
    return f;
}
// Names in the order they were first set, which the map, sorted by name, cannot give; the closing
// table follows it.
std::vector<std::string>& figureOrder() {
    static std::vector<std::string> o;
    return o;
}
std::vector<Ratio>& ratios() {
    static std::vector<Ratio> r;
    return r;
}
// benchmark name -> figure that takes its median time, and its unit
std::map<std::string, std::pair<std::string, std::string>>& medianTimes() {
    static std::map<std::string, std::pair<std::string, std::string>> m;
    return m;
}

double toMicroseconds(double value, benchmark::TimeUnit unit) {
    switch (unit) {
    case benchmark::kNanosecond: return value / 1e3;
    case benchmark::kMicrosecond: return value;
    case benchmark::kMillisecond: return value * 1e3;
    case benchmark::kSecond: return value * 1e6;
    }
    return value;
}

// The console's lines, and the times the closing table needs.
const char* const kLowest = " (lowest repetition)";
// ReportRuns appends these suffixes to a figure's name and spread looks them up again, so both
// must build the name alike.
const char* const kHighest = " (highest repetition)";

// "  0.95 .. 1.32": the lowest and highest the ratio of two figures with repetitions can be,
// or nothing when either has none.
std::string spread(const std::string& numerator, const std::string& denominator) {
    const auto find = [](const std::string& name) { return figures().find(name); };
    const auto nLow = find(numerator + kLowest), nHigh = find(numerator + kHighest);
    const auto dLow = find(denominator + kLowest), dHigh = find(denominator + kHighest);
    const auto none = figures().end();
    if (nLow == none || nHigh == none || dLow == none || dHigh == none) return {};
    // The ratio's upper bound divides by the denominator's lowest value.
    if (dLow->second.value <= 0) return {};
    char text[64];
    // The extremes are crossed: a numerator of 10 to 12 over a denominator of 8 to 10 gives 1.000
    // .. 1.500.
    std::snprintf(text, sizeof text, "   spread %.3f .. %.3f",
                  nLow->second.value / dHigh->second.value,
                  nHigh->second.value / dLow->second.value);
    return text;
}

class Reporter final : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal: the figures also go into logs and files.
    Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // A run ended by SkipWithError gives no figure, and run returns 1 because of it.
            if (r.error_occurred) {
                failed = true;
                continue;
            }
            auto it = medianTimes().find(r.run_name.function_name);
            if (it == medianTimes().end()) continue;
            // Without repetitions there are no aggregates, so the one plain run supplies the
            // figure. With repetitions, single runs are passed over, as are aggregates such as the
            // mean and the standard deviation.
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            const bool aggregate = r.run_type == Run::RT_Aggregate;
            // The median is the figure; the lowest and highest repetition give its spread.
            std::string suffix;
            if (aggregate && r.aggregate_name == "min")
                suffix = kLowest;
            else if (aggregate && r.aggregate_name == "max")
                suffix = kHighest;
            else if (!single && !(aggregate && r.aggregate_name == "median"))
                continue;
            const auto& [figure, unit] = it->second;
            double us = toMicroseconds(r.GetAdjustedRealTime(), r.time_unit);
            // Only "ns" is converted; with another unit the number stays in microseconds. 0.0005
            // ms becomes 0.5 us, then 500 ns.
            setFigure(figure + suffix, unit == "ns" ? us * 1e3 : us, unit);
        }
    }
    bool failed = false;
};

const char* verdict(const Ratio& r, double value) {
    switch (r.goal) {
    case Goal::AtMost: return value <= r.target ? "met" : "MISSED";
    case Goal::AtLeast: return value >= r.target ? "met" : "MISSED";
    case Goal::None: return "";
    }
    return "";
}

}  // namespace

void setFigure(const std::string& name, double value, const std::string& unit) {
    // Must come before the assignment below, which inserts the name. Setting a figure again
    // replaces its value but keeps its place in the table.
    if (!figures().count(name)) figureOrder().push_back(name);
    figures()[name] = Figure{value, unit};
}

// Leaves value untouched when the figure has not been set, which lets a benchmark use an earlier
// one's result only if that one ran.
bool figure(const std::string& name, double& value) {
    auto f = figures().find(name);
    if (f == figures().end()) return false;
    value = f->second.value;
    return true;
}

void addRatio(const std::string& name, const std::string& numerator, const std::string& denominator,
              Goal goal, double target) {
    ratios().push_back(Ratio{name, numerator, denominator, goal, target});
}

void addLimit(const std::string& name, const std::string& figure, Goal goal, double target) {
    // The empty denominator is what marks a limit for run.
    ratios().push_back(Ratio{name, figure, "", goal, target});
}

void useMedianTime(const std::string& benchmarkName, const std::string& figure,
                   const std::string& unit) {
    medianTimes()[benchmarkName] = {figure, unit};
}

// The names "min" and "max" are the ones ReportRuns matches to store the lowest and highest
// repetition.
benchmark::internal::Benchmark* minMax(benchmark::internal::Benchmark* b) {
    return b
        ->ComputeStatistics(
            "min",
            [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double>& v) {
            return *std::max_element(v.begin(), v.end());
        });
}

void registerRoundTrips(const char* name, void (*fn)(benchmark::State&)) {
    minMax(benchmark::RegisterBenchmark(name, fn))
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->MinTime(0.3)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
    // The figure takes the benchmark's own name.
    useMedianTime(name, name);
}

int run(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so what is left is a mistyped or
    // foreign argument.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    bool missing = false;
    if (!figureOrder().empty()) {
        std::printf("\nFigures\n");
        for (const std::string& name : figureOrder()) {
            const Figure& f = figures()[name];
            std::printf("  %-60s %14.3f %s\n", name.c_str(), f.value, f.unit.c_str());
        }
    }
    if (!ratios().empty()) {
        std::printf("\nRatios (same run)\n");
        for (const Ratio& r : ratios()) {
            // A limit has no denominator: the figure stands for itself.
            const bool limit = r.denominator.empty();
            auto n = figures().find(r.numerator);
            // For a limit d is n, so one test covers a figure that is absent in either form.
            auto d = limit ? n : figures().find(r.denominator);
            if (n == figures().end() || d == figures().end() || (!limit && d->second.value == 0)) {
                std::printf("  %-60s    (not measured)\n", r.name.c_str());
                // Leaving out a benchmark that a ratio needs, for example with a filter, therefore
                // makes the exit code 1.
                missing = true;
                continue;
            }
            double value = limit ? n->second.value : n->second.value / d->second.value;
            if (r.goal == Goal::None) {
                std::printf("  %-60s %8.3f%s\n", r.name.c_str(), value,
                            limit ? "" : spread(r.numerator, r.denominator).c_str());
            } else {
                std::printf("  %-60s %8.3f   target %s %.2f: %s\n", r.name.c_str(), value,
                            r.goal == Goal::AtMost ? "<=" : ">=", r.target, verdict(r, value));
            }
        }
    }
    std::fflush(stdout);
    // A MISSED target shows only in the table and does not change the exit code.
    return reporter.failed || missing ? 1 : 0;
}

int runInRandomOrder(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    // Goes in right after the program name, ahead of the caller's flags, so the same flag given on
    // the command line is parsed later and wins. args points into interleave, which must live
    // until run returns.
    args.insert(args.begin() + 1, interleave.data());
    return run(static_cast<int>(args.size()), args.data());
}

}  // namespace bench
