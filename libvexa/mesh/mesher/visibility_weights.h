// Cut capacities of the Delaunay cells from visibility: every view of a
// vertex's point casts a ray from the view's projection centre to the point.
// The facets it crosses in front of the point, and within sigma behind it,
// gain free-space weight growing with their distance from the point; the
// cell just behind the point gains sink capacity; the cells where the rays
// of each image start get a fixed source capacity.
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "dense/scene/scene.h"
#include "mesh/mesher/delaunay.h"

namespace varelto::mvs {

using FacetList = std::vector<DelaunayFacet>;

// The state of one walk along a ray.
struct RayIntersection {
    int kind = 0;  // last crossing: 0 through a facet's interior, 1 through an edge, 2 through a vertex
    DelaunayVertex first, second;  // the crossed edge's ends, or the crossed vertex in `first`
    DelaunayFacet facet{DelaunayCell(), -1};  // the last accepted crossing
    double parameter = std::numeric_limits<double>::lowest();  // its ray parameter
    bool forward = true;  // parameters must increase (front walk) or not increase (back walk)
    double origin[3] = {0, 0, 0};
    double direction[3] = {0, 0, 0};  // unit
};

// Sign of (b - a) . ((c - a) x (q - a)) with an absolute tolerance of 1e-12.
int orient_tolerant(const DelaunayPoint &a, const DelaunayPoint &b, const DelaunayPoint &c, const DelaunayPoint &q);

// How the segment s-t meets the triangle abc: -1 it misses, else the number
// of edges its line runs through (0 interior, 1 edge, 2 vertex, 3
// degenerate); `zero_edges` gets those edges (0 = ab, 1 = bc, 2 = ca).
int segment_crosses_triangle(const DelaunayPoint &a, const DelaunayPoint &b, const DelaunayPoint &c,
                             const DelaunayPoint &s, const DelaunayPoint &t, int zero_edges[3]);

// The parameter at which origin + t direction meets the facet's plane; 0 for
// a ray parallel to it or an infinite facet.
double ray_plane_parameter(const Delaunay &dt, const DelaunayFacet &facet, const double origin[3],
                           const double direction[3]);

// Whether any of the triangle's corners, or the box of their projections,
// falls in the image.
bool facet_in_image(const Scene &scene, int image, const DelaunayPoint triangle[3]);

// The facets a walk starts from in `cell`: a finite cell's four; for an
// infinite cell the candidates that face `query` with orientation `wanted`
// and (unless skipped) lie in the image.
void fetch_cell_facets(const Delaunay &dt, const FacetList &hull_candidates, DelaunayCell cell,
                       const DelaunayPoint &query, const Scene &scene, int image, int wanted, bool skip_image_test,
                       FacetList &out);

// The next facet the segment source-target crosses among `in`; `out` gets
// the candidates after it. False when none is crossed or the walk arrived at
// the target vertex.
bool intersect_next_facet(const Delaunay &dt, const DelaunayPoint &source, const DelaunayPoint &target,
                          const FacetList &in, FacetList &out, RayIntersection &state);

// Per scene image the facets where its rays start (one list per image, empty
// for images without a photo); gives their cells the camera capacity.
void prepare_camera_cells(const Scene &scene, Delaunay &dt, const MeshOptions &options, const FacetList &hull,
                          std::vector<FacetList> &camera_facets);

// The weights of one ray, from image `view.view`'s centre to `vertex`.
// `a` and `b` are scratch lists; `hull_cache`, when given, holds per image the
// hull facets in it.
void add_ray_weights(const Scene &scene, Delaunay &dt, const MeshOptions &options, double sigma,
                     const FacetList &hull, const std::vector<FacetList> &camera_facets, DelaunayVertex vertex,
                     const ViewWeight &view, FacetList &a, FacetList &b,
                     const std::vector<FacetList> *hull_cache = nullptr);

// Every ray of every vertex with a source point, on the CPU, traced on
// `threads` threads (0: the job's processor count); the weights are the same
// to the bit as on one thread.
void compute_visibility_weights(const Scene &scene, Delaunay &dt, const MeshOptions &options, double sigma,
                                const FacetList &hull, const std::vector<FacetList> &camera_facets,
                                int threads = 0);

// Whether a triangulation fits the device's 32-bit indices: fewer than 2^30
// cells, fewer than 2^31 finite vertices, at most 2^31 - 1 camera facet ids.
bool mesh_rays_fit_device(int dimension, size_t cells, size_t finite_vertices, size_t camera_facet_ids);

// Per camera facet list that is not empty, the hull facets that fall in its
// image (`facet_in_image`), in hull order; the other entries stay empty.
std::vector<FacetList> hull_projection_cache(const Scene &scene, const FacetList &hull,
                                             const std::vector<FacetList> &camera_facets);

// The same weights traced on a GPU (the device selected by
// `options.cuda_device`), in batches of 1024 rays whose crossings are
// weighted here; rays the device did not finish, and every ray after a
// failed batch, are traced on the processor. Prints the fallback or the
// summary line. False when nothing was accumulated (no
// usable device, or the triangulation does not fit it): run the CPU routine.
bool compute_visibility_weights_cuda(const Scene &scene, Delaunay &dt, const MeshOptions &options, double sigma,
                                     const FacetList &hull, const std::vector<FacetList> &camera_facets,
                                     int crossing_capacity);

}  // namespace varelto::mvs
