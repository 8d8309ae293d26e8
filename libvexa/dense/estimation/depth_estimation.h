// Depth estimation of a dense run: phase 1 estimates every reference view
// from the sparse points into depth.qvb; phase 2 runs the geometric passes,
// each re-estimating every view against its neighbours' maps of the pass
// before, alternating between the two depth files, and leaves the final
// maps in fdepth.qvb. Views run in parallel, one view per worker.
#pragma once

#include "dense/depthmap/depth_store.h"
#include "dense/depthmap/depth_workspace.h"
#include "dense/images/image_pyramid_cache.h"
#include "dense/options/depth_options.h"
#include "dense/scene/scene.h"
#include "vexa/records.h"

namespace varelto::mvs {

// Called once per view and pass with the engine context.
using DepthStepFn = void (*)(vexa_t *);

// Both phases. Without a context the workspace holds the options only; when
// depth.qvb cannot be opened it holds no views. The cache manifest is
// removed before the first map is written and written again once fdepth.qvb
// holds every stored view's final map. A worker that runs out of memory (or
// fails otherwise) lets no further view start; the exception is rethrown
// here once the files are closed.
DepthWorkspace estimate_depth_workspace(const Scene &scene, const DepthOptions &options, DepthStepFn step,
                                        vexa_t *ctx);
// The same through the run's store (bound to the context and `scene`) and
// image cache.
DepthWorkspace estimate_depth_workspace(DepthStore &store, const Scene &scene, const DepthOptions &options,
                                        DepthStepFn step, ImagePyramidCache &cache);

// Phase 2 and the final copy; true when fdepth.qvb then holds every entry's
// newest map (false after a cancel or a file that did not open).
bool refine_depth_workspace_geometric(DepthStore &store, const Scene &scene, const DepthWorkspace &workspace,
                                      const DepthOptions &options, ImagePyramidCache &cache, DepthStepFn step,
                                      vexa_t *step_context);

}  // namespace varelto::mvs
