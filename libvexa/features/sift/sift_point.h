// The GPU SIFT point record and its host/device set. One layout on the host
// and on the device: arrays of it are copied between the two as raw memory,
// and the device kernels take it by this (global) name.
#pragma once

#include <cstdint>

struct SiftPoint {
    float x;             // column: octave pixels while detected, input pixels once described
    float y;             // row, same convention
    float scale;         // blur scale, same convention
    float peak;          // interpolated difference-of-Gaussian value at the extremum
    float edge_ratio;    // trace^2 / determinant of the spatial Hessian
    float orientation;   // degrees, 0 to below 360
    float score;         // matching: highest descriptor correlation
    float second_ratio;  // matching: second highest / (highest + 1e-6)
    int32_t match;       // matching: index of the best point in the other set
    float match_x;       // matching: x of that point
    float match_y;       // matching: y of that point
    float reserved1;
    float octave_step;   // pixel size of the point's octave in input pixels
    float reserved2[3];
    float data[128];     // descriptor, unit length
};
static_assert(sizeof(SiftPoint) == 144 * 4, "SiftPoint is 16 header words and 128 descriptor floats");

// A set of points: `count` held of at most `capacity`; either array may be
// null. Created and released by the GPU code, which owns both arrays.
struct SiftPointSet {
    int32_t count;
    int32_t capacity;
    SiftPoint *h_data;
    SiftPoint *d_data;
};
