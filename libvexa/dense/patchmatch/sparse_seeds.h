// The first hypotheses of a reference view's coarsest level, from the
// sparse tie points it observes: each point gives a map position, a depth
// and a camera-facing normal; the seeds are stamped as 9 x 9 blocks or,
// optionally, triangulated in the image plane so that every covered pixel
// takes the plane of its triangle.
#pragma once

#include <array>
#include <vector>

#include "dense/depthmap/depth_map.h"
#include "dense/options/depth_options.h"
#include "dense/scene/scene.h"

namespace varelto::mvs {

struct DepthSeed {
    // Map position whose integer part is the map pixel holding the point:
    // (u + 0.5) w / W for the full-image position u.
    double position[2] = {0, 0};
    float depth = 0;
    double point[3] = {0, 0, 0};
    double normal[3] = {0, 0, 1};
    bool corner = false;
};
using SeedTriangle = std::array<int32_t, 3>;

void init_depth_from_sparse(const Scene &scene, const ReferenceView &view, DepthMap *map,
                            const DepthOptions &options);
// True when more than two seeds were collected.
bool collect_sparse_seeds(const Scene &scene, const ReferenceView &view, const DepthMap &map,
                          std::vector<DepthSeed> *seeds, double *mean_depth);
void add_corner_seeds(std::vector<DepthSeed> *seeds, const DepthMap &map, double mean_depth, const Scene &scene,
                      const ReferenceView &view);
// Delaunay triangles of the seeds' map positions; true when there is one.
bool triangulate_seeds(const std::vector<DepthSeed> &seeds, std::vector<SeedTriangle> *triangles);
// Every pixel whose centre a triangle covers takes its plane, the nearest
// plane where triangles overlap.
void rasterize_seed_triangles(const Scene &scene, const ReferenceView &view, const std::vector<DepthSeed> &seeds,
                              const std::vector<SeedTriangle> &triangles, DepthMap *map);
bool intersect_seed_triangle(const Scene &scene, const ReferenceView &view, const double pixel[2],
                             const DepthSeed &a, const DepthSeed &b, const DepthSeed &c, float *depth,
                             double normal[3]);
// The unit vector from the point towards the projection centre.
void camera_facing_normal(const SceneImage &image, const double point[3], double normal[3]);

}  // namespace varelto::mvs
