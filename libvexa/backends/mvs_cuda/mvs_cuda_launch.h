// The launches of the dense-matching kernels as the device table calls
// them; each returns the launch error text or nullptr. Only the CUDA
// sources of this folder include it.
#pragma once

#include <cuda_runtime_api.h>

#include "dense/gpu/cuda_runtime.h"

namespace varelto::mvs::cuda {

// The error of the last runtime call or launch, cleared; nullptr on success.
inline const char *launch_error(cudaError_t err = cudaGetLastError())
{
    // A kernel launch gives no status of its own, so a call without an argument reads the thread's
    // last error; a runtime call passes the code it returned instead.
    if (err == cudaSuccess) return nullptr;
    // A failing runtime call returns its code and also leaves it behind as the last error. Reading
    // it here clears it, so that the next argument-free check does not blame a later launch for
    // this failure.
    cudaGetLastError();
    return cudaGetErrorString(err);
}

// A null pointer becomes the zero handle, which is the default stream.
inline cudaStream_t as_stream(void *stream) { return static_cast<cudaStream_t>(stream); }

// mvs_cuda_depth
const char *launch_score_pixels(const LaunchShape &shape, const PatchMatchParams &params,
                                const PatchMatchBuffers &buffers, int first_row, void *stream);
// The device table assigns its propagate entry directly from this name, so a changed parameter
// list has to change there too; the same holds for the other launches declared here.
const char *launch_propagate(const LaunchShape &shape, const PatchMatchParams &params, const PatchMatchBuffers &buffers,
                             int iteration, int colour, int first_row, void *stream);
const char *launch_filter_planes(const LaunchShape &shape, const PatchMatchParams &params, DeviceDepthPixel *pixels,
                                 float threshold, void *stream);
// The slot is passed by non-const reference so that the upload can change it; the same slot later
// goes to release_texture, which has no error text to return.
const char *upload_texture(TextureSlot &slot, const uint8_t *bytes, int width, int height, void *stream);
void release_texture(TextureSlot &slot);

// mvs_cuda_mesh_visibility
const char *launch_trace_rays(unsigned blocks, unsigned threads, const MeshRayPoint *points, const MeshRayCell *cells,
                              const uint32_t *camera_facets, const MeshRayRange *ranges, const MeshVisibilityRay *rays,
                              int ray_count, int crossing_capacity, MeshRayResult *results, uint32_t *slots,
                              void *stream);
// Takes the results writable, whereas launch_compact_records reads them as const, so whatever this
// step stores in them has to be queued before the compaction.
const char *launch_record_offsets(MeshRayResult *results, int ray_count, void *stream);
const char *launch_compact_records(unsigned blocks, unsigned threads, const MeshRayResult *results, int ray_count,
                                   int crossing_capacity, const uint32_t *slots, uint32_t *ids, void *stream);

// mvs_cuda_visibility
const char *launch_raster_initialize(unsigned blocks, uint64_t *keys, int *face_ids, uint64_t pixels, void *stream);
const char *launch_raster_triangles(bool occluders, unsigned blocks, const VisibilityTriangle *triangles, int count,
                                    uint64_t *keys, int *face_ids, int *face_counts, int window_width,
                                    int window_left, int window_top, double min_depth, double occluder_tolerance,
                                    void *stream);
// The keys are const here while the face ids can still change, so the launches that take writable
// keys come first.
const char *launch_raster_finish(unsigned blocks, const uint64_t *keys, int *face_ids, uint64_t pixels, void *stream);

// mvs_cuda_texture_image
const char *launch_grayscale(unsigned blocks, const uint8_t *image, float *grey, int pixels, int channels,
                             void *stream);
const char *launch_magnitude(unsigned blocks, const float *grey, float *out, int width, int height, void *stream);
const char *launch_gaussian(bool horizontal, unsigned blocks, const float *source, float *target,
                            const float *weights, int width, int height, void *stream);
const char *launch_correct(unsigned blocks, const uint8_t *source, uint8_t *corrected, uint8_t *mask, int width,
                           int height, int channels, const ImageCorrection &correction, bool apply_colour,
                           void *stream);
const char *launch_init_owners(unsigned blocks, int *owners, int pixels, void *stream);
const char *launch_select_face(unsigned blocks, const ColorTriangle *triangles, int count, int *owners, int width,
                               int height, void *stream);
// The owners are const here; launch_init_owners and launch_select_face, which take them writable,
// come first.
const char *launch_apply_color(unsigned blocks, uint8_t *image, const ColorTriangle *triangles, const int *owners,
                               int width, int height, void *stream);

}  // namespace varelto::mvs::cuda
