// The final bundle adjustment: all oriented photos, their cameras and a
// selection of the tie points in one solver problem, tied to control points,
// positions and scale bars; every point recomputed afterwards. At most three
// guarded attempts: a retry with half the observations after the solver ran
// out of memory, and one refresh that favours photos whose support broke.

#include "network_adjustment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "core/store/save_generation.h"
#include "orientation/bundle/bundle_solvers.h"
#include "orientation/inloop/packed_block.h"
#include "orientation/journal/ba_journal.h"
#include "orientation/reconstruction/sfm_recon.h"
#include "orientation/selection/observation_selection.h"
#include "runtime/jobs/progress_phase.h"
#include "vexa/geometry.h"
#include "vexa/runtime.h"
#include "vexa/store.h"

namespace varelto::orientation {
namespace {

constexpr int kMaxAttempts = 3;

// What an attempt may change besides the tie points (those are in the
// journal): the photos' exteriors, the cameras' calibrated blocks, the
// external alignment and the summary.
struct Snapshot {
    std::vector<exori_t> exts;      // per photo position: ori
    std::vector<cam_param_t> cams;  // per camera position: calib
    exori_t align{};
    vexa_sbares_t results{};

    void take(const vexa_t *ctx)
    {
        for (int i = 0; i < ctx->npht; ++i) exts.push_back(ctx->pht[i].ori);
        for (int i = 0; i < ctx->ncam; ++i) cams.push_back(ctx->cam[i].calib);
        align = ctx->ext_align;
        results = ctx->sbares;
    }

    void put_back(vexa_t *ctx) const
    {
        for (int i = 0; i < ctx->npht && size_t(i) < exts.size(); ++i) ctx->pht[i].ori = exts[size_t(i)];
        for (int i = 0; i < ctx->ncam && size_t(i) < cams.size(); ++i) ctx->cam[i].calib = cams[size_t(i)];
        ctx->ext_align = align;
        ctx->sbares = results;
    }
};

bool oriented(const vexa_t *ctx, int photo_id)
{
    const int index = sfm_photo_index(const_cast<vexa_t *>(ctx), photo_id);
    return index >= 0 && ctx->pht[index].scale > 0;
}

bool any_calibration_flag(const vexa_sbacfg_t &c)
{
    return c.cx || c.cy || c.fx || c.fy || c.k1 || c.k2 || c.k3 || c.k4 || c.p1 || c.p2;
}

// Type-5 points that have an unused observation in an oriented photo are
// triangulated once more before the selection.
void retriangulate_new_observations(vexa_t *ctx)
{
    for (int j = 0; j < ctx->nwpt; ++j) {
        wpt_t *p = &ctx->wpt[j];
        if (p->type != 5 || !p->coord) continue;
        for (int k = 0; k < p->nxpt; ++k) {
            if (p->xpt[k].sfm_state == 0 && oriented(ctx, p->xpt[k].iphoto)) {
                sfm_triangulate_point(ctx, p, nullptr, 0);
                break;
            }
        }
    }
}

// Control points and scale-bar ends keep their adjusted coordinates.
std::vector<uint8_t> held_points(const vexa_t *ctx)
{
    std::vector<uint8_t> held(size_t(std::max(ctx->last_wpt, 0)), 0);
    auto mark = [&](int id) {
        if (id >= 1 && id <= ctx->last_wpt) held[size_t(id - 1)] = 1;
    };
    for (int i = 0; i < ctx->nctrl; ++i)
        if (ctx->ctrl[i].type != 3) mark(ctx->ctrl[i].wid);
    for (int i = 0; i < ctx->nscale; ++i) {
        mark(ctx->scale[i].left);
        mark(ctx->scale[i].right);
    }
    return held;
}

// The residuals of a held point's observations in oriented photos.
void refresh_residuals(vexa_t *ctx, wpt_t *p)
{
    for (int k = 0; k < p->nxpt; ++k) {
        xpt_t &o = p->xpt[k];
        const pht_t *ph = vexa_get_pht(ctx, o.iphoto);
        const cam_t *cam = ph && ph->scale > 0 ? vexa_get_cam(ctx, ph->icam) : nullptr;
        if (!cam) continue;
        xpt_t projected{};
        projection(&cam->calib, &ph->ori, p, &projected);
        o.u1 = o.u - projected.u;
        o.v1 = o.v - projected.v;
    }
}

// Recomputes every point after the solve; false on cancel.
bool recompute_points(vexa_t *ctx)
{
    const int n = ctx->nwpt;
    const int stride = n > 100 ? n / 100 : 1;
    ProgressPhase progress(ctx, n / stride, "Calculating point coord...");
    const std::vector<uint8_t> held = held_points(ctx);
    for (int j = 0; j < n; ++j) {
        if (vexa_prog_cancelled(ctx)) return false;
        wpt_t *p = &ctx->wpt[j];
        if (p->id >= 1 && p->id <= ctx->last_wpt && held[size_t(p->id - 1)])
            refresh_residuals(ctx, p);
        else if (p->type == 5)
            sfm_triangulate_point(ctx, p, nullptr, 1);
        else
            vexa_coord(ctx, p, 0);
        if ((j + 1) % stride == 0) progress.step();
    }
    return true;
}

// Each adjusted photo's rms over its visible points' residuals; 0 when none
// of them leaves one.
void photo_rms(vexa_t *ctx, const PackedBlock &pack)
{
    for (int index : pack.photo_position) {
        pht_t &ph = ctx->pht[index];
        double sum = 0;
        int m = 0;
        for (int k = 0; k < ph.nvis; ++k) {
            wpt_t *p = vexa_get_wpt(ctx, ph.vis[k]);
            if (!p || !p->coord) continue;
            const xpt_t *o = vexa_get_xpt(p, ph.id);
            if (!o || (p->type == 5 && o->sfm_state != 1)) continue;
            sum += o->u1 * o->u1 + o->v1 * o->v1;
            ++m;
        }
        ph.ori.rms = m > 0 ? std::sqrt(sum / m) : 0.0;
    }
}

// The rigid transform between the POS and the adjusted exteriors, when
// positions are used and at least three control points took part.
void external_alignment(vexa_t *ctx, int control_used)
{
    ctx->ext_align = exori_t{};
    if (!ctx->poscfg.usepos || control_used < 3) return;
    std::vector<exori_t> pos, adjusted;
    for (int i = 0; i < ctx->npht; ++i) {
        if (ctx->pht[i].scale <= 0) continue;
        pos.push_back(ctx->pht[i].pos);
        adjusted.push_back(ctx->pht[i].ori);
    }
    if (pos.size() >= 3) cal_transform_ext_noscale(int(pos.size()), pos.data(), adjusted.data(), &ctx->ext_align);
}

// Copies the photos' current exteriors into the packed table.
void repack_exteriors(const vexa_t *ctx, PackedBlock &pack)
{
    for (size_t e = 0; e < pack.exts.size(); ++e) pack.exts[e] = ctx->pht[pack.photo_position[e]].ori;
}

}  // namespace

int netadjust_attempt(vexa_t *ctx, uint64_t budget, const uint8_t *refresh_flags)
{
    if (!vexa_validate_camera_dimensions(ctx)) return 0;
    if (vexa_resolve_nadir_priors(ctx, 0, nullptr) > 0) vexa_export_pos(ctx);
    retriangulate_new_observations(ctx);

    ba_selection_t sel;
    if (!ba_select_observations(ctx, nullptr, &sel, budget, nullptr, refresh_flags)) return 0;

    // The problem, point by point in array order.
    PackedBlock pack(ctx);
    for (int j = 0; j < ctx->nwpt; ++j) {
        wpt_t *p = &ctx->wpt[j];
        if (p->code < -2 || !p->coord || p->id < 1 || p->id > ctx->last_wpt) continue;
        if (size_t(p->id - 1) >= sel.flags.size() || !sel.flags[size_t(p->id - 1)]) continue;
        for (int k = 0; k < p->nxpt; ++k) {
            xpt_t *o = &p->xpt[k];
            const int index = sfm_photo_index(ctx, o->iphoto);
            if (index < 0 || ctx->pht[index].scale <= 0 || !PackedBlock::adjustable(*p, *o)) continue;
            if (!pack.add_photo(index)) return 0;  // a photo without camera
            pack.add_observation(p, o);
        }
    }
    if (pack.pts.empty()) return 0;
    if (sel.bounded) ba_log_population(ctx, nullptr, &sel, "final_before");

    // Positions as priors, unless control points tie the block.
    int32_t npos = 0;
    if (ctx->poscfg.usepos && ctx->sbacfg.gpsh > 0) {
        pack.pack_positions();
        npos = pack.nphoto();
    }
    auto in_table = [&](int id) { return id >= 1 && id <= ctx->last_wpt && pack.point_index[size_t(id - 1)] >= 0; };
    std::vector<ctrl_t> ctrls;
    for (int i = 0; i < ctx->nctrl; ++i)
        if (ctx->ctrl[i].type != 3 && in_table(ctx->ctrl[i].wid)) ctrls.push_back(ctx->ctrl[i]);
    if (!ctrls.empty()) {
        vexa_align_ctrl(ctx);
        repack_exteriors(ctx, pack);
        npos = 0;
    }
    std::vector<scale_t> scales;
    if (ctx->nscale > 0) {
        vexa_rescale(ctx);
        // Photos enter the solver in the scale of the points.
        repack_exteriors(ctx, pack);
        for (int i = 0; i < ctx->nscale; ++i)
            if (in_table(ctx->scale[i].left) && in_table(ctx->scale[i].right)) scales.push_back(ctx->scale[i]);
    }

    // With positions, the photos first settle on them with the points held.
    if (npos >= 1 && !pack.adjust_on_positions(ctx->sbacfg, 1)) return 0;
    const BundleSolvers &solvers = bundle_solvers();
    const sba_ext_t *pos = npos > 0 ? pack.pos.data() : nullptr;
    const int32_t nctrl = int32_t(ctrls.size()), nscale = int32_t(scales.size());
    double rms = 0;
    const sba_cfg_t cfg = ctx->sbacfg;
    const int result =
        any_calibration_flag(cfg)
            ? solvers.adjust_calib(pack.ncam(), pack.cam_index.data(), pack.cams.data(), pack.nphoto(),
                                   pack.photo_index.data(), pack.exts.data(), pack.nobs(), pack.obs.data(),
                                   pack.npoint(), pack.point_index.data(), pack.pts.data(), nctrl, ctrls.data(), npos,
                                   pos, nscale, scales.data(), nullptr, &rms, &cfg, ctx, 1)
            : solvers.adjust(pack.ncam(), pack.cam_index.data(), pack.cams.data(), pack.nphoto(),
                             pack.photo_index.data(), pack.exts.data(), pack.nobs(), pack.obs.data(), pack.npoint(),
                             pack.point_index.data(), pack.pts.data(), nctrl, ctrls.data(), npos, pos, nscale,
                             scales.data(), nullptr, &rms, &cfg, ctx, 1);
    if (!result) return 0;

    ctx->sbares.nw = pack.npoint();
    ctx->sbares.nx = pack.nobs();
    ctx->sbares.np = pack.nphoto();
    ctx->sbares.npos = npos;
    ctx->sbares.nctrl = nctrl;
    ctx->sbares.rms = rms;
    pack.write_back_photos();
    pack.write_back_cameras();

    if (!recompute_points(ctx)) return 0;
    photo_rms(ctx, pack);
    external_alignment(ctx, nctrl);
    if (sel.bounded) ba_log_population(ctx, nullptr, &sel, "final_after");
    return result;
}

namespace {

int guarded_netadjust(vexa_t *ctx)
{
    std::vector<uint8_t> refresh(size_t(std::max(ctx->last_pht, 0)), 0);
    Snapshot snapshot;
    snapshot.take(ctx);
    ba_journal_t journal;
    JournalCloser closer(journal);
    if (!ba_journal_save(ctx, &journal)) return 0;
    uint64_t budget = ba_observation_budget();
    bool refreshed = false;

    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        int r = 0;
        bool accepted = false;
        try {
            r = netadjust_attempt(ctx, budget, refresh.data());
            accepted = r && !vexa_prog_cancelled(ctx) &&
                       ba_validate_support(ctx, &journal, snapshot.exts.data(), snapshot.cams.data(), refresh.data(),
                                           "final", nullptr);
        } catch (const std::bad_alloc &) {
            r = 0;  // rolled back below like any other failure
        }
        if (accepted) return r;

        if (!ba_journal_restore(ctx, &journal)) {
            std::fputs("SFM_BA_FAILURE reason=final_rollback_io_error\n", stderr);
            std::fflush(stderr);
            return 0;
        }
        snapshot.put_back(ctx);
        if (attempt == kMaxAttempts || vexa_prog_cancelled(ctx)) return 0;
        if (bundle_solvers().last_failure_kind() == 1) {
            budget /= 2;
            std::fprintf(stderr, "SFM_BA_RETRY stage=final attempt=%d budget=%zu\n", attempt + 1, size_t(budget));
            std::fflush(stderr);
            continue;
        }
        if (r == 0) return 0;
        const int flagged = int(std::count_if(refresh.begin(), refresh.end(), [](uint8_t f) { return f != 0; }));
        if (refreshed || flagged == 0) return 0;
        refreshed = true;
        std::fprintf(stderr, "SFM_BA_REFRESH stage=final attempt=%d budget=%zu cameras=%d\n", attempt + 1,
                     size_t(budget), flagged);
        std::fflush(stderr);
    }
    return 0;
}

}  // namespace
}  // namespace varelto::orientation

extern "C" VEXA_API int32_t vexa_netadjust(vexa_t *ctx)
{
    using namespace varelto::orientation;
    if (!ctx || vexa_prog_cancelled(ctx)) return 0;
    // Tie points, photos and the adjustment's results are one save.
    varelto::SaveScope save_scope(ctx);
    int r = 0;
    try {
        r = guarded_netadjust(ctx);
    } catch (const std::bad_alloc &) {
        r = 0;  // before anything was changed: the snapshot or the flags
    }
    if (!r) return 0;
    vexa_remove_outlier_wpt(ctx);
    if (!vexa_export_wpt(ctx) || !vexa_export_photo(ctx) || !vexa_export_sba(ctx)) return 0;
    return r;
}
