// The grid transfer of the board calibration: finding a board node's target
// in a photo.
#pragma once

#include <vector>

#include "vexa/records.h"

namespace varelto::calibration {

// The photo's uncoded target (position in photo.tpt) whose centred centre
// lies nearest to the centred point (x, y), at a distance below
// photo.width / 100 pixels (integer division), skipping targets marked in
// `used` (empty: none); -1 when there is none.
int nearest_uncoded_target(const pht_t &photo, const std::vector<char> &used, double x, double y);

}  // namespace varelto::calibration
