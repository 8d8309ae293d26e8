// The inner stages of the Delaunay graph cut, for the graph cut itself and
// its tests: the insertion that merges what the views cannot tell apart, and
// the s-t cut of the cells.
#pragma once

#include <vector>

#include "dense/scene/scene.h"
#include "mesh/mesher/delaunay.h"
#include "mesh/mesher/stage_timer.h"

namespace varelto::mvs {

// The order in which the points are inserted: CGAL's spatial sort with its
// default parameters and fixed-seed shuffle, the same on every run.
std::vector<size_t> insertion_order(const std::vector<MeshPoint> &points);

// Inserts the points in spatial order; a point that no view separates from
// its nearest vertex joins it. Attaches sources and views to the vertices.
// Returns the number of points whose vertex has no view.
int insert_points(const Scene &scene, const std::vector<MeshPoint> &points, const MeshOptions &options,
                  double weight_scale, const tile_t &box, Delaunay &dt);

struct CutTotals {
    double source = 0, sink = 0, facet = 0, flow = 0;
};

// The minimum cut of the numbered cells (`ncells` of them) by their
// capacities; per cell index 1 for free space (reached from the source),
// 0 for occupied. `timer` (may be null) gets the graph and max-flow stages.
std::vector<unsigned char> cut_cells(Delaunay &dt, size_t ncells, const MeshOptions &options, CutTotals &totals,
                                     StageTimer *timer);

}  // namespace varelto::mvs
