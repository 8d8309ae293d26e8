// Grey-image helpers of the target finder: gradient magnitude and the Otsu
// thresholds on a tile, on outline samples and as a local threshold map.
#pragma once

#include <cstdint>

#include "img.h"

namespace varelto::img {

// sqrt(h^2 + v^2) of the central differences (one-sided in the first and last
// column or row), truncated; the differences themselves too where their
// planes are given. width and height at least 2.
void gradient_magnitude(const uint8_t *image, int width, int height, uint16_t *magnitude,
                        int16_t *horizontal = nullptr, int16_t *vertical = nullptr);

// Otsu's threshold of a tile's bytes in single precision; -1 for one value.
int tile_otsu_threshold(int width, int height, const uint8_t *bytes);

// Otsu's threshold of the record's npts sample values (0..255); -1 for one value.
int outline_otsu_threshold(const Ellipse *samples);

// The tiles of the local threshold: tile_width = width / tiles (and so for
// the height), `across` x `down` tiles, the last column and row of tiles
// holding the rest. false for tiles outside 1 .. min(width, height).
struct TileGrid {
    int tile_width, tile_height, across, down, last_width, last_height;
};
bool tile_grid(int width, int height, int tiles, TileGrid *grid);

// map = 1 where the pixel is at or below the threshold interpolated between
// the per-tile thresholds of `tiles` x `tiles` tiles, else 0. false (map
// untouched) for tiles outside 1 .. min(width, height) or an exhausted heap.
bool local_threshold_map(int width, int height, const uint8_t *image, int32_t *map, int tiles);

}  // namespace varelto::img
