// Repairs of a TIN tile that work on its arrays: triangles with corner ids
// that name no vertex, triangles smaller than a weld cell, and pieces hanging
// on the rest of the mesh by a single edge. The surface-mesh steps of the
// clean-up live with the other CGAL code in tin_levels/tin_surface_mesh.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vexa/records.h"
#include "vexa/tinstore.h"

namespace varelto::densestore {

// Number of triangles whose three ids lie in 1..nvertex with level >= 0.
int32_t tin_count_valid_triangles(const tile_t &tile);
// Drops, in place, the triangles with a corner id outside 1..nvertex and the
// deleted ones (negative level); the number dropped.
int32_t tin_drop_invalid_triangles(tile_t *tile);

// Removes the triangles of area below `min_area`, then the vertices no
// triangle uses (vertices renumbered 1.. in their order).
void tin_remove_small_triangles(tile_t *tile, double min_area);

// Triangles sharing an edge (two vertices), as sorted lists per triangle, and
// the marks of one bridge search.
struct TriangleAdjacency {
    // Neighbours of triangle t: next[offset[t] .. offset[t + 1]).
    std::vector<size_t> offset;
    std::vector<int32_t> next;
    std::vector<bool> removed;
    // Breadth-first walks: a triangle is visited when its stamp equals the
    // walk's, so starting a walk costs nothing.
    std::vector<uint32_t> stamp;
    uint32_t walk = 0;
    std::vector<int32_t> queue;

    explicit TriangleAdjacency(const tile_t &tile);
    size_t size() const { return removed.size(); }
};

// The triangles reached from `start` over the adjacency, never entering a
// removed triangle and never stepping between p and c; empty for a removed
// start. With `limit` > 0 the walk stops once it holds that many.
void tin_collect_bridge_side(TriangleAdjacency &adj, int32_t start, int32_t p, int32_t c,
                             std::vector<int32_t> &out, size_t limit = 0);

// Bridges of the adjacency graph (parent, child) in the order an iterative
// depth-first search over the triangles finds them.
std::vector<std::pair<int32_t, int32_t>> tin_find_bridges(const TriangleAdjacency &adj);

// Removes every piece of fewer than `min_piece` triangles that hangs on the
// rest by one edge, then the vertices no triangle uses.
void tin_prune_bridged_pieces(tile_t *tile, int32_t min_piece);

}  // namespace varelto::densestore
