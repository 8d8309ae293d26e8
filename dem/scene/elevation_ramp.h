// The colour ramp of the 2D DSM and DTM views: nine equally spaced stops from
// the lowest height (blue) to the highest (red). The scene plug-in colours
// the elevation tiles with it and the 3D view reads heights back from the
// displayed colours; both take the range and the texel layout from here so
// that the readout is exact.
#pragma once

#include <cstdint>

#include "dem.h"

namespace qvb_scene {

// The 8-bit colour of height h on the ramp over [lowest, highest]; a flat
// range draws the lowest stop, heights outside it the end stops.
DEM_API void ramp_colour(double h, double lowest, double highest, uint8_t rgb[3]);

// The height that a ramp colour (components 0..1) stands for over [lowest,
// highest]: the first ramp segment the colour lies on, the distance along it.
// False (height 0) when the colour lies on no segment.
DEM_API bool ramp_height(float r, float g, float b, double lowest, double highest, double *height);

// The height range the tiles of an elevation record are coloured with: the
// record's own.
inline void ramp_range(const dsm_t &record, double *lowest, double *highest)
{
    *lowest = record.minh;
    *highest = record.maxh;
}

// The texel (column, row; row 0 the north edge) of a tile's side x side
// texture under the map point (X, Y); false outside the tile's square of
// DEM_TILE_SIZE cells.
DEM_API bool ramp_texel(const dsm_tile_t &tile, int side, double X, double Y, int *column, int *row);

}  // namespace qvb_scene
