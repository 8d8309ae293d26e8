// The SIFT device table in use, the device check with its listing, and the
// match-worker entries that reach the device through the table.

#include "cuda_engine.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "../diagnostics.h"

namespace varelto {

#if defined(VARELTO_WITH_CUDA)
// The device functions (backends/opencv_sift/cuda/).
const SiftCudaEngine *sift_cuda_builtin_engine();
#else
// Built without CUDA, the fallback is null, so an engine exists only while a table is installed.
static const SiftCudaEngine *sift_cuda_builtin_engine() { return nullptr; }
#endif

namespace {
// Holds a pointer only; the table stays the property of whoever installed it.
std::atomic<const SiftCudaEngine *> installed{nullptr};

// Turns a missing table into an exception, so the worker entries below can call through the
// reference without a null check of their own.
const SiftCudaEngine &require_engine()
{
    const SiftCudaEngine *engine = sift_cuda_engine();
    if (!engine) throw SiftCudaError("no CUDA runtime in this engine");
    return *engine;
}
}  // namespace

const SiftCudaEngine *sift_cuda_engine()
{
    // Loaded once, so the pointer tested is also the one returned even if another thread installs
    // a table in between.
    const SiftCudaEngine *engine = installed.load();
    return engine ? engine : sift_cuda_builtin_engine();
}

void set_sift_cuda_engine(const SiftCudaEngine *engine) { installed.store(engine); }

int sift_cuda_device_count()
{
    const SiftCudaEngine *engine = sift_cuda_engine();
    if (!engine) return 0;
    const int n = engine->device_count();
    // A negative count from the table is reported as 0, so callers can use the result as a loop
    // bound.
    return n > 0 ? n : 0;
}

void InitSiftDevice(int d)
{
    const SiftCudaEngine *engine = sift_cuda_engine();
    const int devices = sift_cuda_device_count();
    if (!engine || devices <= 0) {
        std::fprintf(stderr, "No CUDA devices available\n");
        return;
    }
    // An out-of-range d is clamped rather than refused: with 2 devices, 5 selects device 1 and -1
    // selects device 0.
    const int dev = std::min(std::max(d, 0), devices - 1);
    int major = 0;
    // A failed query and a major version below 1 end in the same message; neither is returned to
    // the caller or skips the listing below.
    if (engine->attribute(SiftDeviceAttribute::ComputeMajor, dev, major) && major >= 1) {
        if (!engine->set_device(dev)) std::fprintf(stderr, "error: device does not support CUDA.\n");
    } else {
        std::fprintf(stderr, "error: device does not support CUDA.\n");
    }
    if (!sift_diagnostics_enabled()) return;
    SiftDeviceInfo info{};
    if (!engine->describe(dev, info)) return;
    std::printf("Device Number: %d\n", dev);
    std::printf("  Device name: %s\n", info.name);
    std::printf("  Compute Capability: %d.%d\n", info.major, info.minor);
    // Bytes to units of 2^20: 8589934592 prints as 8192.
    std::printf("  Total Global Memory: %zu MB\n", static_cast<size_t>(info.total_memory >> 20));
    std::printf("  Memory Bus Width (bits): %d\n", info.bus_width);
    std::printf("  L2 Cache Size: %d KB\n", info.l2_cache / 1024);
    std::printf("  Max Threads per Block: %d\n", info.max_threads_per_block);
    std::printf("  Multiprocessor Count: %d\n\n", info.multiprocessors);
    std::fflush(stdout);
}

SiftMatchWorker *sift_match_worker_new(int device) { return require_engine().worker_new(device); }

void sift_match_worker_reserve(SiftMatchWorker *worker, int left, int right)
{
    require_engine().worker_reserve(worker, left, right);
}

void sift_match_worker_free(SiftMatchWorker *worker)
{
    // Null is accepted and a missing table does not raise, unlike in the two entries above. The
    // worker goes to the table in use now, so the table that made it must still be in place.
    if (!worker) return;
    if (const SiftCudaEngine *engine = sift_cuda_engine()) engine->worker_free(worker);
}

}  // namespace varelto
