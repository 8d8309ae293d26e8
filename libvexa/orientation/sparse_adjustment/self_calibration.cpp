// The self-calibrating own adjustment: the damped iteration of the plain one
// with the free camera terms as further unknowns, the camera model inside the
// residual, point precision and the calibration's report lines.
#include <cmath>
#include <cstring>
#include <limits>

#include "geometry/camera_frames.h"
#include "orientation/sparse_adjustment/adjustment_report.h"
#include "orientation/sparse_adjustment/calib_normals.h"
#include "orientation/sparse_adjustment/progress_phase.h"
#include "vexa/orientation.h"

namespace varelto::sba::detail {

namespace {

// Mean distance from an observation's point to its photo's centre.
double mean_object_distance(const Inputs &in, const ObsTable &t)
{
    double sum = 0.0;
    for (int32_t j = 0; j < t.count; ++j) {
        const wpt_t &p = *in.pts[t.point[j]];
        const sba_ext_t &e = in.exts[t.photo[j]];
        sum += std::sqrt((p.x - e.xs) * (p.x - e.xs) + (p.y - e.ys) * (p.y - e.ys) + (p.z - e.zs) * (p.z - e.zs));
    }
    // Without observations the mean is 0 instead of a division by zero.
    return t.count > 0 ? sum / t.count : 0.0;
}

// Returns 1 only for a finite result that was not cancelled. Steps are applied as the iterations
// go, so a cancelled run can return 0 with photos, points and caller_cams already changed.
int run_calib(const Inputs &in, sba_cam_t *caller_cams, const char *report_path, double *rms_out,
              const sba_cfg_t *cfg, vexa_t *ctx, int progress)
{
    if (ctx && vexa_prog_cancelled(ctx))
        return 0;
    // Control points or position priors alone are enough to run; image observations are not
    // required.
    if (!cfg || !inputs_usable(in) || in.ncam < 1 || (in.nobs < 1 && in.nctrl < 1 && in.npos < 1))
        return 0;
    AdjustmentReport report(report_path);
    report.title("Sparse bundle adjustment self calib");
    report.counts(in.nphoto, in.nobs, in.npoint);
    report.control_count(in.nctrl);
    const int cap = iteration_cap(*cfg);
    auto phase = adjustment_progress(ctx, progress, cap);

    WorkArena arena;
    // Working cameras: focal lengths resolved, a tied focal term following
    // its partner from the start.
    const FreeTerms free = free_terms(*cfg);
    sba_cam_t *cams = arena.take<sba_cam_t>(size_t(in.ncam));
    if (!cams) {
        report.closing();
        return 0;
    }
    for (int32_t c = 0; c < in.ncam; ++c) {
        // The work is done on copies, so the caller's cameras stay as given until a step is
        // applied. The ties are set before the first evaluation, so that the start objective
        // belongs to the same model as the trials.
        cams[c] = in.cams[c];
        const geometry::Focal f = geometry::focal_of(cams[c]);
        cams[c].fx = f.fx, cams[c].fy = f.fy;
        if (free.tie_fy)
            cams[c].fy = cams[c].fx;
        if (free.tie_fx)
            cams[c].fx = cams[c].fy;
    }
    Inputs work_in = in;
    // Only the camera pointer differs from in. The cameras are later updated in place, so work_in
    // follows them without being rebuilt.
    work_in.cams = cams;

    ObsTable table;
    CalibObs co;
    Normals n;
    CalibNormals cn;
    StepWork work;
    CalibStepWork cwork;
    EvalWork eval_work;
    const size_t nc = size_t(in.ncam) * size_t(free.m);
    double *pose = arena.take<double>(12 * size_t(in.nphoto));
    double *dc = arena.take<double>(nc);
    double *da = arena.take<double>(6 * size_t(in.nphoto));
    double *db = arena.take<double>(3 * size_t(in.npoint));
    // The order of this chain matters: the observation table feeds the later builders, and cwork
    // takes its sizes from cn. Photo slots are the photos themselves here, so a step's block i
    // belongs to photo i.
    if (!pose || !dc || !da || !db || !build_obs_table(arena, work_in, table) || !co.build(arena, work_in, table) ||
        !n.init(arena, table, in.nphoto, in.npoint, true) || !n.init_bars(arena, work_in) ||
        !cn.init(arena, work_in, table, free) || !work.init(arena, in.nphoto, in.npoint) ||
        !cwork.init(arena, cn) || !eval_work.init(arena, work_in, table)) {
        report.closing();
        return 0;
    }

    Weights w = prior_weights(work_in, *cfg);
    // The weight is the inverse square of the control sigma: 0.02 gives 2500. Without control or
    // with no positive sigma it stays 1.
    w.wc = (in.nctrl > 0 && cfg->ctrl > 0) ? 1.0 / (cfg->ctrl * cfg->ctrl) : 1.0;
    if (in.nctrl > 0 || in.npos > 0)
        report.calib_weights(mean_object_distance(work_in, table), w.wa, w.wh, w.wv, w.wc);
    const double ctrl_factor = control_observation_factor(in.nobs, in.nctrl, true);
    EvaluateOptions eo;
    eo.balance = balancing_factors(work_in);
    eo.ctrl_factor = ctrl_factor;

    const double nan = std::numeric_limits<double>::quiet_NaN();
    double final_rms = nan, image_rms = nan, mu = 0.0, pvv0 = 0.0;
    bool cancelled = false;
    // Each pass builds the normal equations at the current state, tries damped steps until one is
    // taken or the trials end, and then updates the unknowns.
    for (int iter = 0;;) {
        n.zero();
        cn.zero();
        build_pose_table(work_in, nullptr, nullptr, pose);
        if (iter == 0 && in.nctrl > 0)
            shift_priors(in.npos, in.pos, in.exts, in.nphoto);
        if (!accumulate_calib(work_in, table, co, cams, pose, ctrl_factor, n, cn, iter == 0)) {
            // A failure in a later iteration would otherwise leave the last finite value here, and
            // the run would count as successful.
            final_rms = nan;
            break;
        }
        const Balance b = balancing_factors(work_in);
        report.iteration(iter, b.pose, b.ctrl, b.scale, in.nobs, in.npos, in.nctrl, in.nscale);
        // The balance factors enter squared, as weights do: a factor of 0.5 scales the normal
        // equations by 0.25.
        accumulate_pos_priors(work_in, w, b.pose * b.pose, n);
        accumulate_control(work_in, w, b.ctrl * b.ctrl, n);
        accumulate_scale_bars(work_in, w, b.scale * b.scale, n);
        if (iter == 0) {
            // The starting damping is a thousandth of the largest diagonal element, camera blocks
            // included, so it follows the scale of the problem: a largest element of 50000 gives
            // mu = 50.
            mu = largest_diagonal(n);
            for (int32_t c = 0; c < in.ncam; ++c)
                for (int k = 0; k < free.m; ++k)
                    mu = std::fmax(mu, cn.Ucc[size_t(c) * size_t(free.m * free.m) + size_t(k * (free.m + 1))]);
            mu *= 0.001;
            // Null steps evaluate the unchanged state, which gives the objective that the first
            // trial has to beat.
            const Evaluation start =
                evaluate_calib(work_in, table, co, cams, free, w, eo, nullptr, nullptr, nullptr, eval_work);
            pvv0 = start.objective;
            // Leaving here keeps final_rms at NaN, so the run returns 0. Written as !(mu > 0.0),
            // the test also catches a NaN mu.
            if (!(mu > 0.0) || !std::isfinite(mu) || !std::isfinite(start.total))
                break;
            final_rms = start.total;
            image_rms = start.image;
        }

        Evaluation ev;
        bool stop = false, error = false;
        // Kept because gain_test's success replaces pvv0, while the settled check below compares
        // the objective before and after the iteration.
        const double before = pvv0;
        // The normal equations stay fixed during the trials; only mu changes, raised tenfold by
        // each rejection, which makes the next step shorter.
        for (int trial = 0;; ++trial) {
            damped_step_calib(work_in, n, cn, mu, work, cwork, dc, da, db);
            ev = evaluate_calib(work_in, table, co, cams, free, w, eo, dc, da, db, eval_work);
            // A singular block shows up here, since its NaN has passed through the step into the
            // evaluation. final_rms keeps the value of the last applied state, or of the start in
            // the first iteration.
            if (!std::isfinite(ev.total)) {
                report.error();
                error = true;
                break;
            }
            report.calib_trial(ev.total, ev.image, ev.control, ev.attitude, ev.horizontal, ev.vertical, pvv0,
                               ev.objective, mu);
            // model_gain covers photos and points; the camera terms are added here by the same
            // formula, so that L speaks for the whole step.
            double L = model_gain(n, mu, da, db);
            for (size_t k = 0; k < nc; ++k)
                L += dc[k] * (mu * dc[k] + cn.ec[k]);
            bool gave_up = false;
            if (gain_test(pvv0, ev, L, trial, mu, gave_up)) {
                pvv0 = ev.objective;
                break;
            }
            // A cancel inside the damping ends it as a give-up does.
            if (gave_up || (ctx && vexa_prog_cancelled(ctx))) {
                stop = true;
                break;
            }
        }
        if (error)
            break;  // the trial is not applied; the last applied state stands
        // Update: cameras (tied focal term included), photos, points.
        for (int32_t c = 0; c < in.ncam; ++c) {
            cams[c] = stepped_camera(cams[c], free, free.m > 0 ? dc + size_t(c) * size_t(free.m) : nullptr);
            // The caller's camera receives the working camera's terms, not a copy of the whole
            // structure.
            if (caller_cams) {
                double v[kTermCount];
                camera_terms(cams[c], v);
                set_camera_terms(v, caller_cams[c]);
            }
        }
        apply_step(work_in, nullptr, da, db);
        final_rms = ev.total;
        image_rms = ev.image;
        // Two ways to finish: image and control residuals are both tiny and the objective has
        // settled, or the image residual has reached the requested rmsstop with the positions
        // satisfied as well.
        if (std::fabs(ev.image) < stop_rms() && ev.control < stop_rms() && settled(before, pvv0))
            stop = true;
        else if (cfg->rmsstop > 0 && ev.image <= cfg->rmsstop && positions_satisfied(in, *cfg, ev))
            stop = true;
        // Counted before the cap test, so a cap of 1 allows exactly one iteration.
        ++iter;
        if (iteration_cancelled(ctx, progress, phase)) {
            cancelled = true;
            break;
        }
        if (stop || iter >= cap)
            break;
    }

    const bool finite = std::isfinite(final_rms);
    if (finite) {
        for (int32_t p = 0; p < in.npoint; ++p) {
            wpt_t *pt = in.pts[p];
            if (!pt)
                continue;
            double Q[9];
            // Q comes from the last trial's inverse, damping included. Elements 0, 4 and 8 are the
            // variance factors of x, y and z: Q[0] = 0.04 with final_rms = 0.5 gives mx = 0.2 *
            // 0.5 = 0.1.
            point_inverse_block(n, work, p, Q);
            pt->mx = std::sqrt(std::fabs(Q[0])) * final_rms;
            pt->my = std::sqrt(std::fabs(Q[4])) * final_rms;
            pt->mz = std::sqrt(std::fabs(Q[8])) * final_rms;
            // The root mean square of the three components, not the length of the vector: 1, 2 and
            // 2 give sqrt(9 / 3), about 1.73.
            pt->m = std::sqrt((pt->mx * pt->mx + pt->my * pt->my + pt->mz * pt->mz) / 3.0);
        }
        // The caller gets the image residual, while the point precision and the report's total use
        // the overall one.
        if (rms_out)
            *rms_out = image_rms;
        report.total(final_rms);
        report.rule();
        report.control_point_rows(in.npoint, in.pts);
        report.rule();
        report.photo_rows(in.nphoto, in.exts);
        report.camera_rows(in.ncam, cams);
    }
    report.closing();
    // Asked once more, because a cancel may arrive after the last iteration while the results are
    // being written.
    if (ctx && vexa_prog_cancelled(ctx))
        cancelled = true;
    return finite && !cancelled ? 1 : 0;
}

}  // namespace

}  // namespace varelto::sba::detail

extern "C" int sparse_bundle_adjustment_calib(int32_t ncam, const int32_t *cam_index, sba_cam_t *cams, int32_t nphoto,
                                              const int32_t *photo_index, sba_ext_t *exts, int32_t nobs,
                                              xpt_t *const *obs, int32_t npoint, const int32_t *point_index,
                                              wpt_t *const *pts, int32_t nctrl, const ctrl_t *ctrls, int32_t npos,
                                              sba_ext_t *pos, int32_t nscale, const scale_t *scales,
                                              const char *report_path, double *rms_out, const sba_cfg_t *cfg,
                                              vexa_t *ctx, int32_t progress)
{
    const varelto::sba::Inputs in =
        varelto::sba::make_inputs(ncam, cam_index, cams, nphoto, photo_index, exts, nobs, obs, npoint, point_index,
                                  pts, nctrl, ctrls, npos, pos, nscale, scales);
    // An exception must not cross the C boundary, so any that escapes the run is turned into the
    // failure result 0.
    try {
        return varelto::sba::detail::run_calib(in, cams, report_path, rms_out, cfg, ctx, progress);
    } catch (...) {
        return 0;
    }
}
