// Kernels of the per-view face visibility z-buffer. A pixel's 64-bit key
// packs the depth's float bits (high word) over the face index (low word),
// so the smallest key is the nearest face and, at equal depth, the first
// face in list order, as on the processor. Occluders carry the index
// 0xffffffff and a depth pushed back by the occluder tolerance, so that they
// hide only what lies clearly behind them.

#include <cfloat>

#include "mvs_cuda_launch.h"

namespace varelto::mvs::cuda {

namespace {

constexpr unsigned long long kEmptyKey = ~0ull;
constexpr unsigned kOccluder = 0xffffffffu;

}  // namespace

__global__ void initialize(unsigned long long *keys, int *face_ids, unsigned long long pixels)
{
    for (unsigned long long i = blockIdx.x * blockDim.x + threadIdx.x; i < pixels;
         i += (unsigned long long)gridDim.x * blockDim.x) {
        keys[i] = kEmptyKey;
        face_ids[i] = -1;
    }
}

// One block per triangle in turn, its threads over the triangle's box.
template <bool Occluders>
__global__ void raster(const VisibilityTriangle *triangles, int count, unsigned long long *keys, int *face_ids,
                       int *face_counts, int window_width, int window_left, int window_top, double min_depth,
                       double occluder_tolerance)
{
    for (int k = blockIdx.x; k < count; k += gridDim.x) {
        const VisibilityTriangle &t = triangles[k];
        const int span = t.x_max - t.x_min + 1, rows = t.y_max - t.y_min + 1;
        if (span < 1 || rows < 1) continue;
        const long long area = (long long)span * rows;
        for (long long q = threadIdx.x; q < area; q += blockDim.x) {
            const int x = t.x_min + int(q % span), y = t.y_min + int(q / span);
            if (x < window_left || y < window_top || x - window_left >= window_width) continue;
            const double px = x + 0.5, py = y + 0.5;
            const double wa = ((t.y2 - t.y1) * (px - t.x1) - (t.x2 - t.x1) * (py - t.y1)) * t.inv_area;
            const double wb = ((t.y0 - t.y2) * (px - t.x2) - (t.x0 - t.x2) * (py - t.y2)) * t.inv_area;
            const double wc = 1.0 - wa - wb;
            if (!(wa >= 0 && wb >= 0 && wc >= 0)) continue;
            if (!Occluders && t.face >= 0) atomicAdd(face_counts + t.face, 1);
            const double inv = wa * t.inv_depth0 + wb * t.inv_depth1 + wc * t.inv_depth2;
            if (!(inv > 0)) continue;
            double depth = 1.0 / inv;
            if (!(depth > min_depth)) continue;
            if (Occluders) depth *= 1.0 + occluder_tolerance;
            const float d = float(depth);
            if (!(d < FLT_MAX)) continue;
            const unsigned index = Occluders || t.face < 0 ? kOccluder : unsigned(t.face);
            const unsigned long long key = (unsigned long long)__float_as_uint(d) << 32 | index;
            const size_t pixel = size_t(y - window_top) * size_t(window_width) + size_t(x - window_left);
            atomicMin(keys + pixel, key);
        }
    }
}

__global__ void finish(const unsigned long long *keys, int *face_ids, unsigned long long pixels)
{
    for (unsigned long long i = blockIdx.x * blockDim.x + threadIdx.x; i < pixels;
         i += (unsigned long long)gridDim.x * blockDim.x) {
        const unsigned index = unsigned(keys[i] & 0xffffffffu);
        face_ids[i] = (keys[i] == kEmptyKey || index == kOccluder) ? -1 : int(index);
    }
}

const char *launch_raster_initialize(unsigned blocks, uint64_t *keys, int *face_ids, uint64_t pixels, void *stream)
{
    initialize<<<blocks, 256, 0, as_stream(stream)>>>(reinterpret_cast<unsigned long long *>(keys), face_ids,
                                                      pixels);
    return launch_error();
}

const char *launch_raster_triangles(bool occluders, unsigned blocks, const VisibilityTriangle *triangles, int count,
                                    uint64_t *keys, int *face_ids, int *face_counts, int window_width,
                                    int window_left, int window_top, double min_depth, double occluder_tolerance,
                                    void *stream)
{
    auto *k = reinterpret_cast<unsigned long long *>(keys);
    if (occluders)
        raster<true><<<blocks, 128, 0, as_stream(stream)>>>(triangles, count, k, face_ids, face_counts, window_width,
                                                            window_left, window_top, min_depth, occluder_tolerance);
    else
        raster<false><<<blocks, 128, 0, as_stream(stream)>>>(triangles, count, k, face_ids, face_counts,
                                                             window_width, window_left, window_top, min_depth,
                                                             occluder_tolerance);
    return launch_error();
}

const char *launch_raster_finish(unsigned blocks, const uint64_t *keys, int *face_ids, uint64_t pixels, void *stream)
{
    finish<<<blocks, 256, 0, as_stream(stream)>>>(reinterpret_cast<const unsigned long long *>(keys), face_ids,
                                                  pixels);
    return launch_error();
}

}  // namespace varelto::mvs::cuda
