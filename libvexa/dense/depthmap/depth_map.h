// The depth and normal map of one reference view, the reduced map that a
// geometric pass reads of a neighbour, and the maps a geometric pass hands
// to the estimation of one view.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace varelto::mvs {

struct DepthPixel {
    float depth = 0;                        // along the pixel's unit ray, world units; <= 0: none
    std::array<double, 3> normal{0, 0, 1};  // world frame, towards the camera
    float cost = 1e30f;                     // 0 best .. 2 worst; 1e30: never scored
    float spare = 0;
    bool valid = false;
};

// Pixels row-major: pixel (x, y) at index y * width + x.
struct DepthMap {
    int32_t id = -1;  // scene image index of the reference view
    int32_t width = 0, height = 0;
    double min_depth = 0, max_depth = 0;
    int32_t sparse_count = 0;
    std::vector<DepthPixel> pixels;

    // New size; pixels added are new pixels. Negative sizes count as 0.
    void resize(int32_t new_width, int32_t new_height);
    size_t index(int32_t x, int32_t y) const { return size_t(y) * size_t(width) + size_t(x); }
    DepthPixel &at(int32_t x, int32_t y) { return pixels[index(x, y)]; }
    const DepthPixel &at(int32_t x, int32_t y) const { return pixels[index(x, y)]; }
};

// Depth and validity only, shared between the geometric cache and its users.
struct GeometricDepthMap {
    int32_t width = 0, height = 0;
    std::vector<float> depths;
    std::vector<uint8_t> valid;

    // What the two planes hold reserved, in bytes.
    size_t bytes() const { return depths.capacity() * sizeof(float) + valid.capacity(); }
};
using GeometricDepthMapPtr = std::shared_ptr<const GeometricDepthMap>;

// Maps by scene image index.
using DepthMapSet = std::map<int32_t, DepthMap>;
using GeometricDepthMapSet = std::map<int32_t, GeometricDepthMapPtr>;

// What a geometric pass knows of one view: its own and its neighbours' full
// maps of the previous pass, the neighbours' reduced maps, the pass index and
// the geometric settings. Absent in the first phase.
struct GeometricContext {
    DepthMapSet full_maps;
    GeometricDepthMapSet geometric_maps;
    int32_t pass = 0;
    float geometric_weight = 0;
    float geometric_depth_tolerance = 0;  // read by the GPU path only

    bool present() const { return !full_maps.empty(); }
};

}  // namespace varelto::mvs
