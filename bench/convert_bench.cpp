// Per-call cost of the six text forms, each way: what the Read command does to show a value
// and what the Write command does to take one.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench/figures.h"
#include "runtime/codepage.h"
#include "runtime/convert.h"

namespace {

// The STRING slot's 256 characters as the Read command gets them: a text and zeros after it.
std::string stringSlot() {
    std::string s(256, '\0');
    // The literal is split after \xDF because a hex escape takes in every hex digit that follows:
    // the e of "ere" would become part of it.
    const char text[] =
        "Pumpe 3 \xE4u\xDF"
        "ere Halle, Stufe 2";  // a few bytes above 0x7F
    // The terminator is left out of the count; the zeros already in the string end the text, which
    // is 29 characters long.
    std::memcpy(s.data(), text, sizeof text - 1);
    return s;
}

// Variable to text.
void ToText_BOOL(benchmark::State& st) {
    bool v = true;
    for (auto _ : st) {
        // Makes the compiler assume v may have changed, so that it cannot work out the conversion
        // once and reuse the result in every round.
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(rtl::boolToStr(v));
    }
}
void ToText_INT(benchmark::State& st) {
    int16_t v = -12345;
    for (auto _ : st) {
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(rtl::intToStr(v));
    }
}
void ToText_DINT(benchmark::State& st) {
    int32_t v = -2000000000;
    for (auto _ : st) {
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(rtl::intToStr(v));
    }
}
void ToText_REAL(benchmark::State& st) {
    float v = 0.1f;  // 0.100000001490116: all 15 digits
    for (auto _ : st) {
        benchmark::DoNotOptimize(v);
        // Widening is exact, so the text shows the float's own value, 0.100000001490116, and not
        // the 0.1 it was written as.
        benchmark::DoNotOptimize(rtl::floatToStr(static_cast<long double>(v)));
    }
}
void ToText_LREAL(benchmark::State& st) {
    double v = 2.718281828459045;
    for (auto _ : st) {
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(rtl::floatToStr(static_cast<long double>(v)));
    }
}
void ToText_STRING(benchmark::State& st) {
    std::string slot = stringSlot();
    for (auto _ : st) {
        const char* chars = slot.data();
        // The search for the end is timed too. It stops at 256, so a slot filled to its last
        // character, with no zero, would not be read past its end.
        benchmark::DoNotOptimize(rtl::fromAnsi(chars, strnlen(chars, 256)));
    }
}

// Text to variable.
void FromText_BOOL(benchmark::State& st) {
    rtl::UString t = u"True";  // tried as a number first, then as a word
    for (auto _ : st) benchmark::DoNotOptimize(rtl::strToBool(t));
}
void FromText_INT(benchmark::State& st) {
    rtl::UString t = u"-12345";
    for (auto _ : st) benchmark::DoNotOptimize(rtl::strToSmallint(t));
}
void FromText_DINT(benchmark::State& st) {
    rtl::UString t = u"-2000000000";
    for (auto _ : st) benchmark::DoNotOptimize(rtl::strToInt(t));
}
void FromText_REAL(benchmark::State& st) {
    rtl::UString t = u"0.1";
    // Both steps are timed: parsing the text and narrowing the result to a float.
    for (auto _ : st) benchmark::DoNotOptimize(rtl::toSingle(rtl::strToFloat(t)));
}
void FromText_LREAL(benchmark::State& st) {
    rtl::UString t = u"2.718281828459045";
    for (auto _ : st) benchmark::DoNotOptimize(rtl::toDouble(rtl::strToFloat(t)));
}
void FromText_STRING(benchmark::State& st) {
    std::string slot = stringSlot();
    // The text is made before the loop, so only the way back to bytes is timed.
    rtl::UString t = rtl::fromAnsi(slot.data(), strnlen(slot.data(), 256));
    for (auto _ : st) benchmark::DoNotOptimize(rtl::toAnsi(t));
}

}  // namespace

int main(int argc, char** argv) {
    using Fn = void (*)(benchmark::State&);
    // One table gives each benchmark its name and function, so that registering it and naming its
    // figure cannot drift apart.
    const std::pair<const char*, Fn> all[] = {
        {"ToText/BOOL", ToText_BOOL},       {"ToText/INT", ToText_INT},
        {"ToText/DINT", ToText_DINT},       {"ToText/REAL", ToText_REAL},
        {"ToText/LREAL", ToText_LREAL},     {"ToText/STRING", ToText_STRING},
        {"FromText/BOOL", FromText_BOOL},   {"FromText/INT", FromText_INT},
        {"FromText/DINT", FromText_DINT},   {"FromText/REAL", FromText_REAL},
        {"FromText/LREAL", FromText_LREAL}, {"FromText/STRING", FromText_STRING},
    };
    for (auto [name, fn] : all) {
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kNanosecond);
        // The first argument must be the name just registered; "ToText/INT" yields the figure
        // "ToText/INT per call".
        bench::useMedianTime(name, std::string(name) + " per call", "ns");
    }
    return bench::run(argc, argv);
}
