// Projection and viewing rays of the scene cameras.
#include "dense/scene/projection.h"

#include <algorithm>
#include <cmath>

#include "geometry/camera_frames.h"
#include "vexa/geometry.h"

namespace varelto::mvs {

namespace {

// Last check on the results of ray, backproject and intersect_ray_plane: NaN or infinity in an
// input travels through their arithmetic and turns into false here, after the output has been
// written.
bool finite3(const double v[3])
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

bool ViewCamera::project(const double point[3], double *pixel, double *distance) const
{
    if (!point || !pixel || !distance) return false;
    const double dx = point[0] - xs, dy = point[1] - ys, dz = point[2] - zs;
    // r is stored row by row, so stepping by three reads a column: this multiplies by the
    // transpose, which undoes the rotation that ray applies.
    const double X = r[0] * dx + r[3] * dy + r[6] * dz;
    const double Y = r[1] * dx + r[4] * dy + r[7] * dz;
    const double Z = r[2] * dx + r[5] * dy + r[8] * dz;
    // Written as a negated comparison so that a NaN depth is refused too, and the divisions by Z
    // below never meet zero.
    if (!(Z < -1e-12)) return false;
    const geometry::Focal f = geometry::focal_of(io);
    xpt_t p{};
    // Z is negative here, so the minus sign keeps u on the side of X: with fx = 50, X = 10 and Z =
    // -1, u is 500 before inner_orientation.
    p.u = -f.fx * X / Z;
    p.v = -f.fy * Y / Z;
    inner_orientation(&io, &p, &p, 3);
    pixel[0] = p.u;
    pixel[1] = p.v;
    *distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    return std::isfinite(p.u) && std::isfinite(p.v) && std::isfinite(*distance) && *distance > 0;
}

// Runs project backwards: inner_orientation takes the pixel to the image plane, dividing by the
// focal lengths puts it on the plane Z = -1, and the rotation turns that vector into world axes.
bool ViewCamera::ray(const double pixel[2], double *origin, double *direction) const
{
    if (!pixel || !origin || !direction) return false;
    const geometry::Focal f = geometry::focal_of(io);
    xpt_t p{};
    p.u = pixel[0];
    p.v = pixel[1];
    inner_orientation(&io, &p, &p, 2);
    // The lower limit keeps a focal length of zero from dividing by zero.
    const double xn = p.u / std::max(f.fx, 1e-12), yn = p.v / std::max(f.fy, 1e-12);
    // This is r times (xn, yn, -1); with the identity rotation and xn = yn = 0 the direction is
    // (0, 0, -1).
    double d[3] = {r[0] * xn + r[1] * yn - r[2], r[3] * xn + r[4] * yn - r[5], r[6] * xn + r[7] * yn - r[8]};
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (!(length > 1e-12)) return false;
    for (int k = 0; k < 3; ++k) direction[k] = d[k] / length;
    origin[0] = xs, origin[1] = ys, origin[2] = zs;
    return finite3(direction);
}

// The depth runs along the unit ray, not along the viewing axis, so the distance from project can
// be passed straight in. Zero, negative and NaN depths are refused before the ray is computed.
bool ViewCamera::backproject(const double pixel[2], double depth, double *point) const
{
    double origin[3], direction[3];
    if (!point || !(depth > 0) || !ray(pixel, origin, direction)) return false;
    for (int k = 0; k < 3; ++k) point[k] = origin[k] + depth * direction[k];
    return finite3(point);
}

// Resets all of out first, so one ViewCamera can be reused from image to image.
ViewCamera &make_view_camera(ViewCamera &out, const SceneCamera &camera, const SceneImage &image)
{
    out = ViewCamera{};
    out.io = camera.io;
    out.xs = image.xs, out.ys = image.ys, out.zs = image.zs;
    direction_cos(image.phi, image.omega, image.kapa, out.r);
    return out;
}

// Entries stay aligned with scene.images: an image whose camera_index is out of range keeps a
// default ViewCamera, whose all-zero rotation makes project and ray return false.
std::vector<ViewCamera> make_view_cameras(const Scene &scene)
{
    std::vector<ViewCamera> out(scene.images.size());
    for (size_t i = 0; i < scene.images.size(); ++i) {
        const SceneImage &im = scene.images[i];
        if (im.camera_index >= 0 && size_t(im.camera_index) < scene.cameras.size())
            make_view_camera(out[i], scene.cameras[size_t(im.camera_index)], im);
    }
    return out;
}

bool project_to_image(const SceneCamera &camera, const SceneImage &image, const double point[3], double *pixel,
                      double *distance)
{
    ViewCamera view;
    return make_view_camera(view, camera, image).project(point, pixel, distance);
}

bool project_sparse_point(const SceneCamera &camera, const SceneImage &image, const SparsePoint &point,
                          double *pixel, double *distance)
{
    const double p[3] = {point.x, point.y, point.z};
    return project_to_image(camera, image, p, pixel, distance);
}

bool pixel_ray(const SceneCamera &camera, const SceneImage &image, const double pixel[2], double *origin,
               double *direction)
{
    ViewCamera view;
    return make_view_camera(view, camera, image).ray(pixel, origin, direction);
}

bool backproject_pixel(const SceneCamera &camera, const SceneImage &image, const double pixel[2], double depth,
                       double *point)
{
    ViewCamera view;
    return make_view_camera(view, camera, image).backproject(pixel, depth, point);
}

// Solves (origin + t * direction - plane_point) . normal = 0 for t. From height 10 straight down
// to a plane at height 2 with normal (0, 0, 1), a is -1 and t is -8 / -1 = 8.
bool intersect_ray_plane(const double origin[3], const double direction[3], const double plane_point[3],
                         const double normal[3], double *out)
{
    if (!out) return false;
    const double a = normal[0] * direction[0] + normal[1] * direction[1] + normal[2] * direction[2];
    // The sign of a does not matter, so the plane can be met from either side. The limit applies
    // to the raw dot product and therefore depends on the lengths of both vectors.
    if (std::fabs(a) < 1e-10) return false;
    const double t = ((plane_point[0] - origin[0]) * normal[0] + (plane_point[1] - origin[1]) * normal[1] +
                      (plane_point[2] - origin[2]) * normal[2]) /
                     a;
    // An origin on the plane itself gives t = 0 and is refused, as is a NaN t.
    if (!(t > 0)) return false;
    for (int k = 0; k < 3; ++k) out[k] = origin[k] + t * direction[k];
    return finite3(out);
}

}  // namespace varelto::mvs
