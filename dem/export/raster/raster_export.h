// Internals of the raster exports (DSM, DEM, orthophoto as GeoTIFF or
// JPEG with world files) that the tests reach: the BigTIFF threshold, the
// JPEG's side limit, the world file's name and the frame a product is
// written in.
#pragma once

#include <cstdint>
#include <string>

#include "dem.h"

namespace varelto::dem {

// 256 x 256 output tiles from which an elevation raster is a BigTIFF (an
// orthophoto: this divided by its bytes per sample).
constexpr int64_t kRasterBigTiffTiles = 16384;
void set_raster_bigtiff_tiles(int64_t tiles);
// Longest JPEG side before the export samples every g-th pixel.
constexpr int kJpegSideLimit = 65000;
void set_jpeg_side_limit(int pixels);

// The world file beside `path`: the extension of its file name replaced by
// `ext`; empty when the file name has no extension.
std::string world_file_path(const std::string &path, const char *ext);

// Where a product's plane puts its grid: a level plane is written in project
// coordinates (its centre added to x, y and heights) with the project's
// coordinate system; a tilted plane in its own frame, without one.
struct RasterFrame {
    double dx = 0, dy = 0, dz = 0;
    bool projected = true;
};
RasterFrame raster_frame(const double proj[9]);

}  // namespace varelto::dem
