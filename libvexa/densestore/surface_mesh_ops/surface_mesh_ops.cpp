// The hole fill fairs with Eigen's sparse LU solver.
#define CGAL_EIGEN3_ENABLED 1

#include "densestore/surface_mesh_ops/surface_mesh_ops.h"

#include <CGAL/boost/graph/Euler_operations.h>
#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Polygon_mesh_processing/triangulate_faces.h>
#include <CGAL/Polygon_mesh_processing/triangulate_hole.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Constrained_placement.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/LindstromTurk_cost.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Midpoint_placement.h>
#include <CGAL/Surface_mesh_simplification/edge_collapse.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <unordered_set>

namespace PMP = CGAL::Polygon_mesh_processing;
namespace SMS = CGAL::Surface_mesh_simplification;

namespace varelto::densestore {

size_t surface_mesh_components(const TinSurfaceMesh &mesh, TinFaceComponentMap component)
{
    // The property map is a handle to data stored with the mesh, so the indices written through
    // it, from 0 up to the returned count less one, reach the caller although it is passed by
    // value.
    return PMP::connected_components(mesh, component);
}

void surface_mesh_triangulate_faces(TinSurfaceMesh &mesh)
{
    PMP::triangulate_faces(mesh);
}

void surface_mesh_triangulate_hole(TinSurfaceMesh &mesh, TinSurfaceMesh::Halfedge_index border,
                                   std::vector<TinSurfaceMesh::Face_index> &faces)
{
    // Appending leaves faces already in the list in place, so one list can collect the patches of
    // several holes.
    PMP::triangulate_hole(mesh, border, std::back_inserter(faces));
}

void surface_mesh_refine_and_fair_hole(TinSurfaceMesh &mesh, TinSurfaceMesh::Halfedge_index border,
                                       std::vector<TinSurfaceMesh::Face_index> &faces,
                                       std::vector<TinSurfaceMesh::Vertex_index> &vertices)
{
    // A larger density factor gives a finer patch. Fairing then moves the inserted vertices by
    // solving a sparse linear system, which is why the Eigen macro must be defined before the CGAL
    // headers.
    PMP::triangulate_refine_and_fair_hole(
        mesh, border, std::back_inserter(faces), std::back_inserter(vertices),
        CGAL::parameters::use_delaunay_triangulation(true).density_control_factor(std::sqrt(2.0)));
}

// Narrows the mesh to the faces whose boxes reach the patch, runs CGAL's intersection test on
// those, and keeps only hits that involve the patch.
bool surface_mesh_faces_intersect(const TinSurfaceMesh &mesh, const std::vector<TinSurfaceMesh::Face_index> &faces)
{
    if (faces.empty()) return false;
    const auto box_of = [&](TinSurfaceMesh::Face_index f) {
        CGAL::Bbox_3 b;
        for (const auto v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) b += mesh.point(v).bbox();
        return b;
    };
    // A default Bbox_3 is empty, so adding boxes to it yields exactly their union.
    CGAL::Bbox_3 around;
    for (const auto f : faces) around += box_of(f);
    const std::unordered_set<TinSurfaceMesh::Face_index> own(faces.begin(), faces.end());
    // The patch's own faces are candidates too, so that intersections among themselves are found.
    std::vector<TinSurfaceMesh::Face_index> near(faces.begin(), faces.end());
    // One box around the whole patch is a coarse filter: it may admit faces that touch nothing,
    // but a face outside it cannot meet the patch.
    for (const auto f : mesh.faces())
        if (!own.count(f) && CGAL::do_overlap(around, box_of(f))) near.push_back(f);
    std::vector<std::pair<TinSurfaceMesh::Face_index, TinSurfaceMesh::Face_index>> pairs;
    PMP::self_intersections(near, mesh, std::back_inserter(pairs));
    // Two neighbours can intersect each other away from the patch. With patch {7} and candidates
    // {7, 3, 4}, the pair (3, 4) is ignored while (3, 7) counts.
    return std::any_of(pairs.begin(), pairs.end(),
                       [&](const auto &p) { return own.count(p.first) || own.count(p.second); });
}

std::vector<std::pair<TinSurfaceMesh::Face_index, TinSurfaceMesh::Face_index>>
surface_mesh_self_intersections(const TinSurfaceMesh &mesh)
{
    std::vector<std::pair<TinSurfaceMesh::Face_index, TinSurfaceMesh::Face_index>> pairs;
    PMP::self_intersections(mesh, std::back_inserter(pairs));
    return pairs;
}

void surface_mesh_remove_faces(TinSurfaceMesh &mesh, const std::vector<TinSurfaceMesh::Face_index> &faces)
{
    // A face listed twice is skipped the second time. Removal only marks elements, so the
    // remaining indices in the list stay usable during the loop.
    for (const auto f : faces)
        if (mesh.is_valid(f) && !mesh.is_removed(f)) CGAL::Euler::remove_face(mesh.halfedge(f), mesh);
}

void surface_mesh_collapse_edges(TinSurfaceMesh &mesh, const StopTarget &stop, const tile_t *tile)
{
    if (tile) {
        // The map stops constrained edges from collapsing; the placement also keeps their ends
        // fixed when a neighbouring edge collapses, where a plain midpoint would pull them off the
        // tile's face.
        TileBoundary_constrained_edge_map constrained(mesh, tile);
        SMS::Constrained_placement<SMS::Midpoint_placement<TinSurfaceMesh>, TileBoundary_constrained_edge_map>
            placement(constrained);
        SMS::edge_collapse(mesh, stop,
                           CGAL::parameters::get_cost(SMS::LindstromTurk_cost<TinSurfaceMesh>())
                               .get_placement(placement)
                               .edge_is_constrained_map(constrained));
    } else {
        // Without a tile no edge is constrained, so open borders may collapse and move as well.
        SMS::edge_collapse(mesh, stop,
                           CGAL::parameters::get_cost(SMS::LindstromTurk_cost<TinSurfaceMesh>())
                               .get_placement(SMS::Midpoint_placement<TinSurfaceMesh>()));
    }
}

}  // namespace varelto::densestore
