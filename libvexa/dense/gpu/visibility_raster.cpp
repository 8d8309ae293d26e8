/*
 * Draws the triangles of one view into a per-pixel depth buffer on a single device and returns the
 * winning face of each pixel and a pixel count per face. Triangles, keys, ids and counters share
 * one buffer, and all steps run in order on one stream: clear, scene faces, occluders, finish,
 * download. The first error string stops the steps after it, and the outputs are replaced after
 * the final synchronisation.
 */
#include "dense/gpu/visibility_raster.h"

#include <mutex>

#include "dense/gpu/device_call.h"

namespace varelto::mvs::cuda {

namespace {

constexpr uint64_t kMaxCount = 2147483647;

// The device with the most multiprocessors, the first on a tie; −1 when the
// devices cannot be counted.
int choose_raster_device(const CudaRuntime &rt)
{
    const int count = rt.device_count();
    if (count < 0) return -1;
    // `most` starts below zero so that a device reporting 0 multiprocessors can still be taken.
    // Counts of 10, 24 and 24 choose device 1.
    int best = 0, most = -1;
    for (int d = 0; d < count; ++d) {
        DeviceProperties props;
        if (!rt.properties(d, props)) continue;
        if (props.multiprocessors > most) {
            most = props.multiprocessors;
            best = d;
        }
    }
    return best;
}

std::mutex raster_memory_mutex;

}  // namespace

bool rasterize_visibility(const std::vector<VisibilityTriangle> &triangles, int scene_triangle_count,
                          int face_count, int window_width, int window_height, int window_left, int window_top,
                          double min_depth, double occluder_tolerance, std::vector<int> *face_ids,
                          std::vector<int> *face_counts)
{
    // Negative sides count as 0, since converting them to unsigned would make them huge. 65536 ×
    // 32768 gives 2147483648, one above the limit.
    const uint64_t pixels = uint64_t(window_width > 0 ? window_width : 0) * uint64_t(window_height > 0 ? window_height : 0);
    if (!face_ids || !face_counts || window_width < 1 || window_height < 1 || face_count < 1 ||
        scene_triangle_count < 0 || triangles.size() > kMaxCount || triangles.size() < size_t(scene_triangle_count) ||
        pixels > kMaxCount)
        return false;
    const CudaRuntime *rt = cuda_runtime();
    if (!rt) return false;
    // Chosen by the first call that gets this far and kept for the process. The device is still
    // set on every call, because CUDA keeps the current device per host thread.
    static const int device = choose_raster_device(*rt);
    if (device < 0 || rt->set_device(device)) return false;

    const size_t count = triangles.size();
    const size_t triangle_bytes = count * sizeof(VisibilityTriangle);
    // The 8-byte keys come before the 4-byte arrays to stay aligned. Two triangles of 104 bytes
    // and 100 × 100 pixels put the keys at 208, the ids at 80208 and the counters at 120208.
    const size_t keys_at = triangle_bytes, ids_at = keys_at + pixels * 8, counters_at = ids_at + pixels * 4;
    DeviceCall call(*rt);
    if (!call.allocate(counters_at + size_t(face_count) * 4, raster_memory_mutex)) return false;
    auto *d_triangles = call.at<VisibilityTriangle>(0);
    auto *keys = call.at<uint64_t>(keys_at);
    auto *ids = call.at<int>(ids_at);
    auto *counters = call.at<int>(counters_at);

    // An empty list is valid with a scene count of 0; the upload and both triangle passes are then
    // skipped.
    const char *e = count ? rt->upload(d_triangles, triangles.data(), triangle_bytes, call.stream) : nullptr;
    if (!e) e = rt->fill(counters, 0, size_t(face_count) * 4, call.stream);
    const unsigned pixel_blocks = grid_blocks(pixels, 256);
    if (!e) e = rt->raster_initialize(pixel_blocks, keys, ids, pixels, call.stream);
    const int occluders = int(count) - scene_triangle_count;
    if (!e && scene_triangle_count > 0)
        e = rt->raster_triangles(false, unsigned(std::min(scene_triangle_count, 65535)), d_triangles,
                                 scene_triangle_count, keys, ids, counters, window_width, window_left, window_top,
                                 min_depth, occluder_tolerance, call.stream);
    // Occluders start right behind the scene faces in the buffer and are drawn against the keys
    // which that pass left, so this pass has to be second.
    if (!e && occluders > 0)
        e = rt->raster_triangles(true, unsigned(std::min(occluders, 65535)), d_triangles + scene_triangle_count,
                                 occluders, keys, ids, counters, window_width, window_left, window_top, min_depth,
                                 occluder_tolerance, call.stream);
    if (!e) e = rt->raster_finish(pixel_blocks, keys, ids, pixels, call.stream);
    std::vector<int> out_ids(pixels);
    std::vector<int> out_counts(static_cast<size_t>(face_count));
    if (!e) e = rt->download(out_ids.data(), ids, pixels * 4, call.stream);
    if (!e) e = rt->download(out_counts.data(), counters, size_t(face_count) * 4, call.stream);
    if (!e) e = rt->stream_synchronize(call.stream);
    if (e) return false;
    *face_ids = std::move(out_ids);
    *face_counts = std::move(out_counts);
    return true;
}

}  // namespace varelto::mvs::cuda
