// The flight preview of the precision report: the photo positions as dots
// joined in photo order, and the area of the block they cover.
#pragma once

#include <vector>

#include "dem.h"

namespace varelto::dem {

// A photo's position in the preview: its adjusted centre when oriented, its
// valid POS position (with positions in use) otherwise.
struct PreviewPosition {
    double x = 0, y = 0;
    bool oriented = false;
};

std::vector<PreviewPosition> preview_positions(const vexa_t *ctx);

// The area of the positions' convex hull through the Delaunay triangulation
// (Heron's formula per triangle); 0 for fewer than three positions or
// positions that are all equal or on one line.
double positions_area(const std::vector<PreviewPosition> &positions);

// The block area of the context's positions.
double report_block_area(const vexa_t *ctx);

}  // namespace varelto::dem
