// Records shared by the host code and the CUDA kernels. This header is
// compiled by both the C++ compiler and nvcc, so it holds plain data only;
// every size and field offset is fixed and checked on both sides.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varelto::mvs::cuda {

// One projected triangle of the face visibility raster. Scene faces come
// first in a list, occluders (face −1) after them.
struct VisibilityTriangle {
    double x0, y0, inv_depth0;
    double x1, y1, inv_depth1;
    double x2, y2, inv_depth2;
    double inv_area;  // 1 / signed double area of the projected triangle
    int32_t x_min, x_max, y_min, y_max;  // bounding box in window pixels, clamped
    int32_t face;     // scene face index, or −1 for an occluder
    int32_t unused;
};
static_assert(sizeof(VisibilityTriangle) == 104, "VisibilityTriangle layout");

// Undistortion and per-channel colour correction of one texture photo.
struct ImageCorrection {
    int32_t width, height;  // calibrated size
    int32_t type;           // camera model, 0 or 1
    int32_t padding;
    double fx, fy, cx, cy, k1, k2, k3, k4, p1, p2;
    float a1, a2, a3;  // per-channel gains
    float b1, b2, b3;  // per-channel biases
};
static_assert(sizeof(ImageCorrection) == 120, "ImageCorrection layout");

// One atlas face of the colour adjustment: corner positions and the three
// channel offsets of each corner.
struct ColorTriangle {
    float x[3];
    float y[3];
    float color[3][3];
};
static_assert(sizeof(ColorTriangle) == 60, "ColorTriangle layout");

}  // namespace varelto::mvs::cuda
