// A TIN tile as a CGAL surface mesh and back, the edge-collapse pass of the
// edge-collapse levels, and the surface-mesh steps of the TIN clean-up. This header brings in CGAL: only
// tin_surface_mesh.cpp, its test and the mesher's surface extraction include it.
#pragma once

#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "densestore/tin_border/tin_border.h"

namespace varelto::densestore {

using TinKernel = CGAL::Simple_cartesian<double>;
using TinPoint = TinKernel::Point_3;
using TinSurfaceMesh = CGAL::Surface_mesh<TinPoint>;

// An undirected edge (a <= b as unsigned) and a face (sorted) by 0-based
// vertex indices.
struct EdgeKey {
    int32_t a, b;
    bool operator==(const EdgeKey &o) const { return a == o.a && b == o.b; }
};
struct FaceKey {
    int32_t a, b, c;
    bool operator==(const FaceKey &o) const { return a == o.a && b == o.b && c == o.c; }
};
EdgeKey make_edge_key(int32_t i, int32_t j);
FaceKey make_face_key(int32_t i, int32_t j, int32_t k);
struct EdgeKeyHash {
    size_t operator()(const EdgeKey &k) const;
};
struct FaceKeyHash {
    size_t operator()(const FaceKey &k) const;
};

void tin_to_surface_mesh(const tile_t *tile, TinSurfaceMesh &mesh);
void tin_level_to_surface_mesh(const tile_t *tile, int32_t level, TinSurfaceMesh &mesh);
void tin_clamp_mesh_to_box(TinSurfaceMesh &mesh, const tile_t *tile, double tol);
// Appends the mesh's triangles at `level`, welding its vertices on the
// cells of `cells` (existing vertices reused, their level raised).
void surface_mesh_to_tin(vexa_t *ctx, int32_t index, int32_t level, const TinSurfaceMesh &mesh, CellMap &cells,
                         double step);

// Stop predicate of the edge collapse: stops at the target edge count, after
// the largest number of collapses, or when the time budget is spent (clock
// read every 256th call; budget <= 0 disables it).
struct StopTarget {
    size_t target;
    size_t max_collapses;
    int64_t budget_ms;
    std::chrono::steady_clock::time_point start;
    mutable int32_t calls = 0;

    template <class Profile>
    bool operator()(const double &, const Profile &, size_t initial, size_t current) const
    {
        return stop(initial, current);
    }
    bool stop(size_t initial, size_t current) const;
};

// Edges the collapse keeps: both ends within the tile tolerance of one
// plane of the tile box.
struct TileBoundary_constrained_edge_map {
    using key_type = TinSurfaceMesh::Edge_index;
    using value_type = bool;
    using reference = bool;
    using category = boost::readable_property_map_tag;

    TileBoundary_constrained_edge_map(const TinSurfaceMesh &mesh, const tile_t *tile)
        : mesh(&mesh), tile(tile), tol(tile ? tin_tile_tolerance(tile) : 0.0)
    {
    }
    const TinSurfaceMesh *mesh;
    const tile_t *tile;
    double tol;
};
bool get(const TileBoundary_constrained_edge_map &map, TinSurfaceMesh::Edge_index e);

// One collapse pass down to ratio x the live edges (at least 1, at most
// 500,000 collapses, 10 s); with a tile the face edges are kept.
void tin_collapse_edges(TinSurfaceMesh &mesh, const tile_t *tile, double ratio);

// Clean-up steps on the mesh. Faces are triangulated (faces with fewer than
// three halfedges removed).
void tin_triangulate_faces(TinSurfaceMesh &mesh);
// Removes the components with fewer faces than min(largest component,
// max(F x fraction, min_faces)) or less area than max(min_area, A x fraction)
// (at most the largest component's area), then the isolated vertices.
void tin_remove_small_components(TinSurfaceMesh &mesh, double fraction, size_t min_faces, double min_area);
// The border loops of the mesh, each from one of its border halfedges:
// `closed` unless the walk broke off, `touching` when a vertex lies within
// tol of a plane of the box or outside it (never without a box), `outer` for
// the outermost loop of its component (the widest, on a tie the longest).
struct TinBorderLoop {
    TinSurfaceMesh::Halfedge_index start;
    size_t edges = 0;
    bool touching = false;
    bool closed = true;
    bool outer = false;
};
std::vector<TinBorderLoop> tin_border_loops(TinSurfaceMesh &mesh, const tile_t *box, double tol);
// Fills, with CGAL's hole triangulation, the border loops of at most
// `largest_hole` edges that are holes: not the outermost loop of their
// component, and with a box, no vertex within tol of a box plane or outside
// it. The number of holes filled.
int tin_fill_small_holes(TinSurfaceMesh &mesh, size_t largest_hole, const tile_t *box, double tol);
// Area of a triangular face; 0 for a removed, invalid or non-triangular face.
double tin_face_area(const TinSurfaceMesh &mesh, TinSurfaceMesh::Face_index face);

}  // namespace varelto::densestore
