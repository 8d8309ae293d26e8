// Heights of a stored DSM or DEM at plan positions of its own frame:
// bilinear between cell centres, the tiles read on demand into a cache of at
// most four grids. Works on a copy of the record's layout; the caller's
// record and its loaded grids are never touched.
#pragma once

#include <map>
#include <vector>

#include "dem.h"

namespace varelto::dem::profile {

class DsmLookup {
public:
    // `ctx` is the context whose connections the reads use (the DSM's or
    // DEM's slot open, or the per-tile layout).
    DsmLookup(vexa_t *ctx, const dsm_t &dsm);
    DsmLookup(const DsmLookup &) = delete;
    DsmLookup &operator=(const DsmLookup &) = delete;

    // The height at (u, v) of the DSM's plane; false outside the grid or
    // next to a cell without height (a corner of weight >= 1e-12).
    bool height(double u, double v, double &h);

    static constexpr size_t kCacheTiles = 4;
    size_t cached_tiles() const { return cache_.size(); }
    size_t tile_reads() const { return reads_; }

private:
    const std::vector<float> *grid(int tile);

    vexa_t *ctx_;
    dsm_t rec_{};
    std::vector<dsm_tile_t> tiles_;
    std::map<int, std::vector<float>> cache_;
    size_t reads_ = 0;
};

}  // namespace varelto::dem::profile
