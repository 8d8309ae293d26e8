// Voxel clustering with the slot cap as a parameter, for the tests of both
// cell stores.
#pragma once

#include <cstdint>

#include "dem.h"

namespace varelto::dem {

// Above this many slots the cells are kept in a hashed map keyed by slot
// index instead of a dense cube: the labels are the same.
constexpr uint64_t kSlotCap = 64ull << 20;

int voxel_cluster(int count, const double *x, const double *y, const double *z, int *labels, float voxelSize,
                  float clusterSize, uint64_t slot_cap);

}  // namespace varelto::dem
