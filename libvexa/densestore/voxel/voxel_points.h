// Internal pieces of the voxel point generator.
#pragma once

#include "vexa/records.h"

namespace varelto::densestore {

// Whether a cluster's box (grid coordinates) overlaps the tile's unit cube
// on every axis.
bool cluster_reaches_tile(const cluster_t &c, const tile_t &t);

}  // namespace varelto::densestore
