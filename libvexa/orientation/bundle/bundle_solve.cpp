// The four entries of the solver-based bundle adjustment and their common
// solving step: solver options, progress and cancellation, diagnostics, the
// optional report, write-back, and the per-thread failure code.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <ceres/ceres.h>

#include "runtime/jobs/progress_phase.h"
#include "bundle_problem.h"
#include "progress_callback.h"
#include "vexa/orientation.h"

namespace varelto::ceres_sba {

namespace {

// Each adjustment entry packs its arguments into a BundleInputs and calls run_entry, which turns
// away empty work, builds the problem over a local parameter store, holds points or poses where
// the variant asks for it, and runs ceres_sba_solve. The solver changes only the store; the
// caller's arrays are written after a usable result that was not cancelled. An entry returns 1
// when it wrote back and 0 otherwise. The failure code kept here separates an exception from the
// other causes of 0, and the next entry call on the same thread resets it.
thread_local int t_failure = 0;
thread_local void (*t_test_hook)() = nullptr;
// Atomic because one thread may set the cap while another starts a solve; a solve reads it once,
// when it fills its options.
std::atomic<int> g_thread_cap{1};

// Appends, so the reports of successive solves collect in one file. A file that cannot be opened
// is passed over and does not affect the result of the adjustment.
void append_report(const char *report_path, const char *stage, int32_t nphoto, int32_t nobs, int32_t npoint,
                   const std::string &full_report)
{
    FILE *f = fopen_utf8(report_path, "a");
    if (!f)
        return;
    std::fprintf(f, "%s\nVarelto\n", stage);
    std::fprintf(f, "Photo number:%d\nImage point number:%d\n3D point number:%d\n", nphoto, nobs, npoint);
    std::fputs(full_report.c_str(), f);
    std::fputs("\n", f);
    std::fclose(f);
}

}  // namespace

// A negative value falls back to one thread, while 0 is kept and means no cap.
void set_solver_thread_cap(int threads) { g_thread_cap = threads < 0 ? 1 : threads; }

int solver_thread_count()
{
#if defined(__SANITIZE_THREAD__)
    // The solver's thread pool is not instrumented for the data-race checker.
    return 1;
#else
    // hardware_concurrency may return 0 when the count is unknown, so it is raised to 1. With 16
    // hardware threads, a cap of 1 gives 1, a cap of 32 gives 16 and a cap of 0 gives 16.
    int n = int(std::thread::hardware_concurrency());
    n = std::max(n, 1);
    const int cap = g_thread_cap.load();
    return cap > 0 ? std::min(n, cap) : n;
#endif
}

// The hook stays installed on this thread until it is replaced or cleared with nullptr. run_entry
// calls it inside its try block, so a hook that throws std::bad_alloc produces failure code 1.
void set_entry_test_hook(void (*hook)()) { t_test_hook = hook; }

LinearSolver ceres_sba_linear_solver(int32_t nphoto, int32_t accepted)
{
    // The direct solver factorises the reduced camera system, which grows with the number of
    // photos, so photos weigh more than observations here. 5000 photos are always iterative, 3000
    // only from a million accepted observations, and 2999 stay direct however many observations
    // there are.
    if (nphoto >= 5000 || (accepted >= 1000000 && nphoto >= 3000))
        return LinearSolver::IterativeSchurJacobi;
    return LinearSolver::SparseSchur;
}

int ceres_sba_iteration_limit(const sba_cfg_t *cfg, bool self_calibrating)
{
    // An iter of 10 stays 10 in a plain solve and becomes 20 in a self-calibrating one; an iter of
    // 0 gives 50 in both.
    int limit = (!cfg || cfg->iter < 1) ? 50 : cfg->iter;
    if (self_calibrating && limit < 20)
        limit = 20;
    return limit;
}

// The parameter blocks of problem must be the arrays of store. Although store is const here, the
// solver writes through the addresses registered in problem, so after the solve store holds the
// solution. poses and points need at least nphoto and npoint elements.
bool ceres_sba_solve(ceres::Problem &problem, const BundleParameters &store, int32_t nphoto, sba_ext_t *exts,
                     int32_t npoint, wpt_t *const *pts, int32_t nobs, const char *stage, const char *report_path,
                     double *rms_out, const sba_cfg_t *cfg, vexa_t *ctx, int progress, int32_t ncam,
                     sba_cam_t *cams)
{
    // A self-calibrating solve is recognised by its stage text, so rewording that text in
    // entry_info would also remove the minimum of 20 iterations.
    const int limit = ceres_sba_iteration_limit(cfg, std::strstr(stage, "Self-calibrating") != nullptr);
    // This early return leaves rms_out untouched, unlike a cancellation noticed after the solve.
    if (ctx && vexa_prog_cancelled(ctx))
        return false;
    varelto::ProgressPhase phase(progress ? ctx : nullptr, limit, stage);

    const int threads = solver_thread_count();
    const bool iterative = ceres_sba_linear_solver(nphoto, store.accepted) == LinearSolver::IterativeSchurJacobi;
    ceres::Solver::Options options;
    if (iterative) {
        options.linear_solver_type = ceres::ITERATIVE_SCHUR;
        options.preconditioner_type = ceres::SCHUR_JACOBI;
    } else {
        options.linear_solver_type = ceres::SPARSE_SCHUR;
    }
    options.max_num_iterations = limit;
    options.num_threads = threads;
    options.minimizer_progress_to_stdout = false;
    // The options hold only a pointer to the callback and do not own it, so it has to live until
    // Solve returns.
    ProgressCallback callback(ctx, progress != 0, limit);
    options.callbacks.push_back(&callback);
    // Makes the solver bring the parameter blocks up to date before it calls the callbacks. The
    // store may therefore hold intermediate values during the solve, but the caller's arrays do
    // not.
    options.update_state_every_iteration = true;

    const char *switch_value = std::getenv("VARELTO_BA_DIAGNOSTICS");
    const bool diagnostics = switch_value && std::strcmp(switch_value, "1") == 0;
    if (diagnostics) {
        std::fprintf(stderr,
                     "SFM_BA_START stage=%s solver=%s cameras=%d points=%d accepted=%d max_iterations=%d "
                     "threads=%d\n",
                     stage, iterative ? "ITERATIVE_SCHUR" : "SPARSE_SCHUR", nphoto, npoint, store.accepted, limit,
                     threads);
        std::fflush(stderr);
    }

    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);

    // Failures are printed even with diagnostics off. USER_FAILURE is how the solver reports that
    // a callback aborted it.
    if (diagnostics || summary.termination_type == ceres::FAILURE ||
        summary.termination_type == ceres::USER_FAILURE) {
        std::fprintf(stderr,
                     "%s solver=%s threads=%d observations=%d accepted=%d rejected_depth=%d rejected_nonfinite=%d "
                     "termination=%s iterations=%d successful_steps=%d unsuccessful_steps=%d total_s=%.6f "
                     "preprocessing_s=%.6f linear_s=%.6f\n",
                     stage, iterative ? "ITERATIVE_SCHUR/SCHUR_JACOBI" : "SPARSE_SCHUR", threads,
                     store.observations, store.accepted, store.rejected_depth, store.rejected_nonfinite,
                     ceres::TerminationTypeToString(summary.termination_type), int(summary.iterations.size()),
                     summary.num_successful_steps, summary.num_unsuccessful_steps, summary.total_time_in_seconds,
                     summary.preprocessor_time_in_seconds, summary.linear_solver_time_in_seconds);
        std::fflush(stderr);
    }

    // Comes before the result is judged, so failed and cancelled solves are reported too.
    if (report_path)
        append_report(report_path, stage, nphoto, nobs, npoint, summary.FullReport());

    bool result = false;
    // Cancellation wins over a usable solution, and nothing is written back. Otherwise reaching
    // the iteration limit still counts as usable, so an adjustment that has not converged is
    // written back.
    if (ctx && vexa_prog_cancelled(ctx)) {
        result = false;
    } else if (summary.IsSolutionUsable()) {
        for (int32_t i = 0; i < nphoto; ++i) {
            // Positions come back as their moves, so that a held block keeps
            // its values to the last bit.
            const auto &b = store.poses[i];
            const auto &o = store.origin;
            exts[i].phi = b[0], exts[i].omega = b[1], exts[i].kapa = b[2];
            // The bracket is the coordinate as it entered the block, so the difference is the move
            // alone. With xs = 500010, origin 500000 and a solved value of 10.25, the move is
            // 10.25 - 10 = 0.25 and xs becomes 500010.25. Adding the origin back to the block
            // instead could change an unmoved value by rounding.
            exts[i].xs += b[3] - (exts[i].xs - o[0]);
            exts[i].ys += b[4] - (exts[i].ys - o[1]);
            exts[i].zs += b[5] - (exts[i].zs - o[2]);
        }
        for (int32_t i = 0; i < npoint; ++i) {
            if (!pts[i])
                continue;
            const auto &b = store.points[i];
            const auto &o = store.origin;
            pts[i]->x += b[0] - (pts[i]->x - o[0]);
            pts[i]->y += b[1] - (pts[i]->y - o[1]);
            pts[i]->z += b[2] - (pts[i]->z - o[2]);
        }
        if (cams) {
            // The intrinsics exist only for a self-calibration, so their size limits the loop as
            // well as ncam.
            for (int32_t i = 0; i < ncam && size_t(i) < store.intrinsics.size(); ++i) {
                const auto &q = store.intrinsics[i];
                sba_cam_t &c = cams[i];
                // The order of entries must match the block layout the calibration builder fills.
                // The other fields of the camera record, such as type and image size, keep their
                // values.
                c.cx = q[0], c.cy = q[1], c.fx = q[2], c.fy = q[3];
                c.k1 = q[4], c.k2 = q[5], c.k3 = q[6], c.k4 = q[7], c.p1 = q[8], c.p2 = q[9];
            }
        }
        result = true;
    }
    if (rms_out) {
        // The cost is half the sum of the squared residuals after any loss function, so it is
        // doubled first: a cost of 50 over 100 residuals gives 1. The priors count as well as the
        // observations, so this is not a pure reprojection error. The solver leaves the cost
        // negative when it never evaluated it, and the result is then 0.
        const bool has_cost = summary.num_residuals > 0 && summary.final_cost >= 0.0;
        *rms_out = has_cost ? std::sqrt(2.0 * summary.final_cost / summary.num_residuals) : 0.0;
    }
    return result;
}

namespace {

// Only Calib uses the other builder. FixPoint and Fixed start from the same problem as Plain and
// then hold blocks constant.
enum class Variant { Plain, Calib, FixPoint, Fixed };

struct EntryInfo {
    // Goes to the progress phase, the report and the diagnostics; name appears only in the failure
    // lines.
    const char *stage;
    const char *name;
};

EntryInfo entry_info(Variant v)
{
    switch (v) {
    case Variant::Plain:
        return {"Bundle adjustment...", "ceres_sparse_bundle_adjustment"};
    case Variant::Calib:
        return {"Self-calibrating...", "ceres_sparse_bundle_adjustment_calib"};
    case Variant::FixPoint:
        return {"Bundle adjustment, fixed points...", "ceres_sparse_bundle_adjustment_fix_point"};
    case Variant::Fixed:
        break;
    }
    return {"Bundle adjustment, fixed cameras...", "ceres_sparse_bundle_adjustment_fixed"};
}

// The nominal cameras of a self-calibration: the calibrated records, replaced
// by the nominal half of the context's camera of each photo that maps to them.
std::vector<sba_cam_t> nominal_cameras(const BundleInputs &in, vexa_t *ctx)
{
    // Starting from a copy of the calibrated records gives a camera that no photo resolves its own
    // starting values as the nominal ones.
    std::vector<sba_cam_t> nominal(in.cams, in.cams + in.ncam);
    if (!ctx || !ctx->pht || !in.cam_index)
        return nominal;
    for (int32_t i = 0; i < ctx->npht; ++i) {
        const pht_t &p = ctx->pht[i];
        // Photo ids start at 1 and index the table less one, so id 7 reads cam_index[6]. An id
        // outside 1 to last_pht would read beyond the range in use.
        if (p.id < 1 || p.id > ctx->last_pht)
            continue;
        const int c = in.cam_index[p.id - 1];
        if (c < 0 || c >= in.ncam)
            continue;
        // When several photos share a camera index, the last one found decides. A photo without a
        // camera record leaves the entry as it is.
        if (const cam_t *cam = vexa_get_cam(ctx, p.icam))
            nominal[c] = cam->nominal;
    }
    return nominal;
}

int run_entry(Variant variant, const BundleInputs &in, sba_ext_t *exts, sba_cam_t *calib_cams,
              const uint8_t *fixed, const char *report_path, double *rms_out, vexa_t *ctx, int progress)
{
    // Cleared before the checks below, so that a call refused for its input does not show the
    // failure of an earlier one.
    t_failure = 0;
    if ((ctx && vexa_prog_cancelled(ctx)) || in.nphoto < 1 || in.npoint < 1 || in.nobs < 1)
        return 0;
    // Arrays the counts promise but that are missing: nothing to adjust.
    if (!exts || !in.pts || !in.obs || (in.ncam > 0 && !in.cams))
        return 0;
    // The branch for this variant reads cfg without a further check and needs at least one camera
    // to calibrate.
    if (variant == Variant::Calib && (in.ncam < 1 || !in.cfg))
        return 0;
    const EntryInfo info = entry_info(variant);
    try {
        // problem keeps raw addresses into store, so store is declared first and is destroyed
        // last.
        BundleParameters store;
        ceres::Problem problem;
        if (variant == Variant::Calib) {
            const std::vector<sba_cam_t> nominal = nominal_cameras(in, ctx);
            // The focal lengths are tied only when both are being refined. With samefocal set but
            // fy held, fx moves alone.
            const bool samefocal = in.cfg->samefocal != 0 && in.cfg->fx != 0 && in.cfg->fy != 0;
            ceres_sba_build_calib_problem(in, nominal.data(), samefocal, 3.0, problem, store);
        } else {
            ceres_sba_build_problem(in, 3.0, problem, store);
        }
        if (variant == Variant::FixPoint) {
            // A point whose observations were all refused may have no block, and the solver ends
            // the process when asked to hold a block it does not know; the catch clauses could not
            // stop that.
            for (int32_t i = 0; i < in.npoint; ++i)
                if (problem.HasParameterBlock(store.points[i].data()))
                    problem.SetParameterBlockConstant(store.points[i].data());
        } else if (variant == Variant::Fixed && fixed) {
            // fixed is indexed like exts, and a nonzero byte holds that photo's pose. When fixed
            // is null this loop is skipped and every pose stays free.
            for (int32_t i = 0; i < in.nphoto; ++i)
                if (fixed[i] && problem.HasParameterBlock(store.poses[i].data()))
                    problem.SetParameterBlockConstant(store.poses[i].data());
        }
        // Runs before anything is written back, so a hook that throws leaves the caller's arrays
        // as they were.
        if (t_test_hook)
            t_test_hook();
        return ceres_sba_solve(problem, store, in.nphoto, exts, in.npoint, in.pts, in.nobs, info.stage, report_path, rms_out, in.cfg, ctx, progress,
                               in.ncam, calib_cams)
                   ? 1
                   : 0;
    } catch (const std::bad_alloc &) {
        // Exceptions end here because the callers are extern "C" functions. The caller sees 0 and
        // learns the cause from the failure code.
        t_failure = 1;
        std::fprintf(stderr, "SFM_BA_FAILURE reason=out_of_memory entry=%s\n", info.name);
    } catch (...) {
        t_failure = 2;
        std::fprintf(stderr, "SFM_BA_FAILURE reason=exception entry=%s\n", info.name);
    }
    std::fflush(stderr);
    return 0;
}

// Copies pointers and counts only, so the caller's arrays must stay valid for the whole entry
// call.
BundleInputs inputs(int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams, int32_t nphoto,
                    const int32_t *photo_index, const sba_ext_t *exts, int32_t nobs, xpt_t *const *obs,
                    int32_t npoint, const int32_t *point_index, wpt_t *const *pts, int32_t nctrl, const ctrl_t *ctrls,
                    int32_t npos, const sba_ext_t *pos, int32_t nscale, const scale_t *scales, const sba_cfg_t *cfg)
{
    BundleInputs in;
    in.ncam = ncam, in.cam_index = cam_index, in.cams = cams;
    in.nphoto = nphoto, in.photo_index = photo_index, in.exts = exts;
    in.nobs = nobs, in.obs = obs;
    in.npoint = npoint, in.point_index = point_index, in.pts = pts;
    in.nctrl = nctrl, in.ctrls = ctrls;
    in.npos = npos, in.pos = pos;
    in.nscale = nscale, in.scales = scales;
    in.cfg = cfg;
    return in;
}

}  // namespace

}  // namespace varelto::ceres_sba

using namespace varelto::ceres_sba;

extern "C" {

// Passes no writable cameras on, so the intrinsics serve as input only.
int ceres_sparse_bundle_adjustment(int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams, int32_t nphoto,
                                   const int32_t *photo_index, sba_ext_t *exts, int32_t nobs, xpt_t *const *obs,
                                   int32_t npoint, const int32_t *point_index, wpt_t *const *pts, int32_t nctrl,
                                   const ctrl_t *ctrls, int32_t npos, const sba_ext_t *pos, int32_t nscale,
                                   const scale_t *scales, const char *report_path, double *rms_out,
                                   const sba_cfg_t *cfg, vexa_t *ctx, int progress)
{
    return run_entry(Variant::Plain,
                     inputs(ncam, cam_index, cams, nphoto, photo_index, exts, nobs, obs, npoint, point_index, pts,
                            nctrl, ctrls, npos, pos, nscale, scales, cfg),
                     exts, nullptr, nullptr, report_path, rms_out, ctx, progress);
}

int ceres_sparse_bundle_adjustment_calib(int32_t ncam, const int32_t *cam_index, sba_cam_t *cams, int32_t nphoto,
                                         const int32_t *photo_index, sba_ext_t *exts, int32_t nobs,
                                         xpt_t *const *obs, int32_t npoint, const int32_t *point_index,
                                         wpt_t *const *pts, int32_t nctrl, const ctrl_t *ctrls, int32_t npos,
                                         const sba_ext_t *pos, int32_t nscale, const scale_t *scales,
                                         const char *report_path, double *rms_out, const sba_cfg_t *cfg, vexa_t *ctx,
                                         int progress)
{
    // cams goes in twice, as the starting values and nominal fallback in the inputs and as the
    // array the solved calibration is written to.
    return run_entry(Variant::Calib,
                     inputs(ncam, cam_index, cams, nphoto, photo_index, exts, nobs, obs, npoint, point_index, pts,
                            nctrl, ctrls, npos, pos, nscale, scales, cfg),
                     exts, cams, nullptr, report_path, rms_out, ctx, progress);
}

int ceres_sparse_bundle_adjustment_fix_point(int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams,
                                             int32_t nphoto, const int32_t *photo_index, sba_ext_t *exts,
                                             int32_t nobs, xpt_t *const *obs, int32_t npoint,
                                             const int32_t *point_index, wpt_t *const *pts, int32_t nctrl,
                                             const ctrl_t *ctrls, int32_t npos, const sba_ext_t *pos, int32_t nscale,
                                             const scale_t *scales, const char *report_path, double *rms_out,
                                             const sba_cfg_t *cfg, vexa_t *ctx, int progress)
{
    return run_entry(Variant::FixPoint,
                     inputs(ncam, cam_index, cams, nphoto, photo_index, exts, nobs, obs, npoint, point_index, pts,
                            nctrl, ctrls, npos, pos, nscale, scales, cfg),
                     exts, nullptr, nullptr, report_path, rms_out, ctx, progress);
}

int ceres_sparse_bundle_adjustment_fixed(int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams,
                                         int32_t nphoto, const int32_t *photo_index, sba_ext_t *exts,
                                         const uint8_t *fixed, int32_t nobs, xpt_t *const *obs, int32_t npoint,
                                         const int32_t *point_index, wpt_t *const *pts, const char *report_path,
                                         double *rms_out, const sba_cfg_t *cfg, vexa_t *ctx, int progress)
{
    // This entry takes no control points, position priors or scale bars and passes them as absent,
    // so only the held poses can tie the result to its frame.
    return run_entry(Variant::Fixed,
                     inputs(ncam, cam_index, cams, nphoto, photo_index, exts, nobs, obs, npoint, point_index, pts, 0,
                            nullptr, 0, nullptr, 0, nullptr, cfg),
                     exts, nullptr, fixed, report_path, rms_out, ctx, progress);
}

// Reading does not clear the code. It must be read on the thread that made the entry call, before
// that thread's next one.
int ceres_sparse_bundle_adjustment_last_failure(void) { return t_failure; }

}  // extern "C"
