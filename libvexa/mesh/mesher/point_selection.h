// The points of a tile for meshing: its own and those of its neighbours
// within a margin, thinned on a voxel grid, with their views.
#pragma once

#include <array>
#include <vector>

#include "mesh/mesher/mesh_records.h"

namespace varelto::mvs {

// The dense points of `tile` and of every tile whose box meets the tile's box
// widened by `overlap` of its extent per axis; `source_tiles` (may be null)
// gets the number of tiles that met it.
std::vector<MeshPoint> select_tile_points(vexa_t *ctx, int tile, const MeshOptions &options, int *source_tiles);

// (u, v, w): w the dominant axis of the target points' summed normals, u and
// v the other two (0 = x, 1 = y, 2 = z).
std::array<int, 3> projection_axes(const std::vector<MeshPoint> &points);

// sqrt(area / count) of the points' bounding rectangle in the (u, v) plane;
// 0 when the area is not positive.
double planar_spacing(const std::vector<MeshPoint> &points, const std::array<int, 3> &axes);

// The points thinned on a voxel grid until at most `max_points` remain (or
// six enlargements of the voxel ran). `cell` gets the last voxel edge, 0 when
// nothing was thinned; `cells_tried` (may be null) every edge in order.
std::vector<MeshPoint> merge_points(const std::vector<MeshPoint> &points, const MeshOptions &options,
                                    double spacing, double *cell, std::vector<double> *cells_tried = nullptr);

// One point per voxel of edge `cell` from `origin`: the one with the best
// score (support x 1000, + 1,000,000 for a target point, + confidence); the
// first one on ties.
std::vector<MeshPoint> voxel_merge(const std::vector<MeshPoint> &points, const std::array<double, 3> &origin,
                                   const MeshOptions &options, double cell);

// Replaces the support, confidence and views of every point by its view rows
// in the dense store; points without rows get back their stored support.
// Returns the rows read; `view_rows` and `view_points` (may be null) get the
// rows and the number of points with at least one row.
int load_point_views(vexa_t *ctx, std::vector<MeshPoint> &points, int *view_rows, int *view_points);

}  // namespace varelto::mvs
