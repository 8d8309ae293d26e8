// The points of a cloud that lie on its top surface: a point is taken out
// when another point within a horizontal reach rises above it more steeply
// than the surface may slope. Walls, the undersides of tree crowns and the
// ground under them go; ground beside a roof stays, and the result does not
// depend on where any grid falls.
#pragma once

#include <cstdint>

namespace varelto::dem {

struct TopSurfaceRule {
    double reach;   // horizontal search radius (m)
    double rise;    // height a point may lie under its neighbours at distance 0 (m)
    double slope;   // further height allowed per metre of horizontal distance
};

// The rule for a cloud clustered with these sizes: the reach follows the
// points' spacing (twice the median distance of a point to its nearest
// neighbour, from at most 20,000 points taken at a fixed stride), kept
// between one voxel and one cluster cell; the rise is half a voxel, the
// slope 1 (45 degrees: steep roofs and hillsides keep their points).
TopSurfaceRule top_surface_rule(int count, const double *x, const double *y, const double *z, double voxelSize,
                                double clusterSize);

// labels[i] = 2 for the points on the top surface, 0 for those under it:
// point p is under it when some q with horizontal distance d <= reach has
// z[q] - z[p] > rise + slope * d. Returns the number of points kept.
int64_t label_top_surface(int count, const double *x, const double *y, const double *z, const TopSurfaceRule &rule,
                          int *labels);

}  // namespace varelto::dem
