// Options of one meshing run and the records its stages share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/densestore.h"

namespace varelto::mvs {

// One meshing run; built on the stack and passed by const reference. The
// defaults are those of a default-constructed record; the TIN job sets
// `overlap` and `max_points` itself.
struct MeshOptions {
    bool use_cuda = false;
    std::string cuda_device = "auto";
    double overlap = 0.05;
    double min_point_dist_px = 1.5;
    bool constant_weight = false;
    bool normalized = true;
    int max_points = 0;
    double merge_factor = 0.55;
    double visibility_weight = 1.0;
    double sink_weight = 1.0;
    double camera_cell_capacity = 268435456.0;  // 2^28
    double sigma_scale = 1.0;
    double quality_weight = 1.0;
    double max_edge_factor_common_view = 12.0;
    double max_edge_factor_linked = 8.0;
    double max_edge_factor_loose = 5.0;
    double min_angle_deg = 2.0;
    int min_target_points = 4;
    double edge_outlier_factor = 20.0;
    bool remove_spikes = true;
    int max_spike_passes = 100;
};

// One view of a point or vertex: the image index in the scene's image list
// (the image index of the dense store's view rows) and its weight.
struct ViewWeight {
    int view = 0;
    double weight = 0;
};

// One selected point.
struct MeshPoint {
    const dpoint_t *point = nullptr;  // in its tile's array; never null in a selection
    int tile = 0;
    int id = 0;
    int support = 0;        // view rows found, else the dense point's support
    double confidence = 0;  // summed weights of the rows found, else max(support, 1)
    uint64_t view_mask = 0; // bit v for every row with 0 <= v <= 63
    std::vector<ViewWeight> views;  // sorted by view
    bool target = false;    // inside the tile's own closed box
};

}  // namespace varelto::mvs
