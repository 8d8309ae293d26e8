// The tile mesher's surface from its points: a 3D Delaunay triangulation of
// the points that the views can tell apart, cut into free space and occupied
// space by a max-flow over the visibility weights of its cells, and the
// surface between the two written into the tile.
#pragma once

#include <vector>

#include "mesh/mesher/mesh_records.h"

namespace varelto::mvs {

// Every output may be null; the non-null ones are zeroed on entry. Prints
// one timing line per stage. Makes one progress step once the points are
// gathered, and returns 0 at the next stage's end when the job is cancelled.
// Returns the faces written into the tile.
int delaunay_graph_cut(vexa_t *ctx, int tile, const std::vector<MeshPoint> &points, const MeshOptions &options,
                       int *vertices, int *cells, double *spacing, double *merge_cell, double *maxflow,
                       int *source_cells, int *cut_facets, double *source_weight, double *sink_weight,
                       double *facet_weight, int *rejected_hull, int *rejected_domain, int *rejected_edge,
                       int *rejected_component, int *rejected_spike);

// The largest sink capacity that enters the graph: 1e-4 of the largest float.
inline constexpr double kMaxSinkCapacity = 3.402823466e+34;

}  // namespace varelto::mvs
