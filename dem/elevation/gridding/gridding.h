// The gridding routines behind the dense-point DSM, for the hole filler and
// the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "dem.h"

namespace varelto::dem {

struct GridParams {
    double bucket;
    double radius;
    int max_points;
    int min_points;
    double power;
    double nodata;
    // Asked between rows: true ends the gridding early, the cells not yet
    // reached left at nodata (a cancelled job stores nothing of them).
    std::function<bool()> stop = nullptr;
};

// Inverse distance over a bucket grid of the points with a label above 0
// (all points when labels is null).
class IdwGrid {
public:
    struct Neighbour {
        double d2;
        double z;
        int rank;  // the point's place in the bucket order: breaks ties of d2
    };
    void build(const double *x, const double *y, const double *z, const int *labels, int count, double bucket);
    bool empty() const { return empty_; }
    void bounds(double &x0, double &x1, double &y0, double &y1) const
    {
        x0 = minx_;
        x1 = maxx_;
        y0 = miny_;
        y1 = maxy_;
    }
    // Up to k nearest points within r, ascending by squared distance; of
    // points at the same distance the one earlier in the bucket order
    // (buckets row by row, in each the points from the highest index down)
    // comes first.
    int search(double cx, double cy, double r, int k, Neighbour *best) const;
    // The inverse-distance height at (cx, cy) of the max_points nearest
    // points within `radius` (as a radius starting at the bucket size and
    // doubling while fewer were found gives them); nodata with fewer than
    // min_points.
    double value(double cx, double cy, double radius, int max_points, int min_points, double power,
                 double nodata) const;

private:
    struct Point {
        double x, y, z;
        int rank;
    };
    // Squared distance from (cx, cy) to the rectangle [x0, x0 + w] x
    // [y0, y0 + h], shortened by the rounding margin.
    double gap2(double cx, double cy, double x0, double y0, double w, double h) const;

    double bucket_ = 1, minx_ = 0, maxx_ = 0, miny_ = 0, maxy_ = 0, margin_ = 0;
    int64_t nbx_ = 0, nby_ = 0;
    int split_ = 1;  // each bucket cut into split_ x split_ cells for the search
    bool empty_ = true;
    // The points cell by cell: bucket b's cell c holds points_[first_[b *
    // split_^2 + c]] up to the next start.
    std::vector<int> first_;
    std::vector<Point> points_;
};

// Grids the labelled points into the tile's cells (centres for inverse
// distance, containing cell for methods 2 to 4) into `heights`.
void grid_points(const double *x, const double *y, const double *z, const int *labels, int count, int method,
                 const GridParams &p, const dsm_tile_t &tile, float *heights);

// How the gridding of one product tile ended.
enum class TileGrid {
    Gridded,
    Cancelled,  // the user's Cancel ended it part-way: not to be stored
    Failed,     // no memory for its points: every cell is without data
};

// Reads the points of the engine's spatial tiles that product tile t of the
// run takes, as grid_tile does, into the product plane; those held already
// stay as they are. For a run set up with gdal_grid_init.
void load_tile_points(grid_state_t *g, int t);

// Makes product tile t of the run into `heights` (its nx x ny cells) as
// gdal_grid_generate does, without storing it.
TileGrid grid_tile(grid_state_t *g, int t, float *heights);

// How the hole filling of tiles held in memory ended.
enum class HeldFill {
    Filled,     // the tiles hold their fills
    Skipped,    // no fill radius or cell: the tiles are as gridded
    Cancelled,  // the tiles are as gridded
    Failed,     // no memory for a window: the tiles are as gridded
};

// Fills the enclosed holes of the run's product as gdal_grid_fill_hole does,
// from the whole product held in memory (tiles[t] for every tile, each
// DEM_TILE_SIZE cells a side) instead of its stored tiles, without storing
// anything: every window is built from the unfilled tiles, and the fills go
// into the tiles once every window has been looked at. `filled` counts
// the cells filled.
HeldFill fill_held_tiles(grid_state_t *g, float *const *tiles, long long &filled);

}  // namespace varelto::dem
