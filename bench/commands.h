#pragma once
// The window's two commands without a window, for the benchmarks that time them: a view of six
// texts (any message is a failed command), the texts the Write command sends and the Read
// command reads back, the connection start, and the timed loops.
#include <benchmark/benchmark.h>

#include <array>
#include <stdexcept>

#include "exchange/exchange.h"
#include "runtime/ustring.h"

namespace bench {

class CommandView final : public exchange::FormView {
public:
    void setEditText(int edit, const rtl::UString& text) override { texts[edit - 1] = text; }
    rtl::UString editText(int edit) const override { return texts[edit - 1]; }
    void showMessage(const rtl::UString& text) override { message = text; }

    std::array<rtl::UString, 6> texts;
    rtl::UString message;
};

inline const std::array<rtl::UString, 6> kCommandTexts = {u"True", u"-1",   u"100000",
                                                          u"0.5",  u"2.25", u"abc"};

// The connection start with the routes in force, then one Write of kCommandTexts, so that the
// device holds what the Read benchmarks expect whichever runs first. Throws when either fails.
inline void startCommands(exchange::FormState& state, CommandView& view) {
    exchange::formCreate(state, view);
    if (!view.message.empty() || !state.rix)
        throw std::runtime_error("the connection start failed: " + rtl::toUtf8(view.message));
    view.texts = kCommandTexts;
    exchange::writeCommand(state, view);
    if (!view.message.empty()) throw std::runtime_error("the first Write command failed");
}

inline void timeWriteCommand(benchmark::State& st, exchange::FormState& state, CommandView& view) {
    view.texts = kCommandTexts;
    for (auto _ : st) {
        exchange::writeCommand(state, view);
        if (!view.message.empty()) {
            st.SkipWithError("the Write command failed");
            break;
        }
    }
}

inline void timeReadCommand(benchmark::State& st, exchange::FormState& state, CommandView& view) {
    for (auto _ : st) {
        exchange::readCommand(state, view);
        if (!view.message.empty()) {
            st.SkipWithError("the Read command failed");
            break;
        }
    }
    // What was written must come back, or the command did not do the work timed.
    if (view.texts != kCommandTexts)
        st.SkipWithError("the Read command did not show what was written");
}

}  // namespace bench
