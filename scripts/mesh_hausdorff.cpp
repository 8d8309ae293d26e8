// CGAL's approximate Hausdorff distance between two triangle meshes (OFF),
// both ways, for the 3D Tiles benchmark (scripts/bench_3dtiles_peer.sh):
//   mesh_hausdorff <a.off> <b.off> [points per area unit]
// Prints "a_to_b <d> b_to_a <d> symmetric <d>".
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/distance.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Surface_mesh.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Mesh = CGAL::Surface_mesh<K::Point_3>;
namespace PMP = CGAL::Polygon_mesh_processing;

// Loads a triangle mesh: the three indices after a face's corner count are used, so faces must be
// triangles. False on a bad header or when no mesh results.
static bool read_off(const char *file, Mesh &mesh)
{
    std::ifstream in(file);
    std::string magic;
    size_t nv = 0, nf = 0, ne = 0;
    if (!(in >> magic >> nv >> nf >> ne) || magic != "OFF") return false;
    std::vector<K::Point_3> points(nv);
    for (auto &p : points) {
        double x, y, z;
        in >> x >> y >> z;
        p = K::Point_3(x, y, z);
    }
    std::vector<std::vector<std::size_t>> faces(nf);
    for (auto &f : faces) {
        size_t n, a, b, c;
        in >> n >> a >> b >> c;
        f = {a, b, c};
    }
    // The conversion below requires a soup that already forms a polygon mesh. Orienting first
    // makes neighbouring faces agree and duplicates points where the surface is not manifold, so
    // the order of these two calls matters.
    PMP::orient_polygon_soup(points, faces);
    PMP::polygon_soup_to_polygon_mesh(points, faces, mesh);
    return !mesh.is_empty();
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <a.off> <b.off> [points per area unit]\n", argv[0]);
        return 2;
    }
    Mesh a, b;
    if (!read_off(argv[1], a) || !read_off(argv[2], b)) {
        std::fprintf(stderr, "cannot read the meshes\n");
        return 1;
    }
    // Sampling density sets both accuracy and run time: at the default 4, a surface of 100 area
    // units gets about 400 points.
    const double density = argc > 3 ? std::atof(argv[3]) : 4.0;
    // The distance is one-sided, from samples on the first mesh to the second. A part that b lacks
    // shows up here but may not in the reverse run, so both are taken and the larger is the
    // symmetric value: 0.2 and 0.5 give 0.5.
    const double ab = PMP::approximate_Hausdorff_distance<CGAL::Sequential_tag>(
        a, b, CGAL::parameters::number_of_points_per_area_unit(density));
    const double ba = PMP::approximate_Hausdorff_distance<CGAL::Sequential_tag>(
        b, a, CGAL::parameters::number_of_points_per_area_unit(density));
    std::printf("a_to_b %.6f b_to_a %.6f symmetric %.6f\n", ab, ba, std::max(ab, ba));
    return 0;
}
