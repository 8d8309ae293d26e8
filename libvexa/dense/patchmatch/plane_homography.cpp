/*
 * Reduces a distortion-free camera to a 3 x 3 pixel model by probing its rays, then combines two
 * such models with poses and level scales into plane-induced homographies. linear_camera comes
 * first: its result feeds linear_projection and plane_transfer, which do not look at the linear
 * flag themselves. plane_transfer gathers what does not depend on the plane, and plane_homography
 * adds the plane terms to it. Matrices are row-major, and camera.r turns camera-frame directions
 * into world directions.
 */
#include "dense/patchmatch/plane_homography.h"

#include <algorithm>
#include <cmath>

#include "dense/depthmap/map_pixels.h"

namespace varelto::mvs {
namespace {

void mul(const double a[9], const double b[9], double out[9])
{
    // Built in a local array because callers pass one matrix as both input and output, as in
    // mul(n, ...) into n; writing to out directly would spoil entries still to be read.
    double t[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    std::copy(t, t + 9, out);
}

bool invert(const double m[9], double out[9])
{
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    // Written as a negated comparison so that a NaN determinant is refused too; out is then left
    // untouched.
    if (!(std::fabs(det) > 1e-300)) return false;
    // Transposed cofactors over the determinant. out must not be m, since later entries still read
    // it.
    out[0] = (m[4] * m[8] - m[5] * m[7]) / det;
    out[1] = (m[2] * m[7] - m[1] * m[8]) / det;
    out[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    out[3] = (m[5] * m[6] - m[3] * m[8]) / det;
    out[4] = (m[0] * m[8] - m[2] * m[6]) / det;
    out[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    out[6] = (m[3] * m[7] - m[4] * m[6]) / det;
    out[7] = (m[1] * m[6] - m[0] * m[7]) / det;
    out[8] = (m[0] * m[4] - m[1] * m[3]) / det;
    return true;
}

// The camera-frame ray (x, y, -1) of a pixel.
bool camera_ray(const ViewCamera &camera, double u, double v, double out[2])
{
    const double p[2] = {u, v};
    double o[3], d[3];
    if (!camera.ray(p, o, d)) return false;
    // d = R c / |c| with c = (x, y, -1).
    const double c[3] = {camera.r[0] * d[0] + camera.r[3] * d[1] + camera.r[6] * d[2],
                         camera.r[1] * d[0] + camera.r[4] * d[1] + camera.r[7] * d[2],
                         camera.r[2] * d[0] + camera.r[5] * d[1] + camera.r[8] * d[2]};
    // Cameras look along negative z, so only a ray with negative z can be scaled to z = -1: (0.3,
    // 0.1, -0.5) becomes (0.6, 0.2, -1).
    if (!(c[2] < -1e-12)) return false;
    out[0] = -c[0] / c[2];
    out[1] = -c[1] / c[2];
    return true;
}

// Level pixel -> full-image pixel: u = (c + 0.5) s - 0.5 (map_to_image).
void level_to_image(int w, int h, int W, int H, double s[9])
{
    const double sx = map_scale(w, W), sy = map_scale(h, H);
    // With a scale of 4 the offset is 1.5, so level pixel 0 lands on 1.5, the middle of image
    // pixels 0 to 3.
    const double m[9] = {sx, 0, 0.5 * sx - 0.5, 0, sy, 0.5 * sy - 0.5, 0, 0, 1};
    std::copy(m, m + 9, s);
}

}  // namespace

LinearCamera linear_camera(const ViewCamera &camera, int width, int height)
{
    LinearCamera lc;
    if (camera.io.type != 0 || camera.io.p1 != 0 || camera.io.p2 != 0 || camera.io.k1 != 0 || camera.io.k2 != 0 ||
        camera.io.k3 != 0 || camera.io.k4 != 0)
        return lc;
    double r0[2], ru[2], rv[2];
    if (!camera_ray(camera, 0, 0, r0) || !camera_ray(camera, 1, 0, ru) || !camera_ray(camera, 0, 1, rv)) return lc;
    // Three probes fix the matrix: the columns are the change per pixel in u, the change per pixel
    // in v, and the ray at the origin.
    const double kinv[9] = {ru[0] - r0[0], rv[0] - r0[0], r0[0], ru[1] - r0[1], rv[1] - r0[1], r0[1], 0, 0, -1};
    // The model must hold across the image, not only at its corner.
    double far[2];
    const double u = std::max(width - 1, 1), v = std::max(height - 1, 1);
    if (!camera_ray(camera, u, v, far)) return lc;
    const double ex = kinv[0] * u + kinv[1] * v + kinv[2], ey = kinv[3] * u + kinv[4] * v + kinv[5];
    // The tolerance is absolute near zero and relative for large values: a ray component of 0.5
    // may differ by 1.5e-9.
    if (std::fabs(ex - far[0]) > 1e-9 * (1 + std::fabs(far[0])) || std::fabs(ey - far[1]) > 1e-9 * (1 + std::fabs(far[1])))
        return lc;
    std::copy(kinv, kinv + 9, lc.kinv);
    // A failure here leaves kinv filled but linear false, so the flag alone tells whether the
    // model can be used.
    if (!invert(kinv, lc.k)) return lc;
    lc.linear = true;
    return lc;
}

LinearProjection linear_projection(const ViewCamera &camera, const LinearCamera &linear)
{
    LinearProjection lp;
    const double rt[9] = {camera.r[0], camera.r[3], camera.r[6], camera.r[1], camera.r[4],
                          camera.r[7], camera.r[2], camera.r[5], camera.r[8]};
    mul(linear.k, rt, lp.p);
    const double c[3] = {camera.xs, camera.ys, camera.zs};
    // Makes p X + t equal p (X - C), so the projection centre itself maps to zero.
    for (int i = 0; i < 3; ++i) lp.t[i] = -(lp.p[3 * i] * c[0] + lp.p[3 * i + 1] * c[1] + lp.p[3 * i + 2] * c[2]);
    return lp;
}

PlaneTransfer plane_transfer(const ViewCamera &ref, const LinearCamera &ref_linear, int ref_w, int ref_h, int ref_W,
                             int ref_H, const ViewCamera &nb, const LinearCamera &nb_linear, int nb_w, int nb_h,
                             int nb_W, int nb_H)
{
    PlaneTransfer t;
    // Reference level pixel -> world ray direction (up to a positive factor).
    double s_ref[9];
    level_to_image(ref_w, ref_h, ref_W, ref_H, s_ref);
    mul(ref.r, ref_linear.kinv, t.m);
    mul(t.m, s_ref, t.m);
    t.centre[0] = ref.xs, t.centre[1] = ref.ys, t.centre[2] = ref.zs;
    // World -> neighbour camera frame (R^T), then its pixels and its level.
    const double rt[9] = {nb.r[0], nb.r[3], nb.r[6], nb.r[1], nb.r[4], nb.r[7], nb.r[2], nb.r[5], nb.r[8]};
    double s_nb[9], s_nb_inv[9], n[9];
    level_to_image(nb_w, nb_h, nb_W, nb_H, s_nb);
    invert(s_nb, s_nb_inv);
    mul(nb_linear.k, rt, n);
    mul(s_nb_inv, n, n);
    // X - D = (C - D) + t m p with t = side / (n . m p): proportional to
    // N m p + N (C - D) (n . m p) / side.
    mul(n, t.m, t.a);
    // b is the reference centre seen by the neighbour. With coinciding centres it is zero and H no
    // longer depends on the plane.
    const double cd[3] = {ref.xs - nb.xs, ref.ys - nb.ys, ref.zs - nb.zs};
    for (int i = 0; i < 3; ++i) t.b[i] = n[3 * i] * cd[0] + n[3 * i + 1] * cd[1] + n[3 * i + 2] * cd[2];
    return t;
}

PlaneHomography plane_homography(const ViewCamera &ref, const LinearCamera &ref_linear, int ref_w, int ref_h,
                                 int ref_W, int ref_H, const ViewCamera &nb, const LinearCamera &nb_linear, int nb_w,
                                 int nb_h, int nb_W, int nb_H, const double plane_point[3], const double normal[3])
{
    const PlaneTransfer t =
        plane_transfer(ref, ref_linear, ref_w, ref_h, ref_W, ref_H, nb, nb_linear, nb_w, nb_h, nb_W, nb_H);
    // The length and sign of the normal cancel in g / side. A plane through the reference centre
    // has side 0, and map then refuses each pixel before it uses h.
    return plane_homography(t, plane_terms(t.m, t.centre, plane_point, normal));
}

}  // namespace varelto::mvs
