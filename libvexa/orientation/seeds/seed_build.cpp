// The placing of a seed pair: the first photos of a new island.
#include <algorithm>
#include <cmath>

#include "orientation/inloop/in_loop_adjustment.h"
#include "orientation/log/ori_log.h"
#include "orientation/resection/single_orientation.h"
#include "orientation/seeds/seeds.h"
#include "vexa/geometry.h"

namespace varelto::orientation {

namespace {

// Tests the six pose values only; the rms that build_seed stores as the seventh field is not
// looked at.
bool finite_record(const exori_t &e)
{
    return std::isfinite(e.xs) && std::isfinite(e.ys) && std::isfinite(e.zs) && std::isfinite(e.phi) &&
           std::isfinite(e.omega) && std::isfinite(e.kapa);
}

double centre_distance(const exori_t &a, const exori_t &b)
{
    return std::sqrt((a.xs - b.xs) * (a.xs - b.xs) + (a.ys - b.ys) * (a.ys - b.ys) + (a.zs - b.zs) * (a.zs - b.zs));
}

}  // namespace

// Poses the pair in its own model frame, moves it to the POS frame for a later island, then adds
// and adjusts both photos. It returns 0 only before an island is opened; once the photos are added
// it returns 1, and the adjustment's result goes to the log alone.
int build_seed(vexa_t *ctx, sfm_recon_t &rec, const pair_t &pair, const ori_pair_stats_t *stats)
{
    pht_t *left = ctx ? vexa_get_pht(ctx, pair.left) : nullptr;
    pht_t *right = ctx ? vexa_get_pht(ctx, pair.right) : nullptr;
    if (!left || !right || left->scale > 0 || right->scale > 0)
        return 0;
    const bool gps = ctx->poscfg.usepos && is_valid_pos(&left->pos) && is_valid_pos(&right->pos);
    const bool later = rec.nisland >= 1;
    if (later && !gps) {
        ori_log("[ORI] seed skip left=%d right=%d (need GPS for later island)\n", pair.left, pair.right);
        return 0;
    }

    // The left photo defines the model frame, so the pair's relative orientation is the right
    // photo's pose as it stands.
    left->ori = exori_t{};
    right->ori = exori_t{pair.xs, pair.ys, pair.zs, pair.phi, pair.omega, pair.kapa, pair.rms};

    // A later island starts in the frame of the POS.
    if (later) {
        // A scale needs a baseline on both sides: coinciding centres in the POS or in the model
        // leave none to derive.
        bool aligned = finite_record(left->pos) && finite_record(right->pos) &&
                       centre_distance(left->pos, right->pos) >= 1e-9 &&
                       centre_distance(left->ori, right->ori) >= 1e-9;
        double scale = 0.0;
        exori_t T{};
        if (aligned) {
            const exori_t model[2] = {left->ori, right->ori}, pos[2] = {left->pos, right->pos};
            aligned = sim3_from_exts(2, model, pos, ctx->sbacfg.imu > 0.0 ? 1 : 0, &scale, &T) &&
                      std::isfinite(scale) && scale > 0.0 && finite_record(T);
        }
        if (!aligned) {
            left->ori = exori_t{};
            right->ori = exori_t{};
            ori_log("[ORI] seed alignment failed; component not added to joint reconstruction\n");
            return 0;
        }
        // One transform for both photos keeps their relative rotation and changes the baseline
        // length only by scale.
        transform_exori(scale, &T, &left->ori);
        transform_exori(scale, &T, &right->ori);
    }

    // While the seed is built only its own check points are triangulated.
    if (stats && stats->nkept > 0) {
        rec.seed_left = pair.left;
        rec.seed_right = pair.right;
        const int nkept = std::min(stats->nkept, int(stats->matches.size()));
        int largest = 0;
        for (int k = 0; k < nkept; ++k)
            largest = std::max(largest, stats->matches[size_t(k)].left);
        // Indexed by left: kept matches (4, 9) and (2, 7) give five entries with [4] = 9, [2] = 7
        // and 0 elsewhere.
        rec.seedmap.assign(size_t(largest) + 1, 0);
        for (int k = 0; k < nkept; ++k) {
            const mpt_t &m = stats->matches[size_t(k)];
            if (m.left >= 0)
                rec.seedmap[size_t(m.left)] = m.right;
        }
    }

    // Raised before add_photo, which marks the photo as part of the current island.
    ++rec.nisland;
    rec.island = rec.nisland;
    ori_log("[ORI] seed island=%d left=%d right=%d nfeat=%d ncheck=%d overlap=%d disp=%d ndir=%d gps=%d\n",
            rec.island, pair.left, pair.right, pair.nfeat, pair.ncheck, pair.overlap, pair.disp, rec.ndir,
            gps ? 1 : 0);
    add_photo(ctx, &rec, left);
    add_photo(ctx, &rec, right);
    double rms = 0.0;
    const int result = strip_netadjust(ctx, &rec, &rms, 0);
    ori_log("[ORI] seed BA left=%d right=%d direct=%d accepted=%d result=%d rms=%.9g\n", pair.left, pair.right,
            stats ? stats->nmatch : 0, stats ? stats->nkept : 0, result, rms);
    // Emptied only after the adjustment; an empty map ends the limit to the seed's check points
    // for photos added later.
    rec.seedmap.clear();
    rec.seedmap.shrink_to_fit();
    return 1;
}

}  // namespace varelto::orientation
