// Support validation after a bundle adjustment: per photo, the observations
// that fitted before (journal and snapshot) and after (live values), their
// cover of the image and the robust reprojection cost.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "orientation/journal/ba_journal.h"
#include "orientation/log/ori_log.h"
#include "orientation/reconstruction/sfm_recon.h"
#include "vexa/runtime.h"

namespace varelto::orientation {

namespace {

// Replays the journal's saved points beside the live ones and compares, photo by photo, which
// observations fitted before and still fit now. An observation enters the comparison only if it
// fitted under the snapshot's camera and exterior; it then counts as kept or as lost. Counts and 4
// x 4 cell masks per photo decide the rejections, and the totals go to stderr even when the check
// could not run. Points, observations, photos and cameras are paired by array index, so their
// order must not change between saving and validating. The result is 1 only when the whole journal
// was read and no photo was rejected.
constexpr uint32_t kMinSupport = 32;
constexpr int kCancelStride = 16384;

// Huber-like cost of a residual in pixels.
double rho(double x) { return x <= 3.0 ? x * x : 6.0 * x - 9.0; }

double residual(const cam_param_t &cam, const exori_t &ext, const wpt_t &point, const xpt_t &obs)
{
    xpt_t q{};
    projection(&cam, &ext, &point, &q);
    return std::hypot(q.u - obs.u, q.v - obs.v);
}

}  // namespace

// Bits run row by row: in a 3000 x 2000 photo, u = 1600 gives column 2 (2.13) and v = 900 row 1
// (1.8), so bit 6. Positions outside the image count in the nearest edge cell, and a non-finite
// quotient goes to column or row 0, because converting it to int would be undefined.
uint16_t ba_support_cell_bit(const pht_t *photo, const xpt_t *obs)
{
    const double cu = std::floor(obs->u * 4.0 / std::max(photo->width, 1));
    const double cv = std::floor(obs->v * 4.0 / std::max(photo->height, 1));
    const int col = std::isfinite(cu) ? int(std::clamp(cu, 0.0, 3.0)) : 0;
    const int row = std::isfinite(cv) ? int(std::clamp(cv, 0.0, 3.0)) : 0;
    return uint16_t(1u << (row * 4 + col));
}

int ba_validate_support(vexa_t *ctx, ba_journal_t *journal, const exori_t *snapshot_exts,
                        const cam_param_t *snapshot_cams, uint8_t *rejected_flags, const char *stage,
                        int *rejections)
{
    if (rejections)
        *rejections = 0;
    size_t support_before = 0, support_after = 0, baseline = 0;
    size_t lost_coord = 0, lost_membership = 0, lost_geometry = 0, reprojects = 0;
    double cost_before = 0.0, cost_after = 0.0;
    int result = 0;

    struct Support {
        uint32_t before = 0, after = 0;
        uint16_t before_cells = 0, after_cells = 0;
    };
    std::vector<Support> support;
    bool tables = false;
    if (ctx && snapshot_exts && snapshot_cams) {
        try {
            // Sized by last_pht because the table is indexed by photo id - 1, while the snapshots
            // are indexed by array position.
            support.resize(size_t(std::max(ctx->last_pht, 0)));
            tables = true;
        } catch (const std::bad_alloc &) {
        }
    }

    auto examine = [&]() -> bool {
        // With a different number of points, pairing by index would compare unrelated points.
        if (!journal || ctx->nwpt != journal->points || !ba_journal_rewind(journal))
            return false;
        std::vector<ba_saved_observation_t> states;
        for (int i = 0; i < ctx->nwpt; ++i) {
            if (i % kCancelStride == 0 && vexa_prog_cancelled(ctx))
                return false;
            wpt_t saved;
            if (!ba_journal_read_point(journal, &saved, &states))
                return false;
            const wpt_t &live = ctx->wpt[i];
            if (saved.nxpt != live.nxpt)
                return false;
            for (int k = 0; k < saved.nxpt; ++k) {
                const xpt_t &now = live.xpt[k];
                // The journal supplies only the residuals and the state; photo and image
                // coordinates come from the live observation, so both costs measure against the
                // same u and v.
                xpt_t then = now;
                then.u1 = states[size_t(k)].u1;
                then.v1 = states[size_t(k)].v1;
                then.sfm_state = states[size_t(k)].sfm_state;
                if (!saved.coord || (saved.type == 5 && then.sfm_state != 1))
                    continue;
                pht_t *photo = vexa_get_pht(ctx, now.iphoto);
                if (!photo || photo->scale <= 0)
                    continue;
                cam_t *cam = vexa_get_cam(ctx, photo->icam);
                if (!cam)
                    return false;
                ++baseline;
                // The tolerance is 0.2 % of the longer image side: 6 pixels for 3000.
                const double t = 0.002 * std::max(photo->width, photo->height);
                const cam_param_t &cam_then = snapshot_cams[cam - ctx->cam];
                const exori_t &ext_then = snapshot_exts[photo - ctx->pht];
                if (!observation_fits(&cam_then, &ext_then, &saved, &then, t))
                    continue;  // did not fit even before: counts nowhere else
                Support &s = support[size_t(photo->id - 1)];
                const uint16_t bit = ba_support_cell_bit(photo, &now);
                ++support_before;
                ++s.before;
                s.before_cells |= bit;
                cost_before += rho(residual(cam_then, ext_then, saved, now));
                // Evaluated apart from the coordinate and membership tests, so that a lost
                // observation that would still fit can be counted in reprojects.
                const bool fits_now = observation_fits(&cam->calib, &photo->ori, &live, &now, t) != 0;
                if (live.coord && (live.type != 5 || now.sfm_state == 1) && fits_now) {
                    ++support_after;
                    ++s.after;
                    s.after_cells |= bit;
                    cost_after += rho(residual(cam->calib, photo->ori, live, now));
                    continue;
                }
                // A lost observation is charged the cost at the tolerance (27 for t = 6) instead
                // of vanishing from the sum, which would make losing support look like an
                // improvement.
                cost_after += rho(t);
                // The kinds exclude each other: missing coordinates win over membership, and
                // geometry takes the rest.
                if (!live.coord)
                    ++lost_coord;
                else if (live.type == 5 && now.sfm_state != 1)
                    ++lost_membership;
                else
                    ++lost_geometry;
                if (fits_now)
                    ++reprojects;
            }
        }
        return true;
    };

    bool read_all = false;
    if (tables) {
        try {
            read_all = examine();
        } catch (const std::bad_alloc &) {
            read_all = false;
        }
    }
    if (read_all) {
        result = 1;
        // This compares the cost of the whole block, not of one photo; a cost that is not finite
        // never counts as improved.
        const bool improved = std::isfinite(cost_after) && cost_after < cost_before;
        for (size_t id = 1; id <= support.size(); ++id) {
            const Support &s = support[id - 1];
            if (s.before < kMinSupport)
                continue;
            const int cells_before = std::popcount(unsigned(s.before_cells));
            const int cells_after = std::popcount(unsigned(s.after_cells));
            // Too few observations or cells reject whatever the cost did; a photo that had only 2
            // cells needs to keep 2, not 3. The loss of more than a fifth is forgiven if the cost
            // fell: from 100, 79 is rejected only without improvement, 80 passes.
            const bool rejected = s.after < kMinSupport || cells_after < std::min(3, cells_before) ||
                                  (0.8 * s.before > s.after && !improved);
            if (!rejected)
                continue;
            std::fprintf(stderr, "SFM_BA_SUPPORT_REJECT stage=%s photo=%d registered=1 before=%u after=%u\n", stage,
                         int(id), s.before, s.after);
            ori_log("[ORI] alignment recovery rejected stage=%s photo=%d registered=1 support=%u->%u\n", stage,
                    int(id), s.before, s.after);
            // Flags are set but not cleared here, so an array reused over several attempts
            // collects the photos of all of them.
            if (rejected_flags)
                rejected_flags[id - 1] = 1;
            if (rejections)
                ++*rejections;
            result = 0;
        }
    }
    std::fprintf(stderr, "SFM_BA_SUPPORT_COST stage=%s before=%.12g after=%.12g\n", stage, cost_before, cost_after);
    std::fprintf(stderr, "SFM_BA_LOST stage=%s coord=%zu membership=%zu geometry=%zu reprojects=%zu\n", stage,
                 lost_coord, lost_membership, lost_geometry, reprojects);
    // The outlier count cannot wrap below zero, since support_before grows only after baseline did
    // for the same observation.
    std::fprintf(stderr,
                 "SFM_BA_VALIDATION ok=%d support_before=%zu support_after=%zu baseline_accepted=%zu "
                 "preexisting_outliers=%zu stage=%s\n",
                 result, support_before, support_after, baseline, baseline - support_before, stage);
    std::fflush(stderr);
    return result;
}

}  // namespace varelto::orientation
