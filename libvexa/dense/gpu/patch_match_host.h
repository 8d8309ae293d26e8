// The patch match of one pyramid level of one reference view on a GPU: the
// device records of the scene's cameras, images and hypotheses, the launch
// on a leased instance and the way back into the depth map. Log lines go to
// the standard error stream.
#pragma once

#include <cstdint>
#include <vector>

#include "dense/depthmap/depth_map.h"
#include "dense/gpu/device_pool.h"
#include "dense/gpu/device_records.h"
#include "dense/images/image_pyramid.h"
#include "dense/options/depth_options.h"
#include "dense/scene/scene.h"

namespace varelto::mvs::cuda {

// Stream times of one launch, milliseconds.
struct PatchMatchTiming {
    float upload = 0, score = 0, propagate = 0, filter = 0, download = 0;
    bool valid = false;
};

// The GPU patch match of one level; true when the map's pixels now hold the
// GPU result, false (map unchanged) when the caller must run it on the CPU.
bool run_cuda_patch_match(const Scene &scene, const ReferenceView &view, const ViewPyramids &pyramids,
                          DepthMap *map, const DepthOptions &options, int level, const DepthMap *prior,
                          const GeometricContext *context, bool score = true);

// The inputs of one launch; pointers are host lists (null: not passed).
struct PatchMatchLaunch {
    const DeviceCamera *cameras = nullptr;
    int camera_count = 0;
    const uint8_t *reference_bytes = nullptr;
    size_t reference_size = 0;
    const uint8_t *neighbor_bytes = nullptr;
    size_t neighbor_size = 0;
    const int *neighbor_offsets = nullptr;
    int offset_count = 0;
    DeviceDepthPixel *pixels = nullptr;  // in/out
    int pixel_count = 0;
    const float *prior_depths = nullptr;
    const uint8_t *prior_valid = nullptr;
    const float *rays = nullptr;
    int ray_count = 0;  // floats
    const float *geometric_depths = nullptr;
    const uint8_t *geometric_valid = nullptr;
    const int *geometric_offsets = nullptr;
    int geometric_offset_count = 0;
    bool score = true;
    int iterations = 1;
};

// Runs the kernels of one level on the instance's stream and downloads the
// pixels; false with the reason in `error`.
bool launch_patch_match(PatchMatchParams params, const PatchMatchLaunch &in, int device,
                        PatchMatchInstance &instance, void *stream, char *error, int error_size,
                        PatchMatchTiming *timing);

// The parameters of a level as the CPU patch match would use them (the
// texture table stays null).
PatchMatchParams make_patch_match_params(const DepthMap &map, const DepthOptions &options, int level,
                                         int neighbor_count, const GeometricContext *context);

DeviceCamera make_device_camera(const Scene &scene, int image_index, const ImageLevel &level);
DeviceDepthPixel to_device_pixel(const DepthPixel &pixel);
DepthPixel from_device_pixel(const DeviceDepthPixel &pixel);

// The neighbours' depths and valid flags (w × h each, zero where a
// neighbour's map is missing or of another size) and their offsets.
void gather_geometric_neighbors(const ViewPyramids &pyramids, const GeometricContext &context, int width,
                                int height, int neighbor_count, std::vector<float> *depths,
                                std::vector<uint8_t> *valid, std::vector<int> *offsets);

// Unit viewing rays of the centres of a width × height map over the image,
// three floats per pixel, (0, 0, 1) where no ray can be cast.
void compute_pixel_rays(const Scene &scene, int image_index, int width, int height, std::vector<float> *out);

}  // namespace varelto::mvs::cuda
