// CGAL's surface-mesh algorithms on a TIN mesh, each behind one plain call.
// They are most of the compile time of the mesh code (heavy templates) and
// hold none of our logic, so they sit in one unit of their own that the
// sanitizer builds compile uninstrumented (varelto_uninstrumented_templates
// in cmake/VareltoTargets.cmake); the callers stay instrumented. Every call
// may throw what CGAL throws.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "densestore/tin_levels/tin_surface_mesh.h"

namespace varelto::densestore {

using TinFaceComponentMap = TinSurfaceMesh::Property_map<TinSurfaceMesh::Face_index, int>;

// The connected components of the faces (component index per face).
size_t surface_mesh_components(const TinSurfaceMesh &mesh, TinFaceComponentMap component);

// Splits every face of more than three sides into triangles.
void surface_mesh_triangulate_faces(TinSurfaceMesh &mesh);

// Closes the hole left of the border halfedge `border` with triangles on its
// vertices; the new faces are appended to `faces`.
void surface_mesh_triangulate_hole(TinSurfaceMesh &mesh, TinSurfaceMesh::Halfedge_index border,
                                   std::vector<TinSurfaceMesh::Face_index> &faces);

// Closes the hole with a Delaunay patch, refined to the density of its rim
// (factor sqrt 2) and faired; new faces and vertices are appended.
void surface_mesh_refine_and_fair_hole(TinSurfaceMesh &mesh, TinSurfaceMesh::Halfedge_index border,
                                       std::vector<TinSurfaceMesh::Face_index> &faces,
                                       std::vector<TinSurfaceMesh::Vertex_index> &vertices);

// Whether a face of `faces` meets a face of the mesh (one of `faces` too)
// anywhere but along the edge or at the corner they share.
bool surface_mesh_faces_intersect(const TinSurfaceMesh &mesh, const std::vector<TinSurfaceMesh::Face_index> &faces);

// The pairs of faces of the mesh that meet anywhere but along the edge or at
// the corner they share.
std::vector<std::pair<TinSurfaceMesh::Face_index, TinSurfaceMesh::Face_index>>
surface_mesh_self_intersections(const TinSurfaceMesh &mesh);

// Removes the faces, and the edges and vertices left without a face.
void surface_mesh_remove_faces(TinSurfaceMesh &mesh, const std::vector<TinSurfaceMesh::Face_index> &faces);

// Lindstrom-Turk edge collapse until `stop` holds, with midpoint placement;
// with a tile, the edges on its faces are kept in place.
void surface_mesh_collapse_edges(TinSurfaceMesh &mesh, const StopTarget &stop, const tile_t *tile);

}  // namespace varelto::densestore
