// The steps of the elevation point export, for the tests.
#pragma once

#include <cstdint>
#include <vector>

#include "dem.h"

namespace varelto::dem {

// Cells per overview pixel side.
inline constexpr int kOverviewBlock = 8;

// The overview of a loaded tile: pixel (r, c) is the weighted mean height of
// cells rows 8r..8r+7, columns 8c..8c+7 (those with data), scaled from the
// tile's range to 0..255; 0 where a block has no data or the tile is flat.
// ceil(ny / 8) x ceil(nx / 8) pixels (512 x 512 for a full tile). false when
// the tile has no data at all.
bool tile_overview(const dsm_tile_t &tile, std::vector<uint8_t> &pixels, int &rows, int &cols);

// A ground spacing in overview pixels: int(dist / cell / 8), at least 1.
int overview_spacing(double dist, double cell);

// Marks (1) the pixels to write: every e-th pixel (from e / 2) that is an
// edge (edge map value 0), then the pixel at (d / 2, d / 2) of every d x d
// block from the corner in which none is marked yet.
void select_points(const uint8_t *edge, int rows, int cols, int e, int d, std::vector<uint8_t> &selected);

}  // namespace varelto::dem
