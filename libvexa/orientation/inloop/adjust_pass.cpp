// One adjustment pass of the growing reconstruction.
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "orientation/bundle/bundle_solvers.h"
#include "orientation/inloop/in_loop_adjustment.h"
#include "orientation/inloop/packed_block.h"
#include "orientation/log/ori_log.h"
#include "orientation/selection/observation_selection.h"
#include "vexa/runtime.h"

namespace varelto::orientation {

namespace {

// Counted in points that have a slot, so the cost of a cancellation check is spread over 4096
// triangulations.
constexpr int kCancelStride = 4096;
constexpr int kCalibrationPhotos = 10;  // more photos than this: focal lengths and k1 are adjusted
constexpr int kMinStructureCheck = 20;  // points before the pass for the survival test
// The share of packed points that must still have coordinates after re-triangulation. With 20
// points before the pass, 17 surviving are accepted and 16 are not.
constexpr double kMinSurvival = 0.85;

// Re-triangulates every point of the reconstruction; false on cancel.
bool retriangulate_all(vexa_t *ctx, sfm_recon_t *rec)
{
    int visited = 0;
    for (size_t id = 1; id <= rec->slot.size(); ++id) {
        const int slot = rec->slot[id - 1];
        if (slot < 0)
            continue;
        // The counter moves for existing points only. The first one therefore checks at once, and
        // ids without a slot do not use up the stride.
        if (visited++ % kCancelStride == 0 && vexa_prog_cancelled(ctx))
            return false;
        sfm_triangulate_point(ctx, &rec->pts[slot], rec, 0);
    }
    return true;
}

int run_pass(vexa_t *ctx, sfm_recon_t *rec, double *rms_out, int final_mode, uint64_t budget,
             const uint8_t *broken_photos)
{
    ba_selection_t sel;
    if (!ba_select_observations(ctx, rec, &sel, budget, nullptr, broken_photos))
        return 0;

    PackedBlock pack(ctx);
    int rejected = 0;
    for (size_t id = 1; id <= rec->slot.size(); ++id) {
        const int slot = rec->slot[id - 1];
        // Only points that already have coordinates are packed, which is what lets the packed
        // count serve as the "before" figure of the survival test below.
        if (slot < 0 || !sel.flags[id - 1] || !rec->pts[slot].coord)
            continue;
        wpt_t *p = &rec->pts[slot];
        for (int k = 0; k < p->nxpt; ++k) {
            xpt_t *o = &p->xpt[k];
            const int index = sfm_photo_index(ctx, o->iphoto);
            if (index < 0 || index >= rec->nphoto || ctx->pht[index].scale < 1)
                continue;
            if (!PackedBlock::adjustable(*p, *o)) {
                ++rejected;
                continue;
            }
            // The photo is packed before its observation, so the photo map has an entry for each
            // observation the solver sees. A photo with no adjustable observation never enters.
            if (!pack.add_photo(index))
                return 0;  // a photo without camera
            pack.add_observation(p, o);
        }
    }
    if (pack.pts.empty())
        return 0;

    ba_log_memory("inputs_packed");
    const bool diagnostics = ba_diagnostics_enabled();
    if (diagnostics)
        ba_log_population(ctx, rec, &sel, "before");
    const int before = int(pack.pts.size());
    const int nphoto = int(pack.exts.size());

    sba_cfg_t cfg = ctx->sbacfg;
    // The settings are edited in a local copy. Principal point, higher radial and tangential terms
    // stay off here whatever the context asks for.
    cfg.cx = cfg.cy = cfg.k2 = cfg.k3 = cfg.k4 = cfg.p1 = cfg.p2 = 0;
    // 10 photos give 0 and 11 give 1. The same threshold picks the solver entry below, so the
    // flags and the entry must change together.
    const int calibrate = nphoto > kCalibrationPhotos ? 1 : 0;
    cfg.fx = cfg.fy = cfg.k1 = calibrate;
    cfg.samefocal = 1;

    const BundleSolvers &solvers = bundle_solvers();
    int npos = 0;
    if (ctx->poscfg.usepos) {
        npos = nphoto;
        // Runs before the main adjustment and on the same packed orientations, which then start
        // from its result.
        if (!pack.adjust_on_positions(cfg, final_mode))
            return 0;
    }
    cfg.iter = 10;
    cfg.rmsstop = 1.0;
    double rms = 0.0;
    // Both entries take the same argument list, hence one generic call. Without POS, npos is 0 and
    // the position array is null.
    const auto entry = [&](auto solver) {
        return solver(pack.ncam(), pack.cam_index.data(), pack.cams.data(), nphoto, pack.photo_index.data(),
                      pack.exts.data(), pack.nobs(), pack.obs.data(), pack.npoint(), pack.point_index.data(),
                      pack.pts.data(), 0, nullptr, npos, npos ? pack.pos.data() : nullptr, 0, nullptr, nullptr, &rms,
                      &cfg, ctx, final_mode);
    };
    if (!(nphoto <= kCalibrationPhotos ? entry(solvers.adjust) : entry(solvers.adjust_calib)))
        return 0;

    ctx->ext_align = exori_t{};
    // Re-triangulation gets the context and the reconstruction, not the packed copies, so the
    // results must be written back first. From here on a return of 0 leaves changed photos and
    // cameras for the caller to restore.
    pack.write_back_photos();
    pack.write_back_cameras();
    const cam_param_t &first = pack.cams.front();
    ori_log("[ORI]   BA result: np=%d nw=%d nx=%d rejected=%d rms=%.6f fx=%.6f fy=%.6f k1=%.9g k2=%.9g\n", nphoto,
            before, pack.nobs(), rejected, rms, first.fx, first.fy, first.k1, first.k2);

    if (!retriangulate_all(ctx, rec))
        return 0;
    int after = 0;
    // The packed pointers lead to the reconstruction's own points, so this reads the state left by
    // the re-triangulation.
    for (const wpt_t *p : pack.pts)
        after += p->coord ? 1 : 0;
    // Small blocks skip the test, since a few lost points would already fail it. With 100 points
    // before, 85 pass and 84 do not.
    if (before >= kMinStructureCheck && after < kMinSurvival * before) {
        ori_log("[ORI]   BA rollback: coordinated points %d -> %d (%.1f%% survival)\n", before, after,
                100.0 * after / before);
        return 0;
    }
    // The result record is filled only once the structure check has passed.
    ctx->sbares.nw = before;
    ctx->sbares.nx = pack.nobs();
    ctx->sbares.np = nphoto;
    ctx->sbares.npos = npos;
    ctx->sbares.nctrl = 0;
    ctx->sbares.rms = rms;
    if (rms_out)
        *rms_out = rms;
    ori_log("[ORI]   BA structure: coordinated points %d -> %d\n", before, after);
    if (diagnostics)
        ba_log_population(ctx, rec, &sel, "after");
    return 1;
}

}  // namespace

int strip_adjust_pass(vexa_t *ctx, sfm_recon_t *rec, double *rms, int final_mode, uint64_t budget,
                      const uint8_t *broken_photos)
{
    if (!ctx || !rec)
        return 0;
    ba_log_memory("selection_start");
    int result = 0;
    try {
        result = run_pass(ctx, rec, rms, final_mode, budget, broken_photos);
    } catch (const std::bad_alloc &) {
        result = 0;
    }
    ba_log_memory("points_refined");
    return result;
}

}  // namespace varelto::orientation
