#pragma once
// Started from a menu, the program's standard error reaches nobody, and with it the reason
// lines of the link's failures. While a StderrCopy lives, and standard error is not a
// terminal, every line written to it (by the program, the link, or a process it starts) goes
// on there and into $XDG_STATE_HOME/zorix/PROGRAM.log as well (~/.local/state/zorix/), where
// the lines of the last starts are kept: the file starts afresh once it holds 64 KiB.
#include <memory>

namespace app {

class StderrCopy {
public:
    explicit StderrCopy(const char* program);
    // Puts standard error back and waits at most half a second for the lines written so far.
    ~StderrCopy();
    StderrCopy(const StderrCopy&) = delete;
    StderrCopy& operator=(const StderrCopy&) = delete;

    struct Copier;

private:
    std::shared_ptr<Copier> copier_;
};

}  // namespace app
