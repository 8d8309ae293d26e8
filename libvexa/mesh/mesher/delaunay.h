// The mesher's 3D Delaunay triangulation: CGAL's over the inexact-constructions
// kernel, whose vertices carry the dense point and views they stand for and
// whose cells carry their graph number and cut capacities. The one CGAL
// header of the mesher; include it only where the triangulation is used.
#pragma once

#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_cell_base_with_info_3.h>
#include <CGAL/Triangulation_data_structure_3.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>

#include <cstddef>
#include <vector>

#include "mesh/mesher/mesh_records.h"

namespace varelto::mvs {
namespace delaunay_records {

struct DelaunayVertexInfo {
    const dpoint_t *source = nullptr;  // the dense point the vertex stands for
    std::vector<ViewWeight> views;     // sorted by view, one entry per view
};

struct DelaunayCellInfo {
    size_t index = 0;  // graph node number, 0 .. cells - 1 in container order
    double f[4] = {0, 0, 0, 0};  // capacity towards neighbour i (across the facet opposite vertex i)
    double s = 0;  // source (free space) capacity
    double t = 0;  // sink (occupied) capacity
};

}  // namespace delaunay_records

using delaunay_records::DelaunayCellInfo;
using delaunay_records::DelaunayVertexInfo;

using DelaunayKernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using DelaunayTds = CGAL::Triangulation_data_structure_3<
    CGAL::Triangulation_vertex_base_with_info_3<DelaunayVertexInfo, DelaunayKernel>,
    CGAL::Triangulation_cell_base_with_info_3<DelaunayCellInfo, DelaunayKernel>, CGAL::Sequential_tag>;
using Delaunay = CGAL::Delaunay_triangulation_3<DelaunayKernel, DelaunayTds>;
using DelaunayCell = Delaunay::Cell_handle;
using DelaunayVertex = Delaunay::Vertex_handle;
using DelaunayFacet = Delaunay::Facet;  // (cell, i): the triangle opposite vertex i
using DelaunayPoint = Delaunay::Point;

// The cell-local vertices of facet i in the oriented order that leaves
// vertex i on the positive side (the cells are positively oriented). Edges
// of a facet: 0 = first-second, 1 = second-third, 2 = third-first.
inline constexpr int kFacetVertices[4][3] = {{1, 3, 2}, {0, 2, 3}, {0, 3, 1}, {0, 1, 2}};

inline bool facet_is_finite(const Delaunay &dt, const DelaunayFacet &f)
{
    for (int k : kFacetVertices[f.second])
        if (dt.is_infinite(f.first->vertex(k))) return false;
    return true;
}

// The same triangle seen from the neighbour across it.
inline DelaunayFacet mirror_facet(const DelaunayFacet &f)
{
    const DelaunayCell n = f.first->neighbor(f.second);
    return {n, n->index(f.first)};
}

// Numbers every cell, finite and infinite, in container order, zeroes its
// weights and returns the hull facets: per infinite cell the facet opposite
// its infinite vertex. Returns the number of cells.
inline size_t number_cells(Delaunay &dt, std::vector<DelaunayFacet> &hull)
{
    hull.clear();
    size_t n = 0;
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
        c->info() = DelaunayCellInfo{};
        c->info().index = n++;
        if (dt.is_infinite(c)) hull.emplace_back(c, c->index(dt.infinite_vertex()));
    }
    return n;
}

}  // namespace varelto::mvs
