// Internal helpers of the geometry kernels: the focal-length fallback and the
// conversion of a measured pixel into undistorted image-plane coordinates.
#pragma once

#include "vexa/records.h"

namespace varelto::geometry {

struct Focal {
    double fx;
    double fy;
};

// Where fx or fy is 0, both become (width + height) / 2.
inline Focal focal_of(const cam_param_t &cam)
{
    if (cam.fx == 0.0 || cam.fy == 0.0) {
        const double f = (double(cam.width) + double(cam.height)) / 2.0;
        return {f, f};
    }
    return {cam.fx, cam.fy};
}

// Distortion correction of the camera's model at the normalised point; zero
// for camera types without a model.
void camera_correction(const cam_param_t &cam, double x, double y, double &dx, double &dy);

// Pixel (u, v) -> undistorted normalised coordinates (x / fx, y / fy).
void undistorted_normalised(const cam_param_t &cam, double u, double v, double &xn, double &yn);

}  // namespace varelto::geometry
