// Normal deviates by Marsaglia's polar method on the engine's 15-bit
// generator. Each pair yields two values; the second is kept process-wide and
// handed out by the next call.
#include <mutex>

#include "core/util/random15.h"
#include "vexa/geometry.h"
#include "vexa/util.h"

namespace {

std::mutex spare_lock;
varelto::NormalDeviates deviates;

}  // namespace

extern "C" double randn(double mean, double std)
{
    std::lock_guard<std::mutex> hold(spare_lock);
    auto uniform = [] { return vexa_rand(); };
    return deviates(uniform, mean, std);
}
