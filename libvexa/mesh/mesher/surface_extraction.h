// The surface between the free and the occupied cells of the labelled
// Delaunay triangulation: candidate triangles filtered for the tile, for
// shape, edge length, support and spikes; pinched edges and vertices opened
// so that the rest is a polygon mesh; small holes capped; the result
// written into the tile's TIN arrays with normals, colours and views.
#pragma once

#include <vector>

#include "dense/scene/scene.h"
#include "densestore/tin_levels/tin_surface_mesh.h"
#include "mesh/mesher/delaunay.h"

namespace varelto::mvs {

using densestore::TinSurfaceMesh;

// Cell labels by cell `index`: 1 free space, 0 occupied. Returns the tile's
// triangle count after writing, 0 when nothing was written (the tile's TIN
// arrays are then empty). Non-null counters are zeroed on entry.
int extract_surface(vexa_t *ctx, int tile, const Delaunay &dt, const Scene &scene,
                    const std::vector<unsigned char> &labels, double spacing, const MeshOptions &options,
                    int *rejected_hull, int *rejected_domain, int *rejected_edge, int *rejected_component,
                    int *rejected_spike);

// Caps the closed border loops of at most `max_edges` edges that are holes:
// not the outer rim of their component and no vertex within `eps` of a face
// plane of `box` or outside it. A refined and faired patch per hole, or the
// plain triangulation of its rim where the faired patch would cut the
// surface; a hole that no patch closes without cutting it stays open. The
// patches' faces are added to `added_faces` (may be null). Returns the holes
// filled.
int fill_holes(TinSurfaceMesh &mesh, const tile_t &box, int max_edges, double eps, int *added_faces);

// Writes the vertex's views with an image index >= 0 and a positive weight,
// the 12 heaviest, heaviest first, weights relative to the heaviest. Returns
// the rows written.
int write_vertex_views(vexa_t *ctx, int tile, int vertex_id, const std::vector<ViewWeight> &views);

// Gives the vertices without colour weight (alpha 0) the weighted mean
// colour of their coloured triangle neighbours and weight 48, ring by ring,
// at most four rings deep.
void fill_vertex_colours(tile_t &tile);

// The smallest corner angle in degrees of a triangle given by its squared
// edge lengths; 0 for a triangle with an edge of length 1e-12 or less.
double triangle_min_angle(const double len2[3]);

}  // namespace varelto::mvs
