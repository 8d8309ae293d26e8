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
    // Up to k nearest points within r, ascending by squared distance.
    int search(double cx, double cy, double r, int k, Neighbour *best) const;
    // The inverse-distance height at (cx, cy): the radius starts at the
    // bucket size and doubles up to `radius` while fewer than max_points
    // were found; nodata with fewer than min_points.
    double value(double cx, double cy, double radius, int max_points, int min_points, double power,
                 double nodata) const;

private:
    const double *x_ = nullptr, *y_ = nullptr, *z_ = nullptr;
    double bucket_ = 1, minx_ = 0, maxx_ = 0, miny_ = 0, maxy_ = 0;
    int64_t nbx_ = 0, nby_ = 0;
    bool empty_ = true;
    std::vector<int> heads_, next_;
};

// Grids the labelled points into the tile's cells (centres for inverse
// distance, containing cell for methods 2 to 4) into `heights`.
void grid_points(const double *x, const double *y, const double *z, const int *labels, int count, int method,
                 const GridParams &p, const dsm_tile_t &tile, float *heights);

}  // namespace varelto::dem
