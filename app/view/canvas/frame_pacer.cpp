#include "view/canvas/frame_pacer.h"

void FramePacer::SetRate(double hertz)
{
    hertz_ = hertz >= 10.0 && hertz <= 1000.0 ? hertz : kDefaultHertz;
    period_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hertz_));
}

FramePacer::Clock::duration FramePacer::Wait(Clock::time_point now) const
{
    return now < next_ ? next_ - now : Clock::duration::zero();
}

void FramePacer::Rendered(Clock::time_point now)
{
    // On time (within one period of the due moment): keep the cadence, so
    // that a late wake-up does not lower the rate. Early or far behind: one
    // period from now.
    if (now >= next_ && now < next_ + period_)
        next_ += period_;
    else
        next_ = now + period_;
}
