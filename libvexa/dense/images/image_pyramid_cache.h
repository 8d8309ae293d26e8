// The grey pyramids of one depth estimation, shared by all its workers
// within a byte budget, so that an image that many views use as a neighbour
// is loaded once while it stays resident.
#pragma once

#include <functional>

#include "dense/cache/single_flight_cache.h"
#include "dense/images/image_pyramid.h"

namespace varelto::mvs {

class ImagePyramidCache {
public:
    // Builds the pyramid of one image index.
    using Loader = std::function<ImagePyramid(int)>;

    // Pyramids of the scene's images (loaded through scene.owner) under the
    // options; budget max(image_cache_mb, 1) MiB.
    ImagePyramidCache(const Scene &scene, const DepthOptions &options);
    // The same with another builder (tests count the loads).
    ImagePyramidCache(Loader loader, const DepthOptions &options);

    // The pyramid of image `index`, loaded once while several workers ask;
    // a pyramid without levels (the image could not be loaded) is returned
    // but not kept. Only pyramids that no worker holds are evicted, oldest
    // use first; when every resident one is held the budget is exceeded.
    ImagePyramidPtr get(int index);

    CacheStats stats() const { return cache_.stats(); }
    // One line on the standard error stream.
    void log_stats(const char *name) const;

private:
    Loader loader_;
    SingleFlightCache<int, ImagePyramid> cache_;
};

// The reference view's pyramid and those of its first max_neighbors
// neighbours (all below 1) that have levels; no pyramids without a cache.
ViewPyramids gather_view_pyramids(const Scene &scene, const ReferenceView &view, const DepthOptions &options,
                                  ImagePyramidCache *cache);

}  // namespace varelto::mvs
