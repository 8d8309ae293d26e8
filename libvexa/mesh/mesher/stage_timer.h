// The mesher's stage timing lines: the milliseconds since the previous line
// (or since the timer started) on a steady clock.
#pragma once

#include <chrono>
#include <cstdio>

namespace varelto::mvs {

class StageTimer {
public:
    explicit StageTimer(int tile) : tile_(tile), last_(std::chrono::steady_clock::now()) {}

    void stage(const char *name)
    {
        const auto now = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
        std::fprintf(stderr, "Tessio-like mesh timing: tile=%d stage=%s ms=%.3f\n", tile_ + 1, name, ms);
        std::fflush(stderr);
        last_ = std::chrono::steady_clock::now();
    }

private:
    int tile_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace varelto::mvs
