#pragma once
// What every benchmark program here shares: figures recorded while the benchmarks run, and a
// closing table of those figures and of the ratios between them, with their targets, printed
// after Google Benchmark's own lines. Every ratio is computed from figures of the same run.
#include <benchmark/benchmark.h>

#include <string>

namespace bench {

// Records (or replaces) a figure. Benchmarks that run several repetitions record their
// median through medianOf() below instead.
void setFigure(const std::string& name, double value, const std::string& unit);

// A figure recorded so far, for one derived from it; false when there is none.
bool figure(const std::string& name, double& value);

// A line of the closing table: numerator / denominator, and how it compares with the target.
// Without a target, the line also shows the spread the ratio has over the repetitions where
// both figures have them (see minMax()).
enum class Goal { AtMost, AtLeast, None };
void addRatio(const std::string& name, const std::string& numerator, const std::string& denominator,
              Goal goal = Goal::None, double target = 0);

// A line of the closing table: one figure itself against a target in its own unit.
void addLimit(const std::string& name, const std::string& figure, Goal goal, double target);

// The real time per iteration of a benchmark, taken from its median when it ran with
// repetitions, as figure `figure` in microseconds ("us") or nanoseconds ("ns"). With minMax()
// on the benchmark, its lowest and highest repetition are recorded beside it.
void useMedianTime(const std::string& benchmarkName, const std::string& figure,
                   const std::string& unit = "us");

// Adds the lowest and highest repetition to a benchmark's aggregates.
benchmark::internal::Benchmark* minMax(benchmark::internal::Benchmark* b);

// Registers a benchmark of round trips on loopback: nine repetitions of at least 0.3 s in real
// time, whose median is the figure `name` in microseconds, their spread beside it.
void registerRoundTrips(const char* name, void (*fn)(benchmark::State&));

// Runs the benchmarks selected on the command line with the console reporter, then prints
// the figures and ratios. The exit status is 0 even when a target is missed (the figures are
// the result); 1 when a benchmark could not run or a figure is missing.
int run(int argc, char** argv);

// run(), with the repetitions of all benchmarks in random order, so that a slow spell of the
// machine falls on both sides of a ratio alike rather than on whichever ran then.
int runInRandomOrder(int argc, char** argv);

}  // namespace bench
