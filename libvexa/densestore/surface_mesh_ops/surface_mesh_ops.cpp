// The hole fill fairs with Eigen's sparse LU solver.
#define CGAL_EIGEN3_ENABLED 1

#include "densestore/surface_mesh_ops/surface_mesh_ops.h"

#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Polygon_mesh_processing/triangulate_faces.h>
#include <CGAL/Polygon_mesh_processing/triangulate_hole.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Constrained_placement.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/LindstromTurk_cost.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Midpoint_placement.h>
#include <CGAL/Surface_mesh_simplification/edge_collapse.h>

#include <cmath>
#include <iterator>

namespace PMP = CGAL::Polygon_mesh_processing;
namespace SMS = CGAL::Surface_mesh_simplification;

namespace varelto::densestore {

size_t surface_mesh_components(const TinSurfaceMesh &mesh, TinFaceComponentMap component)
{
    return PMP::connected_components(mesh, component);
}

void surface_mesh_triangulate_faces(TinSurfaceMesh &mesh)
{
    PMP::triangulate_faces(mesh);
}

void surface_mesh_triangulate_hole(TinSurfaceMesh &mesh, TinSurfaceMesh::Halfedge_index border,
                                   std::vector<TinSurfaceMesh::Face_index> &faces)
{
    PMP::triangulate_hole(mesh, border, std::back_inserter(faces));
}

void surface_mesh_refine_and_fair_hole(TinSurfaceMesh &mesh, TinSurfaceMesh::Halfedge_index border,
                                       std::vector<TinSurfaceMesh::Face_index> &faces,
                                       std::vector<TinSurfaceMesh::Vertex_index> &vertices)
{
    PMP::triangulate_refine_and_fair_hole(
        mesh, border, std::back_inserter(faces), std::back_inserter(vertices),
        CGAL::parameters::use_delaunay_triangulation(true).density_control_factor(std::sqrt(2.0)));
}

void surface_mesh_collapse_edges(TinSurfaceMesh &mesh, const StopTarget &stop, const tile_t *tile)
{
    if (tile) {
        TileBoundary_constrained_edge_map constrained(mesh, tile);
        SMS::Constrained_placement<SMS::Midpoint_placement<TinSurfaceMesh>, TileBoundary_constrained_edge_map>
            placement(constrained);
        SMS::edge_collapse(mesh, stop,
                           CGAL::parameters::get_cost(SMS::LindstromTurk_cost<TinSurfaceMesh>())
                               .get_placement(placement)
                               .edge_is_constrained_map(constrained));
    } else {
        SMS::edge_collapse(mesh, stop,
                           CGAL::parameters::get_cost(SMS::LindstromTurk_cost<TinSurfaceMesh>())
                               .get_placement(SMS::Midpoint_placement<TinSurfaceMesh>()));
    }
}

}  // namespace varelto::densestore
