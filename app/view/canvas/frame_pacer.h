// Paces a render loop to at most a display's refresh rate, as a buffer swap
// that waits for the vertical blank would: frames fall due one period apart.
// A loop that fell behind starts again from now instead of catching up, and
// a frame rendered early (on request) puts the next one a period after it.
#pragma once

#include <chrono>

class FramePacer {
public:
    using Clock = std::chrono::steady_clock;
    // The rate used when the display reports none (or an implausible one).
    static constexpr double kDefaultHertz = 60.0;

    explicit FramePacer(double hertz = kDefaultHertz) { SetRate(hertz); }

    // The display's refresh rate in Hz; 0 (unknown) and rates outside
    // 10..1000 Hz give the default.
    void SetRate(double hertz);
    double Rate() const { return hertz_; }
    Clock::duration Period() const { return period_; }

    // Time from `now` until the next frame is due; zero when it is due.
    Clock::duration Wait(Clock::time_point now) const;
    // Records a frame rendered at `now`.
    void Rendered(Clock::time_point now);

private:
    double hertz_ = kDefaultHertz;
    Clock::duration period_{};
    Clock::time_point next_{};  // the next frame is due from here on
};
