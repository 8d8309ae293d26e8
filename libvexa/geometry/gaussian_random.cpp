// Normal deviates by Marsaglia's polar method on the engine's 15-bit
// generator. Each pair yields two values; the second is kept process-wide and
// handed out by the next call.
#include <cmath>
#include <mutex>

#include "vexa/geometry.h"

namespace {

std::mutex spare_lock;
bool has_spare = false;
double spare = 0.0;

}  // namespace

extern "C" double randn(double mean, double std)
{
    std::lock_guard<std::mutex> hold(spare_lock);
    if (has_spare) {
        has_spare = false;
        return mean + std * spare;
    }
    double a, b, s;
    do {
        a = vexa_rand() / 32767.0 * 2.0 - 1.0;
        b = vexa_rand() / 32767.0 * 2.0 - 1.0;
        s = a * a + b * b;
    } while (!(s > 0.0 && s < 1.0));
    const double m = std::sqrt(-2.0 * std::log(s) / s);
    spare = m * b;
    has_spare = true;
    return mean + std * m * a;
}
