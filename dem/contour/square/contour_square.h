// The product job's contour generator by marching squares (GDAL's
// generator on each tile), and the tile step ahead of the smoothing that the
// tests compare with other tracers.
#pragma once

#include "dem.h"

namespace marching_squares {

// A line writer with the signature of GDAL's line-writer callback: inserts
// the level into the contour tile `tile` and one line of the n points from
// the last to the first. Returns 1. Nothing here calls it.
DEM_API int OGRContourWriter(double level, int n, double *x, double *y, void *tile);

// Inserts the lines handed to it, level by level, into one contour tile.
class PolygonContourWriter {
public:
    PolygonContourWriter(void *tile, double min_level) : tile_(static_cast<contour_tile_t *>(tile)), min_(min_level) {}
    void startPolygon(double level) { level_ = level; }
    // A ring of n points (x, y interleaved by index).
    void addPart(int n, const double *x, const double *y);
    void addInteriorRing(int n, const double *x, const double *y) { addPart(n, x, y); }
    void endPolygon() {}
    bool failed() const { return failed_; }

private:
    contour_tile_t *tile_;
    double min_;
    double level_ = 0;
    bool failed_ = false;
};

}  // namespace marching_squares

namespace varelto::dem::contour {

enum class TileOutcome { contoured, no_grid, cancelled, failed };

// Contours tile `h` of the DSM (loaded here and released again, with one
// column of its east and one row of its north neighbour) at base + k x
// interval into `out` in project coordinates, without smoothing. `rows_done`
// gets the rows fed so far (for the progress); cancel is polled per row.
TileOutcome contour_tile_square(vexa_t *ctx, dsm_t *dsm, int h, double base, double interval, contour_tile_t *out,
                                void (*rows_done)(vexa_t *ctx, int rows, void *data) = nullptr,
                                void *data = nullptr);

}  // namespace varelto::dem::contour
