// The context's cluster array and its neighbour arrays (engine allocator).
#pragma once

#include "vexa/records.h"

namespace varelto::densestore {

// Releases `n` clusters' neighbour arrays and the array itself.
inline void release_clusters(cluster_t *clusters, int32_t n)
{
    if (!clusters) return;
    for (int32_t i = 0; i < n; ++i) safe_free(clusters[i].neib);
    safe_free(clusters);
}

}  // namespace varelto::densestore
