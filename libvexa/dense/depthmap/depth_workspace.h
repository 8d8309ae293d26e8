// What depth estimation hands to fusion: the settings the maps were made
// with and one entry per reference view whose final map lies in fdepth.qvb;
// and the loader that rebuilds it from an earlier run's cache.
#pragma once

#include <vector>

#include "dense/depthmap/depth_store.h"
#include "dense/options/depth_options.h"
#include "dense/scene/scene.h"
#include "vexa/records.h"

namespace varelto::mvs {

struct WorkspaceView {
    int image_index = -1;
    int depth_id = -1;  // the image index the map is stored for
    int width = 0, height = 0;
    double min_depth = 0, max_depth = 0;
    int sparse_count = 0;  // 0 when loaded from the cache
};

struct DepthWorkspace {
    DepthOptions options;
    std::vector<WorkspaceView> views;
};

// Fills the workspace from fdepth.qvb when the cache manifest matches the
// current settings and scene and every reference view has a final map of
// its photo's size with at least one valid pixel. Reads only; never changes
// the cache. False on every miss (with a line saying why).
bool load_cached_depth_workspace(vexa_t *ctx, const Scene &scene, const DepthOptions &options,
                                 DepthWorkspace *workspace);
// The same through the run's store (bound to the context and `scene`): an
// import it already holds stays open.
bool load_cached_depth_workspace(DepthStore &store, const Scene &scene, const DepthOptions &options,
                                 DepthWorkspace *workspace);

}  // namespace varelto::mvs
