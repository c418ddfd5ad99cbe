#pragma once
// Floating-point traps switched on for a scope, as the runtime's settings have them, so that
// an operation on a signalling not-a-number (or an overflow, a division by zero) traps if the
// code under test performs it. The thread's own trap setting comes back afterwards.
#include <fenv.h>

namespace testsupport {

class FloatingPointTraps {
public:
    explicit FloatingPointTraps(int traps = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW)
        : before_(fegetexcept()) {
        feclearexcept(FE_ALL_EXCEPT);
        fedisableexcept(FE_ALL_EXCEPT);
        feenableexcept(traps);
    }
    ~FloatingPointTraps() {
        fedisableexcept(FE_ALL_EXCEPT);
        feclearexcept(FE_ALL_EXCEPT);
        feenableexcept(before_);
    }
    FloatingPointTraps(const FloatingPointTraps&) = delete;
    FloatingPointTraps& operator=(const FloatingPointTraps&) = delete;

private:
    int before_;
};

}  // namespace testsupport
