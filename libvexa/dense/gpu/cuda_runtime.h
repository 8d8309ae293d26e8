// The GPU as the dense-matching host code reaches it: one table of function
// pointers over the CUDA runtime and the launches of the dense kernels.
// Built with the CUDA sources of backends/mvs_cuda/, the table holds the
// device functions; built without them there is no table and every entry of
// this folder behaves as on a machine without a device. Tests install a
// table of fakes.
//
// Runtime entries return nullptr on success and the runtime's error text on
// failure. Streams, buffers, arrays and texture objects are opaque handles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dense/gpu/device_records.h"

namespace varelto::mvs::cuda {

// What the host code reads of a device.
struct DeviceProperties {
    int major = 0, minor = 0;  // compute capability
    int multiprocessors = 0;
    int clock_khz = 0;
    uint64_t total_memory = 0;
};

// A texture slot of a patch-match instance: an 8-bit array and the texture
// object over it (clamped, bilinear, normalised reads, pixel coordinates).
struct TextureSlot {
    void *array = nullptr;
    unsigned long long object = 0;
    int width = 0, height = 0;
};

// Launch geometry (blocks and threads per block, x and y).
struct LaunchShape {
    unsigned grid_x = 1, grid_y = 1;
    unsigned block_x = 1, block_y = 1;
};

// The buffers of one patch-match launch, device pointers.
struct PatchMatchBuffers {
    DeviceCamera *cameras = nullptr;
    DeviceDepthPixel *pixels = nullptr;
    float *prior_depths = nullptr;
    uint8_t *prior_valid = nullptr;
    const float *rays = nullptr;
    const float *geometric_depths = nullptr;
    const uint8_t *geometric_valid = nullptr;
    const int *geometric_offsets = nullptr;
};

struct CudaRuntime {
    // Number of devices; −1 when the runtime call fails.
    int (*device_count)();
    // Properties of a device (the clock read as an attribute); false on failure.
    bool (*properties)(int device, DeviceProperties &out);
    const char *(*set_device)(int device);
    // The calling thread's current device; −1 on failure.
    int (*current_device)();
    // Free and total memory of the calling thread's device.
    const char *(*memory_info)(size_t &free_bytes, size_t &total_bytes);

    // Non-blocking streams; create gives null on failure.
    void *(*stream_create)();
    void (*stream_destroy)(void *stream);
    const char *(*stream_synchronize)(void *stream);

    const char *(*allocate)(void **pointer, size_t bytes);
    const char *(*release)(void *pointer);
    // Asynchronous copies and fill on a stream.
    const char *(*upload)(void *device, const void *host, size_t bytes, void *stream);
    const char *(*download)(void *host, const void *device, size_t bytes, void *stream);
    const char *(*fill)(void *device, int value, size_t bytes, void *stream);

    // Timing events; create gives null on failure.
    void *(*event_create)();
    void (*event_destroy)(void *event);
    const char *(*event_record)(void *event, void *stream);
    // Milliseconds between two recorded events.
    const char *(*event_elapsed)(float &ms, void *start, void *end);

    // (Re)makes a slot's array and texture for width × height and copies the
    // grey bytes in on the stream (pitch = width).
    const char *(*texture_upload)(TextureSlot &slot, const uint8_t *bytes, int width, int height, void *stream);
    void (*texture_release)(TextureSlot &slot);

    // Launches; each returns the launch error. Patch match:
    const char *(*score_pixels)(const LaunchShape &shape, const PatchMatchParams &params,
                                const PatchMatchBuffers &buffers, int first_row, void *stream);
    const char *(*propagate)(const LaunchShape &shape, const PatchMatchParams &params,
                             const PatchMatchBuffers &buffers, int iteration, int colour, int first_row, void *stream);
    const char *(*filter_planes)(const LaunchShape &shape, const PatchMatchParams &params, DeviceDepthPixel *pixels,
                                 float threshold, void *stream);
    // Mesh rays:
    const char *(*trace_rays)(unsigned blocks, unsigned threads, const MeshRayPoint *points, const MeshRayCell *cells,
                              const uint32_t *camera_facets, const MeshRayRange *ranges, const MeshVisibilityRay *rays,
                              int ray_count, int crossing_capacity, MeshRayResult *results, uint32_t *slots,
                              void *stream);
    const char *(*record_offsets)(MeshRayResult *results, int ray_count, void *stream);
    const char *(*compact_records)(unsigned blocks, unsigned threads, const MeshRayResult *results, int ray_count,
                                   int crossing_capacity, const uint32_t *slots, uint32_t *ids, void *stream);
    // Face visibility raster:
    const char *(*raster_initialize)(unsigned blocks, uint64_t *keys, int *face_ids, uint64_t pixels, void *stream);
    const char *(*raster_triangles)(bool occluders, unsigned blocks, const VisibilityTriangle *triangles, int count,
                                    uint64_t *keys, int *face_ids, int *face_counts, int window_width,
                                    int window_left, int window_top, double min_depth, double occluder_tolerance,
                                    void *stream);
    const char *(*raster_finish)(unsigned blocks, const uint64_t *keys, int *face_ids, uint64_t pixels, void *stream);
    // Texture images:
    const char *(*grayscale)(unsigned blocks, const uint8_t *image, float *grey, int pixels, int channels,
                             void *stream);
    const char *(*magnitude)(unsigned blocks, const float *grey, float *out, int width, int height, void *stream);
    const char *(*gaussian)(bool horizontal, unsigned blocks, const float *source, float *target,
                            const float *weights, int width, int height, void *stream);
    const char *(*correct)(unsigned blocks, const uint8_t *source, uint8_t *corrected, uint8_t *mask, int width,
                           int height, int channels, const ImageCorrection &correction, bool apply_colour,
                           void *stream);
    const char *(*init_owners)(unsigned blocks, int *owners, int pixels, void *stream);
    const char *(*select_face)(unsigned blocks, const ColorTriangle *triangles, int count, int *owners, int width,
                               int height, void *stream);
    const char *(*apply_color)(unsigned blocks, uint8_t *image, const ColorTriangle *triangles, const int *owners,
                               int width, int height, void *stream);
};

// The table in use: an installed one, else the device functions when the
// engine was built with CUDA, else null.
const CudaRuntime *cuda_runtime();
// Installs a table (the caller keeps it alive while it may be used); nullptr
// restores the built-in one. Only while no GPU work runs.
void set_cuda_runtime(const CudaRuntime *runtime);

// Number of devices through the table: −1 without a table or when the query
// fails.
int cuda_device_count();
// Binds the calling thread to a device: false for a negative ordinal or on a
// runtime error, whose text goes into `error` (when given with size > 0).
bool bind_cuda_device(int device, char *error = nullptr, int error_size = 0);

// Blocks for a launch over `items` items: min(⌈items / threads⌉, 65535),
// at least 1; the kernels cover further items in a grid-stride loop.
unsigned grid_blocks(uint64_t items, unsigned threads);

}  // namespace varelto::mvs::cuda
