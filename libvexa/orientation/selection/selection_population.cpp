// The residual line of the points an adjustment took and of those it left out.
#include <cmath>
#include <cstdio>

#include "orientation/selection/observation_selection.h"

namespace varelto::orientation {

// Reprojects every counting observation with the current orientation and sums squared pixel
// distances per group. The rms is per observation, not per coordinate: an offset of (3, 4) counts
// as 5.
void ba_log_population(vexa_t *ctx, const sfm_recon_t *rec, const ba_selection_t *sel, const char *stage)
{
    if (!ctx)
        return;
    double sum[2] = {0.0, 0.0};
    size_t count[2] = {0, 0};
    // With rec the ids run over its slot table, and a negative slot means that the point is not
    // part of it.
    const int largest = rec ? int(rec->slot.size()) : ctx->last_wpt;
    for (int id = 1; id <= largest; ++id) {
        const wpt_t *p = nullptr;
        if (rec) {
            const int slot = sfm_slot(*rec, id);
            p = slot >= 0 && rec->pts ? &rec->pts[slot] : nullptr;
        } else {
            p = vexa_get_wpt(ctx, id);
        }
        if (!p || !p->coord)
            continue;
        // Group 0 is selected, 1 left out. A null sel or the empty flags of a failed selection put
        // every point in group 1.
        const int group = sel && size_t(id) <= sel->flags.size() && sel->flags[size_t(id - 1)] ? 0 : 1;
        for (int k = 0; k < p->nxpt; ++k) {
            const xpt_t &o = p->xpt[k];
            if (p->type == 5 && o.sfm_state != 1)
                continue;
            const pht_t *photo = vexa_get_pht(ctx, o.iphoto);
            const cam_t *cam = photo && photo->scale > 0 ? vexa_get_cam(ctx, photo->icam) : nullptr;
            if (!cam)
                continue;
            xpt_t q{};
            projection(&cam->calib, &photo->ori, p, &q);
            const double d2 = (o.u - q.u) * (o.u - q.u) + (o.v - q.v) * (o.v - q.v);
            // One NaN or infinite distance would spoil the whole group's sum, so it is neither
            // added nor counted.
            if (std::isfinite(d2)) {
                sum[group] += d2;
                ++count[group];
            }
        }
    }
    auto rms = [&](int g) { return count[g] ? std::sqrt(sum[g] / double(count[g])) : 0.0; };
    std::fprintf(stderr,
                 "SFM_BA_POPULATION stage=%s selected_count=%zu selected_rms=%.9g excluded_count=%zu excluded_rms=%.9g\n",
                 stage, count[0], rms(0), count[1], rms(1));
    std::fflush(stderr);
}

}  // namespace varelto::orientation
