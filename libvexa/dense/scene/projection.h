// Projection of world points into scene images and viewing rays back out.
//
// R = direction_cos(phi, omega, kapa) row by row; camera coordinates
// (X, Y, Z) = R^T (P - C); the camera looks along -Z, so a point is in front
// only when Z < -1e-12. Image-plane x = -fx X / Z, y = -fy Y / Z, turned into
// pixels by inner_orientation (mode 3) and back by mode 2; pixel (0, 0) is
// the centre of the top-left pixel. Where fx or fy is 0 both focal lengths
// are (width + height) / 2, as everywhere in the engine. Depth is the
// distance from the projection centre along the unit ray. None of these
// functions checks that a pixel lies inside the image: callers do.
#pragma once

#include <vector>

#include "dense/scene/scene.h"

namespace varelto::mvs {

// One image's camera with its rotation computed once: the form to use in
// loops (the free functions below recompute the rotation on every call).
struct ViewCamera {
    cam_param_t io{};
    double xs = 0, ys = 0, zs = 0;
    double r[9] = {};

    // Pixel and distance of a world point; false (nothing written) when an
    // output is missing or the point is not in front of the camera; false
    // (outputs written) when the result is not finite or the distance not
    // positive.
    bool project(const double point[3], double *pixel, double *distance) const;
    // Origin (the projection centre) and unit direction of a pixel's ray.
    bool ray(const double pixel[2], double *origin, double *direction) const;
    // The point at `depth` along the pixel's ray (depth > 0).
    bool backproject(const double pixel[2], double depth, double *point) const;
};

ViewCamera &make_view_camera(ViewCamera &out, const SceneCamera &camera, const SceneImage &image);
// One camera per image of the scene, in image order.
std::vector<ViewCamera> make_view_cameras(const Scene &scene);

bool project_to_image(const SceneCamera &camera, const SceneImage &image, const double point[3], double *pixel,
                      double *distance);
bool project_sparse_point(const SceneCamera &camera, const SceneImage &image, const SparsePoint &point,
                          double *pixel, double *distance);
bool pixel_ray(const SceneCamera &camera, const SceneImage &image, const double pixel[2], double *origin,
               double *direction);
bool backproject_pixel(const SceneCamera &camera, const SceneImage &image, const double pixel[2], double depth,
                       double *point);

// Where the ray meets the plane through `plane_point` with normal `normal`,
// strictly ahead of the origin; false for a ray (nearly) parallel to it.
bool intersect_ray_plane(const double origin[3], const double direction[3], const double plane_point[3],
                         const double normal[3], double *out);

}  // namespace varelto::mvs
