// The per-view face visibility z-buffer on the GPU. Without a usable device
// (or on any device error) it returns false and the caller rasterises the
// view on the processor; nothing is printed.
#pragma once

#include <vector>

#include "dense/gpu/device_records.h"

namespace varelto::mvs::cuda {

// Rasterises `triangles` into a window of `window_width` × `window_height`
// pixels whose top-left pixel is (`window_left`, `window_top`). The first
// `scene_triangle_count` triangles are scene faces, the rest occluders.
// On success `face_ids` holds, row by row, the winning scene face of every
// window pixel (−1 for none or an occluder) and `face_counts` the number of
// window pixels inside each scene face's projection before the depth test.
// Both outputs are replaced only on success.
bool rasterize_visibility(const std::vector<VisibilityTriangle> &triangles, int scene_triangle_count,
                          int face_count, int window_width, int window_height, int window_left,
                          int window_top, double min_depth, double occluder_tolerance,
                          std::vector<int> *face_ids, std::vector<int> *face_counts);

}  // namespace varelto::mvs::cuda
