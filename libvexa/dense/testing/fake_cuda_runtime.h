// A device table of fakes for the GPU host code: devices with chosen
// properties and memory, "device" buffers in host memory (so copies are
// plain copies), and kernels that do nothing unless a test gives them a
// body. Installed for the lifetime of a ScopedFakeGpu.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "dense/gpu/cuda_runtime.h"
#include "dense/gpu/mesh_ray_walk.h"

namespace varelto::mvs::cuda::fake {

// Defaults describe a working device with 6 GiB free of 8 GiB. The two flags make the property or
// memory query of this one device fail while the others go on answering.
struct FakeGpuDevice {
    cuda::DeviceProperties properties{7, 5, 40, 1500000, 8ull << 30};
    size_t free_bytes = size_t(6) << 30;
    size_t total_bytes = size_t(8) << 30;
    bool properties_fail = false;
    bool memory_fails = false;
};

// State shared by all the fakes: tests set the devices, failures and kernel bodies here and read
// the counters back. The table's functions look it up at each call, so a change takes effect at
// once.
struct FakeGpu {
    std::vector<FakeGpuDevice> devices;
    bool count_fails = false;
    const char *allocate_error = nullptr;  // every allocation fails with this text
    // streams counts the live ones, going up on create and down on destroy, so it returns to 0
    // when they balance. allocations and releases both only go up between resets; their difference
    // is what is still held.
    std::atomic<int> allocations{0}, releases{0}, streams{0}, launches{0}, synchronizations{0};
    std::mutex mutex;
    // Mesh rays: the device's walk played on the host copies of the
    // tetrahedralisation (a device that traces on the processor), before the
    // body below; and the n-th `trace_rays` launch (from 1) failing.
    bool walk_mesh_rays = false;
    int trace_launches = 0;
    int failing_trace_launch = 0;
    // Kernel bodies (run on the host memory the fakes hand out).
    std::function<void(const MeshVisibilityRay *, int, int, MeshRayResult *, uint32_t *)> trace_rays;
    // Receives the colour flag and the correction, not the pixel buffers.
    std::function<void(bool, const ImageCorrection &)> correct;
    std::function<void(const cuda::PatchMatchParams &, const cuda::PatchMatchBuffers &)> propagate;
};

// One instance per process, built on first use; it outlives a ScopedFakeGpu, so counters can still
// be read after the scope ends.
inline FakeGpu &fake_gpu()
{
    static FakeGpu gpu;
    return gpu;
}

// Per thread, as in CUDA: selecting a device on one thread leaves the others on theirs, and a new
// thread starts on device 0.
inline thread_local int fake_current_device = 0;

// The table itself is constant and built once. Its lambdas capture nothing and reach the test's
// settings through fake_gpu(), so one table serves all tests.
inline const cuda::CudaRuntime &fake_cuda_runtime()
{
    using namespace cuda;
    static const CudaRuntime table = [] {
        CudaRuntime t{};
        // A failed count is reported as -1, which differs from 0 for a machine without devices.
        t.device_count = [] { return fake_gpu().count_fails ? -1 : int(fake_gpu().devices.size()); };
        t.properties = [](int d, DeviceProperties &out) {
            auto &g = fake_gpu();
            if (d < 0 || d >= int(g.devices.size()) || g.devices[size_t(d)].properties_fail) return false;
            out = g.devices[size_t(d)].properties;
            return true;
        };
        // Here and in the other entries returning text, null means success and anything else is
        // the error message. A bad ordinal leaves the current device unchanged.
        t.set_device = [](int d) -> const char * {
            if (d < 0 || d >= int(fake_gpu().devices.size())) return "invalid device ordinal";
            fake_current_device = d;
            return nullptr;
        };
        t.current_device = [] { return fake_current_device; };
        // Answers for the calling thread's current device, so set_device decides which entry is
        // read. With an empty device list even device 0 is out of range and the query fails.
        t.memory_info = [](size_t &free_bytes, size_t &total_bytes) -> const char * {
            auto &g = fake_gpu();
            const int d = fake_current_device;
            if (d < 0 || d >= int(g.devices.size()) || g.devices[size_t(d)].memory_fails) return "memory query failed";
            free_bytes = g.devices[size_t(d)].free_bytes;
            total_bytes = g.devices[size_t(d)].total_bytes;
            return nullptr;
        };
        // The one-byte block serves as a unique non-null handle; nothing is queued on it.
        t.stream_create = []() -> void * {
            ++fake_gpu().streams;
            return std::malloc(1);
        };
        t.stream_destroy = [](void *s) {
            --fake_gpu().streams;
            std::free(s);
        };
        t.stream_synchronize = [](void *) -> const char * {
            ++fake_gpu().synchronizations;
            return nullptr;
        };
        // An injected error returns before the counter and leaves *p untouched, so allocations
        // counts only requests that got past it. Memory comes zeroed, and a request for 0 bytes
        // still gets a one-byte block.
        t.allocate = [](void **p, size_t bytes) -> const char * {
            if (fake_gpu().allocate_error) return fake_gpu().allocate_error;
            ++fake_gpu().allocations;
            *p = std::calloc(1, bytes ? bytes : 1);
            return nullptr;
        };
        t.release = [](void *p) -> const char * {
            ++fake_gpu().releases;
            std::free(p);
            return nullptr;
        };
        // The copies and the fill ignore the stream and are complete on return, so a test sees the
        // data without synchronizing.
        t.upload = [](void *d, const void *h, size_t n, void *) -> const char * {
            std::memcpy(d, h, n);
            return nullptr;
        };
        t.download = [](void *h, const void *d, size_t n, void *) -> const char * {
            std::memcpy(h, d, n);
            return nullptr;
        };
        t.fill = [](void *d, int v, size_t n, void *) -> const char * {
            std::memset(d, v, n);
            return nullptr;
        };
        t.event_create = []() -> void * { return std::malloc(1); };
        t.event_destroy = [](void *e) { std::free(e); };
        t.event_record = [](void *, void *) -> const char * { return nullptr; };
        // A fixed 1 ms whatever the events, so timings summed from it are predictable.
        t.event_elapsed = [](float &ms, void *, void *) -> const char * {
            ms = 1;
            return nullptr;
        };
        // The pixels are ignored; only the slot's bookkeeping is played. A slot of the same size
        // keeps its block and object, while a new size frees the old block and takes another.
        // These blocks do not enter the allocation counters.
        t.texture_upload = [](TextureSlot &slot, const uint8_t *, int w, int h, void *) -> const char * {
            if (!slot.array || slot.width != w || slot.height != h) {
                std::free(slot.array);
                slot.array = std::malloc(1);
                slot.object = reinterpret_cast<unsigned long long>(slot.array);
                slot.width = w;
                slot.height = h;
            }
            return nullptr;
        };
        // Resetting the slot clears the array pointer, so a second release frees null, which does
        // nothing, and a later upload allocates afresh.
        t.texture_release = [](TextureSlot &slot) {
            std::free(slot.array);
            slot = TextureSlot{};
        };
        // Counts the launch and leaves the buffers as they were, so scores stay at what the host
        // put there.
        t.score_pixels = [](const LaunchShape &, const PatchMatchParams &, const PatchMatchBuffers &, int,
                            void *) -> const char * {
            ++fake_gpu().launches;
            return nullptr;
        };
        // The body runs on each launch, after the count, and gets the parameters and buffers but
        // not the launch shape or the three integers.
        t.propagate = [](const LaunchShape &, const PatchMatchParams &p, const PatchMatchBuffers &b, int, int, int,
                         void *) -> const char * {
            ++fake_gpu().launches;
            if (fake_gpu().propagate) fake_gpu().propagate(p, b);
            return nullptr;
        };
        t.filter_planes = [](const LaunchShape &, const PatchMatchParams &, DeviceDepthPixel *, float,
                             void *) -> const char * {
            ++fake_gpu().launches;
            return nullptr;
        };
        t.trace_rays = [](unsigned, unsigned, const MeshRayPoint *points, const MeshRayCell *cells,
                          const uint32_t *facets, const MeshRayRange *ranges, const MeshVisibilityRay *rays,
                          int count, int capacity, MeshRayResult *results, uint32_t *slots,
                          void *) -> const char * {
            FakeGpu &g = fake_gpu();
            ++g.launches;
            // Counted before the comparison, so the first launch is 1 and a failing_trace_launch
            // of 0 matches none. The failing launch still adds to launches but writes no results.
            if (++g.trace_launches == g.failing_trace_launch) return "unspecified launch failure";
            if (g.walk_mesh_rays)
                for (int i = 0; i < count; ++i)
                    results[i] = walk_mesh_ray(points, cells, facets, ranges[rays[i].image_index], rays[i], capacity,
                                               slots + size_t(i) * size_t(capacity));
            // Runs after the walk, so a test body can inspect or overwrite the walked results.
            if (g.trace_rays) g.trace_rays(rays, count, capacity, results, slots);
            return nullptr;
        };
        // Record offsets and compaction as the device does them.
        t.record_offsets = [](MeshRayResult *results, int count, void *) -> const char * {
            // Running sum of the crossed counts of traced rays. Counts 3 and 2 with an untraced
            // ray between them give offsets 0, 3 and 3: the untraced ray gets an offset but takes
            // no room.
            uint32_t offset = 0;
            for (int i = 0; i < count; ++i) {
                results[i].offset = offset;
                if (results[i].status == kMeshRayTraced) offset += uint32_t(results[i].crossed_count);
            }
            return nullptr;
        };
        // Packs the fixed-size slots into one dense list, using the offsets that record_offsets
        // must have written before. With capacity 8, a third ray with offset 3 and 2 crossings is
        // copied from slots 16 and 17 to ids 3 and 4. The crossed count must not exceed the
        // capacity, or the copy would run into the next ray's slots.
        t.compact_records = [](unsigned, unsigned, const MeshRayResult *results, int count, int capacity,
                               const uint32_t *slots, uint32_t *ids, void *) -> const char * {
            for (int i = 0; i < count; ++i)
                if (results[i].status == kMeshRayTraced)
                    std::memcpy(ids + results[i].offset, slots + size_t(i) * size_t(capacity),
                                size_t(results[i].crossed_count) * 4);
            return nullptr;
        };
        // The raster and image entries from here on report success without writing their outputs,
        // so host code reads back whatever the buffers held. Among them only raster_triangles adds
        // to launches.
        t.raster_initialize = [](unsigned, uint64_t *, int *, uint64_t, void *) -> const char * { return nullptr; };
        t.raster_triangles = [](bool, unsigned, const VisibilityTriangle *, int, uint64_t *, int *, int *, int, int,
                                int, double, double, void *) -> const char * {
            ++fake_gpu().launches;
            return nullptr;
        };
        t.raster_finish = [](unsigned, const uint64_t *, int *, uint64_t, void *) -> const char * { return nullptr; };
        t.grayscale = [](unsigned, const uint8_t *, float *, int, int, void *) -> const char * { return nullptr; };
        t.magnitude = [](unsigned, const float *, float *, int, int, void *) -> const char * { return nullptr; };
        t.gaussian = [](bool, unsigned, const float *, float *, const float *, int, int, void *) -> const char * {
            return nullptr;
        };
        // Passes on just the colour flag and the correction; the output images stay unwritten even
        // when a body is set.
        t.correct = [](unsigned, const uint8_t *, uint8_t *, uint8_t *, int, int, int, const ImageCorrection &c,
                       bool colour, void *) -> const char * {
            if (fake_gpu().correct) fake_gpu().correct(colour, c);
            return nullptr;
        };
        t.init_owners = [](unsigned, int *, int, void *) -> const char * { return nullptr; };
        t.select_face = [](unsigned, const ColorTriangle *, int, int *, int, int, void *) -> const char * {
            return nullptr;
        };
        t.apply_color = [](unsigned, uint8_t *, const ColorTriangle *, const int *, int, int, void *) -> const char * {
            return nullptr;
        };
        return t;
    }();
    return table;
}

// Installs the fakes with `count` default devices; restores the built-in
// table when it goes.
class ScopedFakeGpu {
public:
    // Resets everything a former test may have changed before the table is installed, so tests
    // configure the fakes after constructing this. A count of 0 plays a machine without a device.
    explicit ScopedFakeGpu(int count = 1)
    {
        FakeGpu &g = fake_gpu();
        g.devices.assign(size_t(count), FakeGpuDevice{});
        g.count_fails = false;
        g.allocate_error = nullptr;
        g.allocations = g.releases = g.streams = g.launches = g.synchronizations = 0;
        g.walk_mesh_rays = false;
        g.trace_launches = g.failing_trace_launch = 0;
        g.trace_rays = nullptr;
        g.correct = nullptr;
        g.propagate = nullptr;
        // Resets the constructing thread only; another thread that lives on keeps the device it
        // had selected.
        fake_current_device = 0;
        cuda::set_cuda_runtime(&fake_cuda_runtime());
    }
    // Restores the built-in table whatever was installed before, so scopes must not be nested: the
    // inner one's end would remove the fakes from the outer.
    ~ScopedFakeGpu() { cuda::set_cuda_runtime(nullptr); }
    // Not copyable, since the end of a copy would take the table away while the original is still
    // in use.
    ScopedFakeGpu(const ScopedFakeGpu &) = delete;
    ScopedFakeGpu &operator=(const ScopedFakeGpu &) = delete;

    FakeGpu &gpu() { return fake_gpu(); }
};

}  // namespace varelto::mvs::cuda::fake
