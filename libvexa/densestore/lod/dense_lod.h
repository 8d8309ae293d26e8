// The steps of the dense point LOD stage on a loaded tile, for the stage and
// its tests.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa/densestore.h"

namespace varelto {

// Removes the points whose RMS distance to their (at least 9) cell neighbours
// is not below 3 x the tile's mean; points without 9 neighbours go too,
// unless no point has them. Points keep their ids.
void tile_remove_outliers(tile_t &tile);

// Gives every point its level by an octree over the tile's `unit` cells,
// sorts the points from the coarsest level down and renumbers them 1..n.
// `old_ids` and `new_ids` receive the id translation of every point.
void tile_assign_lod(const vexa_t *ctx, tile_t &tile, std::vector<int32_t> *old_ids,
                     std::vector<int32_t> *new_ids);

}  // namespace varelto
