// Shared by the band-map folders: dropping the class map or the selection,
// the colour ramp's lookup, and what counts as a usable cell.
#pragma once

#include <cmath>

#include "dem.h"

namespace varelto::dem {

// Frees the class map, the class table and clears method and map layer.
void drop_class_map(ndvi_t *ws);
// Frees the mask and the bound and clears the mask layer.
void drop_mask(ndvi_t *ws);
// Colour at ramp position x between the first pair of stops that encloses
// it (truncated); false, rgb untouched, when none does.
bool ramp_color(const ndvi_stop_t *stops, int count, double x, uint8_t *rgb);

// A cell that classification, selections and histograms count: it differs
// from the layer's no-data value and is a number.
inline bool usable(float v, float nodata) { return v != nodata && !std::isnan(v); }

}  // namespace varelto::dem
