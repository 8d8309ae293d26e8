// The packed copy of a part of the block that one solver call adjusts: the
// photos taking part with their orientations, their cameras' calibrated
// blocks, the points and observations by pointer into the context, and the
// index maps by photo id and point id the solver entries read.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "vexa/orientation.h"

namespace varelto::orientation {

struct PackedBlock {
    vexa_t *ctx;
    std::vector<int32_t> cam_index;    // photo id - 1 -> camera entry
    std::vector<int32_t> photo_index;  // photo id - 1 -> photo entry
    std::vector<int32_t> point_index;  // point id - 1 -> point entry
    std::vector<sba_cam_t> cams;
    std::vector<int> cam_position;     // per camera entry: position in ctx->cam
    std::vector<sba_ext_t> exts;
    std::vector<int> photo_position;   // per photo entry: position in ctx->pht
    std::vector<sba_ext_t> pos;        // per photo entry, after pack_positions
    std::vector<xpt_t *> obs;
    std::vector<wpt_t *> pts;
    std::unordered_map<int, int> camera_entry;  // camera id -> entry

    explicit PackedBlock(vexa_t *context);

    // Packs the photo at context position index (once) with its camera;
    // false when the photo has no camera.
    bool add_photo(int index);
    bool has_photo(int index) const { return photo_index[size_t(ctx->pht[index].id - 1)] >= 0; }
    // Packs the point (once).
    void add_point(wpt_t *point);
    // Adds an observation of point; the point is packed with its first one.
    void add_observation(wpt_t *point, xpt_t *obs);
    // Every packed photo's POS as its prior.
    void pack_positions();
    // Packs the positions and adjusts the photos on them with the points
    // held (2 iterations of the fixed-point entry, settings otherwise cfg);
    // true when that adjustment succeeded.
    bool adjust_on_positions(const sba_cfg_t &cfg, int progress);
    // An observation an adjustment can take: finite image coordinates and,
    // for a point of type 5, part of the point (sfm_state 1).
    static bool adjustable(const wpt_t &point, const xpt_t &obs);
    // The adjusted orientations (xs..kapa) into the photos, the calibrated
    // blocks into the cameras.
    void write_back_photos() const;
    void write_back_cameras() const;

    int32_t ncam() const { return int32_t(cams.size()); }
    int32_t nphoto() const { return int32_t(exts.size()); }
    int32_t npoint() const { return int32_t(pts.size()); }
    int32_t nobs() const { return int32_t(obs.size()); }
};

}  // namespace varelto::orientation
