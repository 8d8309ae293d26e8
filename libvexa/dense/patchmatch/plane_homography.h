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
        *x = (h[0] * c + h[1] * r + h[2]) / w;
        *y = (h[3] * c + h[4] * r + h[5]) / w;
        return true;
    }
};

// Both cameras linear. ref/nb level sizes (w x h) over their image sizes
// (W x H).
PlaneHomography plane_homography(const ViewCamera &ref, const LinearCamera &ref_linear, int ref_w, int ref_h,
                                 int ref_W, int ref_H, const ViewCamera &nb, const LinearCamera &nb_linear, int nb_w,
                                 int nb_h, int nb_W, int nb_H, const double plane_point[3], const double normal[3]);

}  // namespace varelto::mvs
