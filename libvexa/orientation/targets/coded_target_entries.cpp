// The two entries of a coded-target project: the orientation (job 2) and the
// network adjustment (job 5).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/util/mutex_lock.h"
#include "orientation/targets/target_orientation.h"
#include "vexa/orientation.h"
#include "vexa/store.h"

namespace varelto::targets {

namespace {

// Ends a run as a failing stage does: the cancel flag and the message, and
// one line on stderr.
void fail_run(vexa_t *ctx, const char *entry, const char *reason, const char *message)
{
    std::fprintf(stderr, "STAGE_FAILED function=%s reason=%s\n", entry, reason);
    std::fflush(stderr);
    // The flag and the message change under one lock, so a reader that takes it sees both or
    // neither.
    MutexLock lock(ctx->prog.lock);
    ctx->prog.cancel = 1;
    std::snprintf(ctx->prog.msg, sizeof ctx->prog.msg, "%s", message);
}

// Also reached after a cancelled growth or a failed adjustment, so the state reached by then is
// what gets exported.
void store(vexa_t *ctx)
{
    vexa_export_wpt(ctx);
    vexa_export_photo(ctx);
    vexa_export_sba(ctx);
}

// Point coordinates of every point, the rejection of weak ones (not control
// or scale-bar points) and the photo rms values, in their progress phase.
void compute_points(vexa_t *ctx, bool reject)
{
    vexa_begin_prog(ctx, ctx->nwpt, "Calculating point coord...");
    for (int32_t i = 0; i < ctx->nwpt; ++i) {
        vexa_coord(ctx, &ctx->wpt[i], 0);
        vexa_step_prog(ctx, nullptr);
    }
    // Rejection comes before the photo rms because photo_rms skips points whose coord is 0; the
    // other order would leave rejected points in the values.
    if (reject)
        reject_weak_points(ctx);
    photo_rms(ctx);
    vexa_end_prog(ctx);
}

// Returns the number of photos added, the two seed photos included. It returns 0 when it stops
// before a seed is placed, and in that case nothing is exported. A cancel after the seed still
// exports and returns the photos oriented so far.
int32_t orientation(vexa_t *ctx)
{
    if (ctx->npht < 2) {
        fail_run(ctx, "vexa_target_orientation", "too_few_photos", "Coded-target orientation needs two photos");
        return 0;
    }
    for (int32_t i = 0; i < ctx->npht; ++i)
        if (!vexa_get_cam(ctx, ctx->pht[i].icam)) {
            fail_run(ctx, "vexa_target_orientation", "missing_camera", "A photo has no camera");
            return 0;
        }
    // The pairs are found and oriented on a copy of the cameras' nominal
    // blocks and of the pair list: nothing changes until a seed is placed.
    std::vector<cam_param_t> calibrated(size_t(ctx->ncam));
    // pair_orientation reads its cameras through calib, so the nominal block has to sit there
    // while pairs are tested. Only restore puts the saved blocks back; once a seed is found, the
    // run goes on with the nominal values.
    for (int32_t c = 0; c < ctx->ncam; ++c) {
        calibrated[size_t(c)] = ctx->cam[c].calib;
        ctx->cam[c].calib = ctx->cam[c].nominal;
    }
    const std::vector<pair_t> old_pairs(ctx->pair, ctx->pair + std::max(ctx->npair, 0));
    // Every exit between here and the seed must call this. Room for the old pairs is reserved
    // before the copy, and npair is set to match them.
    auto restore = [&]() {
        for (int32_t c = 0; c < ctx->ncam; ++c)
            ctx->cam[c].calib = calibrated[size_t(c)];
        vexa_clear_pair(ctx);
        if (!old_pairs.empty()) {
            vexa_reserve_pair(ctx, int32_t(old_pairs.size()));
            std::memcpy(ctx->pair, old_pairs.data(), sizeof(pair_t) * old_pairs.size());
            ctx->npair = int32_t(old_pairs.size());
        }
    };
    vexa_gen_pair_code(ctx);
    // Pairs that pair_orientation leaves early keep these zeros, and choose_seed then drops them
    // because it wants ncheck of at least 4.
    for (int32_t k = 0; k < ctx->npair; ++k)
        ctx->pair[k].ncheck = 0, ctx->pair[k].disp = 0;
    vexa_begin_prog(ctx, ctx->npair, "Relative orientation...");
    for (int32_t k = 0; k < ctx->npair && !vexa_prog_cancelled(ctx); ++k) {
        pair_orientation(ctx, ctx->pair[k]);
        vexa_step_prog(ctx, nullptr);
    }
    vexa_end_prog(ctx);
    if (vexa_prog_cancelled(ctx)) {
        restore();
        fail_run(ctx, "vexa_target_orientation", "cancelled", "Coded-target orientation cancelled");
        return 0;
    }
    // These point into ctx->pair, so the pair list must not be resized or rebuilt while seed is in
    // use.
    std::vector<const pair_t *> candidates;
    for (int32_t k = 0; k < ctx->npair; ++k)
        candidates.push_back(&ctx->pair[k]);
    const pair_t *seed = choose_seed(candidates);
    if (!seed) {
        restore();
        fail_run(ctx, "vexa_target_orientation", "no_seed_pair", "No photo pair shares four coded targets");
        return 0;
    }

    // From here on the run starts from scratch and stores what it reaches.
    for (int32_t i = 0; i < ctx->npht; ++i) {
        pht_t &p = ctx->pht[i];
        p.ori = exori_t{};
        p.scale = 0;
    }
    // fill sets all seen counts to zero, and intersect_point changes them only when coord changes.
    // A point still marked 1 from an earlier run would not be counted when it is computed again.
    for (int32_t i = 0; i < ctx->nwpt; ++i)
        ctx->wpt[i].coord = 0;
    TargetState state;
    state.fill(ctx);
    pht_t *first = vexa_get_pht(ctx, seed->left), *second = vexa_get_pht(ctx, seed->right);
    // The first photo keeps the zeroed orientation and defines the frame; the second takes the
    // pair's relative orientation, so the block has the scale of that base until something else
    // changes it.
    second->ori.xs = seed->xs, second->ori.ys = seed->ys, second->ori.zs = seed->zs;
    second->ori.phi = seed->phi, second->ori.omega = seed->omega, second->ori.kapa = seed->kapa;
    second->ori.rms = seed->rms;
    // One photo cannot intersect anything, so this call only enters its points; adding the second
    // photo computes the points they share.
    add_photo(ctx, state, *first);
    add_photo(ctx, state, *second);

    vexa_begin_prog(ctx, ctx->npht, "Absolute orientation...");
    std::vector<int32_t> scale(state.photo_ids.size());
    auto listed = [&](size_t i) { return vexa_get_pht(ctx, state.photo_ids[i]); };
    // Each candidate has scale 0 and leaves resection with 1 or -1, so no photo is tried twice
    // here and the loop ends when no photo with scale 0 sees enough computed points.
    while (!vexa_prog_cancelled(ctx)) {
        for (size_t i = 0; i < scale.size(); ++i)
            scale[i] = listed(i)->scale;
        const std::vector<int32_t> round = resection_candidates(state.seen, scale);
        if (round.empty())
            break;
        for (int32_t i : round) {
            const int r = resection(ctx, state, *listed(size_t(i)));
            if (r > 0)
                vexa_step_prog(ctx, nullptr);
            // The block adjustment has recomputed points and seen counts, so the rest of this
            // round's ranking is out of date and a new one is made.
            if (r == 2)
                break;
        }
    }
    // Photos that failed earlier get one more try, now that more points may be computed. Those
    // that fail again go back to 0, since photo_rms and netadjust take any scale other than 0 as
    // oriented.
    if (!vexa_prog_cancelled(ctx))
        for (size_t i = 0; i < state.photo_ids.size(); ++i) {
            pht_t *p = listed(i);
            if (p->scale != -1)
                continue;
            if (resection(ctx, state, *p) > 0)
                vexa_step_prog(ctx, nullptr);
            else
                p->scale = 0;
        }
    vexa_end_prog(ctx);
    if (!vexa_prog_cancelled(ctx)) {
        // The points are recomputed whether or not this adjustment succeeds.
        block_adjust(ctx, state, nullptr, 1);
        compute_points(ctx, true);
    }
    const int32_t oriented = state.oriented;
    store(ctx);
    return oriented;
}

int32_t netadjust(vexa_t *ctx)
{
    // A point needs three observations, but only two of them on photos with a scale other than 0;
    // block_adjust asks for three.
    auto take_point = [&](const wpt_t &p) {
        if (p.code < -2 || p.coord != 1 || p.nxpt < 3)
            return false;
        int on_oriented = 0;
        for (int k = 0; k < p.nxpt; ++k) {
            const pht_t *ph = vexa_get_pht(ctx, p.xpt[k].iphoto);
            on_oriented += ph && ph->scale != 0;
        }
        return on_oriented >= 2;
    };
    AdjustmentArrays a;
    int result = 0;
    // A false return means an accepted photo has no camera; result then stays 0 and the points are
    // not recomputed, but the export still runs.
    if (collect_adjustment(ctx, a, take_point, [](const pht_t &ph) { return ph.scale != 0; })) {
        result = run_adjustment(ctx, a, 1, nullptr);
        if (result)
            compute_points(ctx, false);
    }
    store(ctx);
    return result;
}

}  // namespace

}  // namespace varelto::targets

extern "C" {

int32_t vexa_target_orientation(vexa_t *ctx)
{
    if (!ctx)
        return 0;
    // The vectors used below can throw bad_alloc, which must not cross the C interface; it becomes
    // a failed run with result 0.
    try {
        return varelto::targets::orientation(ctx);
    } catch (const std::bad_alloc &) {
        varelto::targets::fail_run(ctx, "vexa_target_orientation", "out_of_memory", "Out of memory");
        return 0;
    }
}

int32_t vexa_target_netadjust(vexa_t *ctx)
{
    if (!ctx)
        return 0;
    try {
        return varelto::targets::netadjust(ctx);
    } catch (const std::bad_alloc &) {
        varelto::targets::fail_run(ctx, "vexa_target_netadjust", "out_of_memory", "Out of memory");
        return 0;
    }
}

}  // extern "C"
