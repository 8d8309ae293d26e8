/*
 * Answers the GPU depth entry points with constants, so a caller that checks them finds no device,
 * no workers and no finished level.
 */
#include "dense/gpu/cuda_depth.h"

namespace varelto::mvs {

bool cuda_depth_available() { return false; }

void plan_cuda_depth_workers(const Scene &, const DepthOptions &) {}

int cuda_depth_worker_count() { return 0; }

bool run_cuda_patch_match(const Scene &, const ReferenceView &, const ViewPyramids &, DepthMap *,
                          const DepthOptions &, int, const DepthMap *, const GeometricContext *)
{
    return false;
}

}  // namespace varelto::mvs
