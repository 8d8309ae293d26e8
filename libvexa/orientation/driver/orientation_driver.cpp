// The incremental orientation run: camera check, nadir priors, reset, the
// pairwise relative orientation, seeding and growing islands, the final
// adjustment, point coordinates, precision evaluation and the write-back.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/store/save_generation.h"
#include "orientation/growth/strip_grow.h"
#include "orientation/inloop/in_loop_adjustment.h"
#include "orientation/log/ori_log.h"
#include "orientation/pairwise/pairwise.h"
#include "orientation/seeds/seeds.h"
#include "vexa/cameras.h"
#include "vexa/geometry.h"
#include "vexa/orientation.h"
#include "vexa/store.h"

namespace varelto::orientation {

namespace {

// Polled between the steps of orient, which then winds down instead of aborting: vexa_orientation
// still reaches its exports after a cancel.
bool cancelled(vexa_t *ctx)
{
    return vexa_prog_cancelled(ctx) != 0;
}

// Step 4: every photo unoriented with its camera back at the nominal values,
// no point with coordinates, no pair with check points. False when a photo
// has no camera.
bool reset_block(vexa_t *ctx)
{
    // All photos are cleared before the cameras are looked up, so a false return leaves the photos
    // already unoriented, while the coordinates of the points and the counts of the pairs are
    // untouched.
    for (int i = 0; i < ctx->npht; ++i) {
        pht_t &p = ctx->pht[i];
        p.ori.xs = p.ori.ys = p.ori.zs = p.ori.phi = p.ori.omega = p.ori.kapa = p.ori.rms = 0.0;
        p.scale = 0;
    }
    ctx->norient = 0;
    // Photos may share a camera; copying the nominal values again for the next photo changes
    // nothing. A camera that no photo uses keeps its calibration.
    for (int i = 0; i < ctx->npht; ++i) {
        cam_t *cam = vexa_get_cam(ctx, ctx->pht[i].icam);
        if (!cam)
            return false;
        cam->calib = cam->nominal;
    }
    for (int i = 0; i < ctx->nwpt; ++i)
        ctx->wpt[i].coord = 0;
    for (int i = 0; i < ctx->npair; ++i)
        ctx->pair[i].ncheck = ctx->pair[i].disp = 0;
    return true;
}

void log_cameras(vexa_t *ctx)
{
    for (int i = 0; i < ctx->ncam; ++i) {
        const cam_t &c = ctx->cam[i];
        ori_log("[ORI] focal cam=%d fx=%.6f fy=%.6f size=%dx%d\n", c.id, c.calib.fx, c.calib.fy, c.calib.width,
                c.calib.height);
    }
}

// Per photo with a nonzero state: the rms of its counted residuals.
void evaluate_precision(vexa_t *ctx)
{
    // The mean is taken per observation, not per coordinate. Residuals (0.3, 0.4) and (0, 0.5)
    // give a sum of 0.25 + 0.25 = 0.5 over n = 2, so the rms is 0.5. Photos still at state 0 keep
    // the 0.0 that reset_block gave them.
    for (int i = 0; i < ctx->npht; ++i) {
        pht_t &p = ctx->pht[i];
        if (p.scale == 0)
            continue;
        double sum = 0.0;
        int n = 0;
        for (int k = 0; k < p.nvis; ++k) {
            const wpt_t *w = vexa_get_wpt(ctx, p.vis[k]);
            if (!w || !w->coord)
                continue;
            for (int o = 0; o < w->nxpt; ++o) {
                const xpt_t &x = w->xpt[o];
                // Points of type 5 count only where the observation has sfm_state 1; points of
                // other types count whatever that state is.
                if (x.iphoto != p.id || (w->type == 5 && x.sfm_state != 1))
                    continue;
                sum += x.u1 * x.u1 + x.v1 * x.v1;
                ++n;
                // At most one observation per entry of the photo's point list is counted, even if
                // the point holds several in this photo.
                break;
            }
        }
        p.ori.rms = n > 0 ? std::sqrt(sum / n) : 0.0;
    }
}

// Steps 5 to 11; the run's result.
int orient(vexa_t *ctx)
{
    std::vector<pair_t> list;
    const int npair = build_track_pairs(ctx, list);
    // This exit also protects the division by npair further down.
    if (npair == 0)
        return 0;
    estimate_track_pair_geometry(ctx, list.data(), npair);
    if (cancelled(ctx))
        return 0;

    // The time and the cameras are logged before focal_ok is tested, so a failed estimate still
    // leaves its focal lengths in the log.
    double t0 = ori_log_clock();
    const int focal_ok = vexa_estimate_focal_pairs(ctx, list.data(), npair);
    ori_log("[ORI] vexa_estimate_focal: np=%d time=%.2fs\n", ctx->npht, ori_log_clock() - t0);
    log_cameras(ctx);
    if (!focal_ok)
        return 0;

    std::vector<ori_pair_stats_t> stats;
    // The lower limit of 1 keeps the three buffers below from being empty, so their data()
    // pointers can be handed to strip_grow.
    const int maxnx = std::max(1, read_working_pair_matches(ctx, list.data(), npair, stats));
    int64_t coin = 0;
    for (const pair_t &p : list)
        coin += p.ncoin;
    // The average ncoin per pair in integer division, held within 10 to 50: a sum of 900 over 40
    // pairs gives 22, while 600 over 3 pairs gives 200 and is cut to 50. The sum is 64 bits wide
    // so that many large pairs cannot overflow it.
    const int min_track = int(std::clamp<int64_t>(coin / npair, 10, 50));
    ori_log("[ORI] start np=%d npair_track=%d min_track=%d MIN_COS_TRI_ANGLE=%.9f MIN_ABS_NUM=%d usepos=%d\n",
            ctx->npht, npair, min_track, 0.996194698, 10, ctx->poscfg.usepos);
    std::vector<wpt_t> point_buffer(static_cast<size_t>(maxnx));
    std::vector<xpt_t> observation_buffer(static_cast<size_t>(maxnx));
    std::vector<uint8_t> flag_buffer(static_cast<size_t>(maxnx));

    t0 = ori_log_clock();
    vexa_begin_prog(ctx, npair, "Relative orientation...");
    const PairwiseSummary summary =
        pairwise_relative_orientation(ctx, list.data(), npair, &stats, min_track, maxnx);
    vexa_end_prog(ctx);
    log_pairwise_summary(list.data(), npair, summary, min_track);
    ori_log("[ORI] pairwise relative orientation: npair=%d time=%.2fs\n", npair, ori_log_clock() - t0);
    // Without a single check point in the summary there is nothing to seed from, so the run ends
    // before the reconstruction is created.
    if (cancelled(ctx) || summary.max_ncheck == 0)
        return 0;

    t0 = ori_log_clock();
    const std::vector<int> strong = count_strong_pairs(ctx, list.data(), npair);
    sfm_recon_t rec = sfm_recon_create(ctx);
    reset_recon(ctx, rec);
    vexa_begin_prog(ctx, ctx->npht, "Absolute orientation...");
    std::vector<uint8_t> used(size_t(npair), 0);
    int result = 0, islands = 0;
    // Each round tries one pair as the start of an island. The loop ends when select_seed returns
    // a negative index or the job is cancelled.
    while (!cancelled(ctx)) {
        const int seed = select_seed(ctx, list.data(), npair, used, &stats, &strong);
        if (seed < 0)
            break;
        const pair_t &pair = list[size_t(seed)];
        const ori_pair_stats_t &st = stats[size_t(seed)];
        const double score = seed_pair_score(ctx, pair, &st, &strong);
        ori_log("[ORI] seed left=%d right=%d score=%.3f median_ang=%.2f mean_ang=%.2f\n", pair.left, pair.right, score,
                st.median_ang, st.mean_ang);
        // Marked before build_seed, so that a pair whose build fails is also recorded as tried
        // when the loop goes on to the next seed.
        used[size_t(seed)] = 1;
        if (!build_seed(ctx, rec, pair, &st))
            continue;
        vexa_update_prog(ctx, rec.ndir, nullptr);
        ++islands;
        // Assigned and not added up: the islands all grow in the same rec, so the value of the
        // last growth stands for the whole run. It stays 0 if no seed could be built.
        result = strip_grow(ctx, &rec, point_buffer.data(), observation_buffer.data(), flag_buffer.data());
    }
    vexa_end_prog(ctx);
    log_unoriented(ctx, &rec, "strip_done");
    ori_log("[ORI] islands=%d ndir=%d\n", islands, result);

    if (!cancelled(ctx) && rec.ndir > 2) {
        ori_log("[ORI] netadjust start (final) ndir=%d\n", rec.ndir);
        const double t1 = ori_log_clock();
        double rms = 0.0;
        strip_netadjust(ctx, &rec, &rms, 1);
        ori_log("[ORI] final strip_netadjust: ndir=%d rms=%.6f time=%.2fs\n", rec.ndir, rms, ori_log_clock() - t1);
    }
    ori_log("[ORI] seed/grow islands: np=%d ndir=%d time=%.2fs\n", ctx->npht, rec.ndir, ori_log_clock() - t0);

    if (!cancelled(ctx)) {
        t0 = ori_log_clock();
        // Progress advances about once per hundredth of the points: 2550 points give a step of 25
        // and 102 advances. Below 100 points the division yields 0, and the limit of 1 avoids a
        // remainder by zero.
        const int step = std::max(1, ctx->nwpt / 100);
        vexa_begin_prog(ctx, ctx->nwpt / step, "Calculating point coord...");
        int with_coord = 0;
        for (int i = 0; i < ctx->nwpt; ++i) {
            with_coord += vexa_coord(ctx, &ctx->wpt[i], 0) ? 1 : 0;
            if (i % step == 0)
                vexa_step_prog(ctx, nullptr);
        }
        ori_log("[ORI] vexa_coord nw=%d n_coord=%d\n", ctx->nwpt, with_coord);
        ori_log("[ORI] point coordinate computation: nw=%d time=%.2fs\n", ctx->nwpt, ori_log_clock() - t0);
    }
    // The point phase ends with the precision evaluation, or here on cancel.
    struct EndProgress {
        vexa_t *ctx;
        ~EndProgress() { vexa_end_prog(ctx); }
    } end_progress{ctx};
    if (!cancelled(ctx)) {
        t0 = ori_log_clock();
        evaluate_precision(ctx);
        ori_log("[ORI] precision evaluation: np=%d time=%.2fs\n", ctx->npht, ori_log_clock() - t0);
    }
    // After a cancel during the growth this is the count reached so far, not 0.
    return result;
}

}  // namespace

}  // namespace varelto::orientation

// Returns the result of orient, or 0 when the run could not start or found nothing to orient. A 0
// does not mean that the project is unchanged: once the entry checks are passed, the reset state
// is written back even if orient gives up early.
extern "C" int32_t vexa_orientation(vexa_t *ctx)
{
    using namespace varelto::orientation;
    if (!ctx)
        return 0;
    const double start = ori_log_clock();
    // Tested before the save scope, the prior correction and the reset, so a refused call leaves
    // photos and project as they were.
    if (ctx->npht < 2 || !vexa_validate_camera_dimensions(ctx))
        return 0;
    // Tie points, photos, positions and the adjustment's results are one save.
    varelto::SaveScope save_scope(ctx);

    const int corrected = vexa_correct_nadir_priors(ctx);
    if (corrected > 0) {
        ori_log("[ORI] corrected nadir attitude priors cameras=%d\n", corrected);
        vexa_export_pos(ctx);
    }

    int result = 0;
    // If a photo has no camera, orient is skipped and result stays 0, but the exports below still
    // run.
    if (reset_block(ctx))
        result = orient(ctx);

    const double t0 = ori_log_clock();
    // A cancelled run keeps all its tie points, since the removal would work on a block that is
    // only partly oriented.
    if (!vexa_prog_cancelled(ctx))
        vexa_remove_outlier_wpt(ctx);
    vexa_export_wpt(ctx);
    vexa_export_photo(ctx);
    vexa_export_pos(ctx);
    vexa_export_sba(ctx);
    ori_log("[ORI] outlier removal + export: nw=%d np=%d time=%.2fs\n", ctx->nwpt, ctx->npht, ori_log_clock() - t0);
    ori_log("[ORI] vexa_orientation TOTAL: np=%d nw=%d ndir=%d time=%.2fs\n", ctx->npht, ctx->nwpt, result,
            ori_log_clock() - start);
    return result;
}
