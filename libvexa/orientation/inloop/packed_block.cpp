/*
 * Gathers the arrays a bundle solver entry reads and carries its results back into the context.
 * Photos and cameras are copied into dense entries, reached through maps indexed by id - 1 where
 * -1 means not packed, while points and observations stay pointers to the caller's data. The
 * solver works on the copies, so the context's orientations and calibrations change only when a
 * write-back is called.
 */
#include "orientation/inloop/packed_block.h"

#include <algorithm>
#include <cmath>

#include "orientation/bundle/bundle_solvers.h"

namespace varelto::orientation {

PackedBlock::PackedBlock(vexa_t *context)
    : ctx(context), cam_index(size_t(std::max(context->last_pht, 0)), -1),
      photo_index(size_t(std::max(context->last_pht, 0)), -1), point_index(size_t(std::max(context->last_wpt, 0)), -1)
{
}

bool PackedBlock::add_photo(int index)
{
    const pht_t &photo = ctx->pht[index];
    const size_t slot = size_t(photo.id - 1);
    if (photo_index[slot] >= 0)
        return true;
    const cam_t *cam = vexa_get_cam(ctx, photo.icam);
    // Checked before anything is appended, so a refused photo leaves the pack as it was.
    if (!cam)
        return false;
    // Photos with the same camera share one entry: camera ids 7, 7, 9 in packing order get entries
    // 0, 0, 1.
    auto [it, added] = camera_entry.try_emplace(cam->id, int(cams.size()));
    if (added) {
        cams.push_back(cam->calib);
        cam_position.push_back(int(cam - ctx->cam));
    }
    cam_index[slot] = it->second;
    photo_index[slot] = int32_t(exts.size());
    exts.push_back(photo.ori);
    photo_position.push_back(index);
    return true;
}

void PackedBlock::add_point(wpt_t *point)
{
    int32_t &entry = point_index[size_t(point->id - 1)];
    if (entry < 0) {
        entry = int32_t(pts.size());
        pts.push_back(point);
    }
}

void PackedBlock::add_observation(wpt_t *point, xpt_t *o)
{
    add_point(point);
    obs.push_back(o);
}

void PackedBlock::pack_positions()
{
    pos.clear();
    for (int index : photo_position)
        pos.push_back(ctx->pht[index].pos);
}

bool PackedBlock::adjust_on_positions(const sba_cfg_t &cfg, int progress)
{
    pack_positions();
    // A copy keeps the caller's iteration limit intact for the main adjustment. The rms of this
    // step is dropped.
    sba_cfg_t prior_cfg = cfg;
    prior_cfg.iter = 2;
    double rms = 0.0;
    return bundle_solvers().adjust_fix_point(ncam(), cam_index.data(), cams.data(), nphoto(), photo_index.data(),
                                             exts.data(), nobs(), obs.data(), npoint(), point_index.data(),
                                             pts.data(), 0, nullptr, nphoto(), pos.data(), 0, nullptr, nullptr, &rms,
                                             &prior_cfg, ctx, progress) != 0;
}

bool PackedBlock::adjustable(const wpt_t &point, const xpt_t &obs)
{
    return std::isfinite(obs.u) && std::isfinite(obs.v) && (point.type != 5 || obs.sfm_state == 1);
}

void PackedBlock::write_back_photos() const
{
    for (size_t e = 0; e < exts.size(); ++e) {
        exori_t &ori = ctx->pht[photo_position[e]].ori;
        // The photo keeps its own rms across the copy. A caller that wants the new rms on a photo
        // must set it after this call.
        const double rms = ori.rms;
        ori = exts[e];
        ori.rms = rms;
    }
}

void PackedBlock::write_back_cameras() const
{
    for (size_t e = 0; e < cams.size(); ++e)
        ctx->cam[cam_position[e]].calib = cams[e];
}

}  // namespace varelto::orientation
