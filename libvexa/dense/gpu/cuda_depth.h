// The GPU patch match as depth estimation sees it. This build has no GPU
// patch match: no device is ever available, no worker is planned and every
// level stays on the processor.
#pragma once

#include "dense/depthmap/depth_map.h"
#include "dense/images/image_pyramid.h"
#include "dense/options/depth_options.h"
#include "dense/scene/scene.h"

namespace varelto::mvs {

bool cuda_depth_available();
// Sizes the host budget and the pool of patch-match instances for a run.
void plan_cuda_depth_workers(const Scene &scene, const DepthOptions &options);
// Patch-match instances of the pool (0 without a device).
int cuda_depth_worker_count();
// One level of one view on the GPU; false leaves the map unchanged.
bool run_cuda_patch_match(const Scene &scene, const ReferenceView &view, const ViewPyramids &pyramids,
                          DepthMap *map, const DepthOptions &options, int level, const DepthMap *prior,
                          const GeometricContext *context);

}  // namespace varelto::mvs
