// For cameras without distortion the ray - plane - projection chain of a
// patch sample is one plane-induced homography between the two level
// grids, formed once per hypothesis and neighbour.
#pragma once

#include "dense/scene/projection.h"

namespace varelto::mvs {

// The linear pixel model of an undistorted camera: the camera-frame ray
// (x, y, -1) of full-image pixel (u, v, 1) is kinv * (u, v, 1), and k its
// inverse. `linear` is false when the camera is not of that form (a
// fisheye, or distortion left): such cameras keep the chain.
struct LinearCamera {
    bool linear = false;
    double kinv[9] = {};
    double k[9] = {};
};
LinearCamera linear_camera(const ViewCamera &camera, int width, int height);

// World point X -> full-image pixel (u, v) of a linear camera in homogeneous
// form: (u w, v w, w) = p X + t, w > 0 the distance in front of the camera
// along its axis.
struct LinearProjection {
    double p[9] = {};
    double t[3] = {};
};
LinearProjection linear_projection(const ViewCamera &camera, const LinearCamera &linear);

// Maps level pixels of the reference onto level pixels of the neighbour
// through a plane.
struct PlaneHomography {
    double h[9] = {};
    double g[3] = {};  // n . ray(p) up to a positive factor; its sign must match `side`
    double side = 0;   // n . (P - C_ref)

    // The neighbour level position of reference level pixel (c, r); false
    // when the ray misses the plane ahead or the point lies behind the
    // neighbour.
    bool map(double c, double r, double *x, double *y) const
    {
        const double gp = g[0] * c + g[1] * r + g[2];
        if (!(gp * side > 0)) return false;
        const double w = h[6] * c + h[7] * r + h[8];
        if (!(w > 1e-12)) return false;
        const double inv = 1.0 / w;
        *x = (h[0] * c + h[1] * r + h[2]) * inv;
        *y = (h[3] * c + h[4] * r + h[5]) * inv;
        return true;
    }
};

// The part of the homography that depends on the two cameras and level
// grids only, made once per neighbour: for the plane through P with normal
// n, H = a + b g^T / side with g = m^T n and side = n . (P - C), where m
// takes a reference level pixel to a world ray direction (up to a positive
// factor), a = N m and b = N (C - D) with N the neighbour's world-to-level
// projection and C, D the two projection centres.
struct PlaneTransfer {
    double m[9] = {};
    double centre[3] = {};
    double a[9] = {};
    double b[3] = {};
};
PlaneTransfer plane_transfer(const ViewCamera &ref, const LinearCamera &ref_linear, int ref_w, int ref_h, int ref_W,
                             int ref_H, const ViewCamera &nb, const LinearCamera &nb_linear, int nb_w, int nb_h,
                             int nb_W, int nb_H);

// The terms of a plane that every neighbour shares: g / side and side.
struct PlaneTerms {
    double g[3] = {};
    double g_over_side[3] = {};
    double side = 0;
};
inline PlaneTerms plane_terms(const double m[9], const double centre[3], const double plane_point[3],
                              const double normal[3])
{
    PlaneTerms t;
    t.side = normal[0] * (plane_point[0] - centre[0]) + normal[1] * (plane_point[1] - centre[1]) +
             normal[2] * (plane_point[2] - centre[2]);
    for (int j = 0; j < 3; ++j) {
        t.g[j] = normal[0] * m[j] + normal[1] * m[3 + j] + normal[2] * m[6 + j];
        t.g_over_side[j] = t.g[j] / t.side;
    }
    return t;
}
inline PlaneHomography plane_homography(const PlaneTransfer &transfer, const PlaneTerms &plane)
{
    PlaneHomography ph;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) ph.h[3 * i + j] = transfer.a[3 * i + j] + transfer.b[i] * plane.g_over_side[j];
    for (int j = 0; j < 3; ++j) ph.g[j] = plane.g[j];
    ph.side = plane.side;
    return ph;
}

// Both cameras linear. ref/nb level sizes (w x h) over their image sizes
// (W x H).
PlaneHomography plane_homography(const ViewCamera &ref, const LinearCamera &ref_linear, int ref_w, int ref_h,
                                 int ref_W, int ref_H, const ViewCamera &nb, const LinearCamera &nb_linear, int nb_w,
                                 int nb_h, int nb_W, int nb_H, const double plane_point[3], const double normal[3]);

}  // namespace varelto::mvs
