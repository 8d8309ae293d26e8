// Neighbour maps of a geometric pass.
#include "dense/depthmap/geometric_cache.h"

#include <cstdio>
#include <set>

namespace varelto::mvs {

// The reader keeps a reference to `store`, which must therefore outlive the cache, while `kind` is
// copied and stays the same for the cache's whole life.
GeometricDepthMapCache::GeometricDepthMapCache(DepthStore &store, int kind, uint64_t budget_bytes)
    : GeometricDepthMapCache([&store, kind](int index, sqlite3 *db) {
          return load_geometric_depth_map(store, index, kind, db);
      },
                             budget_bytes)
{
}

GeometricDepthMapCache::GeometricDepthMapCache(Loader loader, uint64_t budget_bytes)
    : loader_(std::move(loader)), cache_(budget_bytes, CacheAdmission::FitWithinBudget)
{
}

GeometricDepthMapPtr GeometricDepthMapCache::get(int index, sqlite3 *db)
{
    // The key is the image index alone, so maps of two kinds must not share one cache.
    return cache_.get(
        index, [&] { return loader_(index, db); }, [](const GeometricDepthMap &m) { return m.bytes(); },
        [](const GeometricDepthMap &) { return true; });
}

void GeometricDepthMapCache::log_stats(const char *phase) const
{
    cache_.with_stats([&](const CacheStats &s) {
        std::fprintf(stderr,
                     "Tessio-like geometric cache phase=%s hits=%llu misses=%llu evictions=%llu resident=%.1f MB "
                     "budget=%.1f MB\n",
                     phase ? phase : "", static_cast<unsigned long long>(s.hits),
                     static_cast<unsigned long long>(s.misses), static_cast<unsigned long long>(s.evictions),
                     static_cast<double>(s.resident) / 1048576.0, static_cast<double>(s.budget) / 1048576.0);
    });
}

uint64_t geometric_cache_budget(int geometric_cache_mb)
{
    // The cast comes before the product because 2048 * 1048576 is already 2^31, too large for a
    // 32-bit int.
    return geometric_cache_mb > 0 ? static_cast<uint64_t>(geometric_cache_mb) * 1048576ull : 0;
}

bool load_geometric_neighborhood(DepthStore &store, const ReferenceView &view, DepthMapSet *reference,
                                 GeometricDepthMapSet *neighbors, int kind, sqlite3 *db, int max_neighbors,
                                 GeometricDepthMapCache *cache)
{
    if (!store.context() || !reference || !neighbors) return false;
    // Cleared before the first read, so a failure leaves no maps of an earlier view behind.
    reference->clear();
    neighbors->clear();
    DepthMap map;
    if (!read_depth_map(store, view.image_index, &map, kind, db)) return false;
    reference->emplace(view.image_index, std::move(map));

    size_t n = view.neighbors.size();
    // The limit counts list entries before repeats are dropped: neighbours 1, 1, 0, 3, 2 with a
    // limit of 2 yield just image 1.
    if (max_neighbors >= 1 && static_cast<size_t>(max_neighbors) < n) n = static_cast<size_t>(max_neighbors);
    // Starting with the reference's own index makes the duplicate test below reject it as a
    // neighbour too.
    std::set<int> taken{view.image_index};
    for (size_t k = 0; k < n; ++k) {
        const int index = view.neighbors[k].image_index;
        if (!taken.insert(index).second) continue;
        // A given cache reads with the kind it was built with, not with `kind`, so the two must
        // agree.
        GeometricDepthMapPtr m = cache ? cache->get(index, db) : load_geometric_depth_map(store, index, kind, db);
        if (m) neighbors->emplace(index, std::move(m));
    }
    return true;
}

}  // namespace varelto::mvs
