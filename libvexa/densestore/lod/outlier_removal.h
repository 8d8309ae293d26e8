// The whole-cloud outlier removal's measure, for its tests.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa/densestore.h"

namespace varelto {

// Per point: the integer mean of the squared distances, in cells, to its 15
// nearest other points among the points' cells (a kd-tree search over the
// decoded Morton codes); 0 when the search fails. Empty for fewer than 16
// points.
std::vector<int32_t> cell_distance_values(const dpoint_t *points, int32_t n);

}  // namespace varelto
