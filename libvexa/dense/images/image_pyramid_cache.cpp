// The shared pyramid cache of depth estimation.
#include "dense/images/image_pyramid_cache.h"

#include <algorithm>
#include <cstdio>

namespace varelto::mvs {
namespace {

// Shares pyramids between workers by image index and collects those one reference view needs. The
// scene constructor wraps build_image_pyramid in a loader, get() runs that loader through the
// single-flight cache, and gather_view_pyramids calls get() for the reference and then the
// neighbours. The budget is widened to 64 bits before the multiplication, so 4096 MiB becomes
// 4294967296 bytes instead of overflowing.
uint64_t image_cache_budget(const DepthOptions &options)
{
    return static_cast<uint64_t>(std::max(options.image_cache_mb, 1)) * 1048576ull;
}

}  // namespace

// The loader holds the scene by reference and the options by value, so the scene must outlive the
// cache.
ImagePyramidCache::ImagePyramidCache(const Scene &scene, const DepthOptions &options)
    : ImagePyramidCache([&scene, options](int index) { return build_image_pyramid(scene.owner, scene, index, options); },
                        options)
{
}

ImagePyramidCache::ImagePyramidCache(Loader loader, const DepthOptions &options)
    : loader_(std::move(loader)), cache_(image_cache_budget(options), CacheAdmission::EvictUnheldOnly)
{
}

ImagePyramidPtr ImagePyramidCache::get(int index)
{
    return cache_.get(
        index, [&] { return std::make_shared<const ImagePyramid>(loader_(index)); },
        [](const ImagePyramid &p) { return p.bytes(); }, [](const ImagePyramid &p) { return !p.levels.empty(); });
}

void ImagePyramidCache::log_stats(const char *name) const
{
    cache_.with_stats([&](const CacheStats &s) {
        std::fprintf(stderr,
                     "Tessio-like image cache [%s]: resident=%.1fMB budget=%.1fMB entries=%zu hits=%llu misses=%llu "
                     "evictions=%llu\n",
                     name ? name : "unknown", static_cast<double>(s.resident) / 1048576.0,
                     static_cast<double>(s.budget) / 1048576.0, s.entries, static_cast<unsigned long long>(s.hits),
                     static_cast<unsigned long long>(s.misses), static_cast<unsigned long long>(s.evictions));
    });
}

ViewPyramids gather_view_pyramids(const Scene &, const ReferenceView &view, const DepthOptions &options,
                                  ImagePyramidCache *cache)
{
    ViewPyramids out;
    out.image_index = view.image_index;
    if (!cache) return out;
    // Stored even when it has no levels, unlike the neighbours, so callers must check it.
    out.reference = cache->get(view.image_index);
    size_t n = view.neighbors.size();
    // The cap applies before empty pyramids are dropped, and a dropped neighbour is not replaced
    // by a later one.
    if (options.max_neighbors >= 1) n = std::min(n, static_cast<size_t>(options.max_neighbors));
    for (size_t k = 0; k < n; ++k) {
        ImagePyramidPtr p = cache->get(view.neighbors[k].image_index);
        if (p && !p->levels.empty()) out.neighbors.push_back(std::move(p));
    }
    return out;
}

}  // namespace varelto::mvs
