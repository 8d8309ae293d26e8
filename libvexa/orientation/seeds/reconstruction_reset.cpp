// The reset of the reconstruction state before the first island.
#include <algorithm>

#include "orientation/seeds/seeds.h"

namespace varelto::orientation {

void reset_recon(vexa_t *ctx, sfm_recon_t &rec)
{
    if (!ctx)
        return;
    for (int i = 0; i < rec.nphoto; ++i)
        if (pht_t *p = vexa_get_pht(ctx, rec.ids[size_t(i)]))
            p->scale = 0;
    rec.npt = rec.ndir = rec.nisland = 0;
    ctx->norient = 0;
    // Runs before coord is cleared below: a negative m goes back to 0 only for points without
    // coordinates, and afterwards every point would match.
    for (int i = 0; i < ctx->nwpt; ++i) {
        wpt_t &w = ctx->wpt[i];
        if (!w.coord && w.m < 0.0)
            w.m = 0.0;
    }
    std::fill(rec.ipt.begin(), rec.ipt.end(), 0);
    std::fill(rec.island_of.begin(), rec.island_of.end(), 0);
    // One entry per possible tie point id, at id - 1; -1 means the point is not in the
    // reconstruction.
    rec.slot.assign(size_t(std::max(ctx->last_wpt, 0)), -1);
    for (int i = 0; i < ctx->nwpt; ++i)
        ctx->wpt[i].coord = 0;
    // Photos that share a camera repeat the same copy, which changes nothing.
    for (int i = 0; i < rec.nphoto; ++i)
        if (const pht_t *p = vexa_get_pht(ctx, rec.ids[size_t(i)]))
            if (cam_t *cam = vexa_get_cam(ctx, p->icam))
                cam->calib = cam->nominal;
}

}  // namespace varelto::orientation
