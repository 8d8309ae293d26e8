/*
 * Turns tile triangles into CGAL surface meshes and measures them with CGAL's polygon mesh
 * algorithms. The two tile functions build a mesh of their own from the tile's arrays, so nothing
 * they do changes the tile; the other two judge a triangle list or a finished mesh directly.
 */
#include "mesh_checks/mesh_checks.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/border.h>
#include <CGAL/Polygon_mesh_processing/clip.h>
#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>

#include <iterator>
#include <utility>

namespace varelto::test {

namespace {

namespace PMP = CGAL::Polygon_mesh_processing;
using ExactKernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using ExactMesh = CGAL::Surface_mesh<ExactKernel::Point_3>;

}  // namespace

MeshChecks tin_mesh_checks(const tile_t &t)
{
    ExactMesh m;
    for (int32_t i = 0; i < t.nvertex; ++i) m.add_vertex({t.vertex[i].x, t.vertex[i].y, t.vertex[i].z});
    // Tile corners are 1-based while CGAL numbers added vertices from 0, hence the - 1. add_face
    // adds nothing when a face would break the manifold structure, so fewer faces than ntri
    // reveals such triangles.
    for (int32_t k = 0; k < t.ntri; ++k)
        m.add_face(ExactMesh::Vertex_index(t.tri[k].va - 1), ExactMesh::Vertex_index(t.tri[k].vb - 1),
                   ExactMesh::Vertex_index(t.tri[k].vc - 1));
    MeshChecks c;
    c.faces = m.number_of_faces();
    c.valid = CGAL::is_valid_polygon_mesh(m);
    auto comp = m.add_property_map<ExactMesh::Face_index, size_t>("f:c", 0).first;
    c.components = PMP::connected_components(m, comp);
    std::vector<ExactMesh::Halfedge_index> cycles;
    // One halfedge is returned per border loop: a closed surface gives 0, a sheet with one hole
    // gives 2.
    PMP::extract_boundary_cycles(m, std::back_inserter(cycles));
    c.borders = cycles.size();
    c.self_intersecting = PMP::does_self_intersect(m);
    return c;
}

bool tin_clipped_area(const tile_t &t, double &area)
{
    ExactMesh mesh;
    std::vector<ExactMesh::Vertex_index> vs;
    for (int32_t i = 0; i < t.nvertex; ++i) vs.push_back(mesh.add_vertex({t.vertex[i].x, t.vertex[i].y, t.vertex[i].z}));
    for (int32_t r = 0; r < t.ntri; ++r) mesh.add_face(vs[t.tri[r].va - 1], vs[t.tri[r].vb - 1], vs[t.tri[r].vc - 1]);
    // The clip cuts the mesh in place and, by default, does not close it along the box, so the
    // area below is that of the surface alone.
    if (!PMP::clip(mesh, ExactKernel::Iso_cuboid_3(t.minx, t.miny, t.minz, t.maxx, t.maxy, t.maxz))) return false;
    area = CGAL::to_double(PMP::area(mesh));
    return true;
}

bool soup_is_polygon_mesh(const std::vector<std::array<size_t, 3>> &soup)
{
    return PMP::is_polygon_soup_a_polygon_mesh(soup);
}

// Counts pairs, not faces: one face that crosses three others counts 3.
size_t self_intersecting_pairs(const densestore::TinSurfaceMesh &mesh)
{
    std::vector<std::pair<densestore::TinSurfaceMesh::Face_index, densestore::TinSurfaceMesh::Face_index>> pairs;
    PMP::self_intersections(mesh, std::back_inserter(pairs));
    return pairs.size();
}

}  // namespace varelto::test
