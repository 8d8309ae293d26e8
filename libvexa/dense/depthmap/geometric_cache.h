// The reduced neighbour maps of one geometric pass, kept in memory within a
// byte budget and shared by every worker, so that a map that many reference
// views use is read once while it fits.
#pragma once

#include <cstdint>
#include <functional>

#include "dense/cache/single_flight_cache.h"
#include "dense/depthmap/depth_map.h"
#include "dense/depthmap/depth_store.h"

namespace varelto::mvs {

class GeometricDepthMapCache {
public:
    // Reads one map (image index, private connection or null).
    using Loader = std::function<GeometricDepthMapPtr(int, sqlite3 *)>;

    // Maps of `kind` read through `store`; budget in bytes (0 keeps nothing).
    GeometricDepthMapCache(DepthStore &store, int kind, uint64_t budget_bytes);
    // The same with another reader (tests count the reads).
    GeometricDepthMapCache(Loader loader, uint64_t budget_bytes);

    // The map of image `index`, read once while several threads ask; null
    // when it cannot be read (not remembered). Thread-safe.
    GeometricDepthMapPtr get(int index, sqlite3 *db = nullptr);

    CacheStats stats() const { return cache_.stats(); }
    // One line on the standard error stream.
    void log_stats(const char *phase) const;

private:
    Loader loader_;
    SingleFlightCache<int, GeometricDepthMap> cache_;
};

// The budget of a pass: geometric_cache_mb MiB, 0 when not positive.
uint64_t geometric_cache_budget(int geometric_cache_mb);

// The reference view's full map (into `reference`) and the reduced maps of
// its first `max_neighbors` neighbours (all for 0 or less) into
// `neighbors`, through the cache when one is given. A neighbour listed twice
// or equal to the reference is taken once; neighbours that cannot be read
// are left out. False when the reference map cannot be read.
bool load_geometric_neighborhood(DepthStore &store, const ReferenceView &view, DepthMapSet *reference,
                                 GeometricDepthMapSet *neighbors, int kind, sqlite3 *db, int max_neighbors,
                                 GeometricDepthMapCache *cache);

}  // namespace varelto::mvs
