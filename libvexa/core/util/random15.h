// The engine's 15-bit generator as a value: the same linear congruential
// sequence as vexa_rand(), with its own state, so a randomised step seeded
// from its input repeats whatever other threads or earlier steps drew.
#pragma once

#include <cmath>
#include <cstdint>

namespace varelto {

class Random15 {
public:
    explicit Random15(uint32_t seed) : state_(seed) {}

    static uint32_t step(uint32_t x) { return x * 214013u + 2531011u; }
    static int value(uint32_t x) { return int((x >> 16) & 0x7FFFu); }

    // 0 .. 32767.
    int operator()()
    {
        state_ = step(state_);
        return value(state_);
    }

private:
    uint32_t state_;
};

// Normal deviates by Marsaglia's polar method over a 15-bit source (a
// callable returning 0 .. 32767). Each pair yields two values; the second is
// kept and handed out by the next call.
class NormalDeviates {
public:
    template <class Source>
    double operator()(Source &uniform, double mean, double std)
    {
        if (has_spare_) {
            has_spare_ = false;
            return mean + std * spare_;
        }
        double a, b, s;
        do {
            a = uniform() / 32767.0 * 2.0 - 1.0;
            b = uniform() / 32767.0 * 2.0 - 1.0;
            s = a * a + b * b;
        } while (!(s > 0.0 && s < 1.0));
        const double m = std::sqrt(-2.0 * std::log(s) / s);
        spare_ = m * b;
        has_spare_ = true;
        return mean + std * m * a;
    }

private:
    bool has_spare_ = false;
    double spare_ = 0.0;
};

}  // namespace varelto
