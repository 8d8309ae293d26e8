// Records shared by the host code and the CUDA kernels. This header is
// compiled by both the C++ compiler and nvcc, so it holds plain data only;
// every size and field offset is fixed and checked on both sides.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varelto::mvs::cuda {

// The parameters every patch-match kernel receives by value.
struct alignas(8) PatchMatchParams {
    int32_t width, height;  // depth-map size of the level
    int32_t level;
    int32_t neighbor_count;
    int32_t iterations;
    float depth_min, depth_max;
    float min_depth_span;
    float depth_span;  // max(depth_max - depth_min, min_depth_span)
    uint32_t seed;
    int32_t random_iterations;
    float random_depth_ratio;
    float normal_azimuth_step_deg;
    float normal_polar_step_deg;
    float ncc_threshold_keep;
    float filter_threshold;  // 0: no filter pass
    int32_t geometric;       // 1 in a geometric pass
    float geometric_weight;
    float geometric_tolerance;
    int32_t geometric_width, geometric_height;
    int32_t view;  // scene image index of the reference view
    const unsigned long long *textures;  // device table of texture objects
};

// One image of a patch-match launch (0 the reference, then the neighbours).
struct DeviceCamera {
    float center_x = 0, center_y = 0, center_z = 0;
    float r[9] = {};  // rotation, row by row
    float fx = 1, fy = 1, cx = 0, cy = 0;
    float k1 = 0, k2 = 0, k3 = 0, k4 = 0, p1 = 0, p2 = 0;
    int32_t type = 0;  // camera model
    int32_t image_width = 0, image_height = 0;
    int32_t level_width = 0, level_height = 0;
};

// One depth-map pixel on the device; the float form of DepthPixel.
struct DeviceDepthPixel {
    float depth = 0;
    float nx = 0, ny = 0, nz = 1;
    float cost = 1e30f;
    float spare = 0;
    uint8_t valid = 0;
    uint8_t padding[3] = {};
};

// A finite vertex of the tetrahedralisation the mesh rays walk through.
struct MeshRayPoint {
    double x, y, z;
};

// One tetrahedron: its vertices (−1 the infinite vertex), the cell opposite
// each vertex and this cell's index among that neighbour's neighbours.
struct MeshRayCell {
    int32_t vertex[4];
    int32_t neighbor[4];
    int32_t mirror[4];
};

// One image's slice of the camera facet ids (cell × 4 + facet).
struct MeshRayRange {
    int32_t offset, count;
};

// A camera-to-point ray: from the camera C through the vertex P on to E.
struct MeshVisibilityRay {
    double camera[3];
    double point[3];
    double end[3];
    double direction[3];  // unit, from C to P
    int32_t image_index;  // its MeshRayRange
    int32_t end_cell;     // cell containing E, −1 when not located
};

enum MeshRayStatus : int32_t {
    kMeshRayTraced = 0,
    kMeshRayAmbiguous = 1,
    kMeshRayOverflow = 2,
    kMeshRayOutside = 3,
};

// The outcome of one ray; its crossings start at `offset` in the compacted
// id list (traced rays only).
struct MeshRayResult {
    int32_t crossed_count;
    int32_t front_count;  // the first ids lie in front of the point
    int32_t valid;
    int32_t status;       // MeshRayStatus
    uint32_t offset;
};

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

// Undistortion and per-channel colour correction of one texture photo.
struct ImageCorrection {
    int32_t width, height;  // calibrated size
    int32_t type;           // camera model, 0 or 1
    int32_t padding;
    double fx, fy, cx, cy, k1, k2, k3, k4, p1, p2;
    float a1, a2, a3;  // per-channel gains
    float b1, b2, b3;  // per-channel biases
};

// One atlas face of the colour adjustment: corner positions and the three
// channel offsets of each corner.
struct ColorTriangle {
    float x[3];
    float y[3];
    float color[3][3];
};

// Fixed sizes and field offsets: both compilers check the same table, so host
// and device agree on every record.
#define VARELTO_MVS_CUDA_RECORD_LAYOUT(X)                                                          \
    X(PatchMatchParams, width, 0) X(PatchMatchParams, iterations, 16) X(PatchMatchParams, depth_min, 20) \
    X(PatchMatchParams, depth_span, 32) X(PatchMatchParams, seed, 36) X(PatchMatchParams, random_iterations, 40) \
    X(PatchMatchParams, ncc_threshold_keep, 56) X(PatchMatchParams, filter_threshold, 60)           \
    X(PatchMatchParams, geometric, 64) X(PatchMatchParams, geometric_tolerance, 72)                  \
    X(PatchMatchParams, geometric_height, 80) X(PatchMatchParams, view, 84) X(PatchMatchParams, textures, 88) \
    X(DeviceCamera, center_x, 0) X(DeviceCamera, r, 12) X(DeviceCamera, fx, 48) X(DeviceCamera, cy, 60)     \
    X(DeviceCamera, k1, 64) X(DeviceCamera, p2, 84) X(DeviceCamera, type, 88) X(DeviceCamera, image_width, 92) \
    X(DeviceCamera, level_height, 104)                                                              \
    X(DeviceDepthPixel, depth, 0) X(DeviceDepthPixel, nz, 12) X(DeviceDepthPixel, cost, 16)           \
    X(DeviceDepthPixel, spare, 20) X(DeviceDepthPixel, valid, 24)                                     \
    X(MeshRayPoint, z, 16) X(MeshRayCell, neighbor, 16) X(MeshRayCell, mirror, 32)                    \
    X(MeshRayRange, count, 4) X(MeshVisibilityRay, point, 24) X(MeshVisibilityRay, end, 48)           \
    X(MeshVisibilityRay, direction, 72) X(MeshVisibilityRay, image_index, 96)                         \
    X(MeshVisibilityRay, end_cell, 100) X(MeshRayResult, front_count, 4) X(MeshRayResult, status, 12)  \
    X(MeshRayResult, offset, 16)                                                                    \
    X(VisibilityTriangle, inv_depth2, 64) X(VisibilityTriangle, inv_area, 72) X(VisibilityTriangle, x_min, 80) \
    X(VisibilityTriangle, y_max, 92) X(VisibilityTriangle, face, 96)                                  \
    X(ImageCorrection, type, 8) X(ImageCorrection, fx, 16) X(ImageCorrection, p2, 88)                 \
    X(ImageCorrection, a1, 96) X(ImageCorrection, b1, 108) X(ImageCorrection, b3, 116)                \
    X(ColorTriangle, y, 12) X(ColorTriangle, color, 24)

#define VARELTO_MVS_CUDA_RECORD_SIZES(X)                                                           \
    X(PatchMatchParams, 96) X(DeviceCamera, 108) X(DeviceDepthPixel, 28) X(MeshRayPoint, 24)          \
    X(MeshRayCell, 48) X(MeshRayRange, 8) X(MeshVisibilityRay, 104) X(MeshRayResult, 20)              \
    X(VisibilityTriangle, 104) X(ImageCorrection, 120) X(ColorTriangle, 60)

#define VARELTO_MVS_CUDA_CHECK_OFFSET(record, field, offset) \
    static_assert(offsetof(record, field) == (offset), #record "::" #field " offset");
#define VARELTO_MVS_CUDA_CHECK_SIZE(record, size) static_assert(sizeof(record) == (size), #record " size");
VARELTO_MVS_CUDA_RECORD_LAYOUT(VARELTO_MVS_CUDA_CHECK_OFFSET)
VARELTO_MVS_CUDA_RECORD_SIZES(VARELTO_MVS_CUDA_CHECK_SIZE)
static_assert(alignof(PatchMatchParams) == 8, "PatchMatchParams alignment");
#undef VARELTO_MVS_CUDA_CHECK_OFFSET
#undef VARELTO_MVS_CUDA_CHECK_SIZE

}  // namespace varelto::mvs::cuda
