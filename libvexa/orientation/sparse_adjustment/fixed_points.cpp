// The own adjustment with fixed points: every photo is resected against the
// points as they stand, all photos in one iterated run with the block's
// position priors; one damped 6 x 6 system per photo.
#include <cmath>
#include <limits>

#include "orientation/sparse_adjustment/adjustment_report.h"
#include "orientation/sparse_adjustment/normal_equations.h"
#include "orientation/sparse_adjustment/progress_phase.h"
#include "vexa/orientation.h"

namespace varelto::sba::detail {

namespace {

int run_fixed_points(const Inputs &in, const char *report_path, double *rms_out, const sba_cfg_t *cfg, vexa_t *ctx,
                     int progress)
{
    if (ctx && vexa_prog_cancelled(ctx))
        return 0;
    if (!cfg || !inputs_usable(in) || (in.nobs < 1 && in.nctrl < 1 && in.npos < 1))
        return 0;
    const int cap = iteration_cap(*cfg);
    auto phase = adjustment_progress(ctx, progress, cap);
    AdjustmentReport report(report_path);
    report.title("Sparse bundle adjustment (fix point)");
    report.counts(in.nphoto, in.nobs, in.npoint);
    report.control_count(in.nctrl);

    WorkArena arena;
    ObsTable table;
    Normals n;
    StepWork work;
    EvalWork eval_work;
    double *pose = arena.take<double>(12 * size_t(in.nphoto));
    double *da = arena.take<double>(6 * size_t(in.nphoto));
    if (!pose || !da || !build_obs_table(arena, in, table) || !n.init(arena, table, in.nphoto, in.npoint, false) ||
        !work.init(arena, in.nphoto, 0) || !eval_work.init(arena, in, table))
        return 0;

    const Weights w = prior_weights(in, *cfg);
    report.weights(w.wc, w.wh, w.wv, w.wa);
    AccumulateOptions acc;
    acc.ctrl_factor = control_observation_factor(in.nobs, in.nctrl, true);
    EvaluateOptions eo;
    eo.ctrl_factor = acc.ctrl_factor;

    Evaluation ev;
    ev.total = ev.image = std::numeric_limits<double>::quiet_NaN();
    double mu = 0.0;
    bool cancelled = false;
    for (int k = 0; k < cap; ++k) {
        n.zero();
        build_pose_table(in, nullptr, nullptr, pose);
        if (k == 0 && in.nctrl > 0)
            shift_priors(in.npos, in.pos, in.exts, in.nphoto);
        accumulate_observations(in, table, pose, acc, n, k == 0);
        const Balance b = balancing_factors(in);
        report.iteration(k, b.pose, b.ctrl, b.scale, in.nobs, in.npos, in.nctrl, in.nscale);
        const double s2 = b.pose * b.pose;
        accumulate_pos_priors(in, w, s2, n);
        // From the second iteration on the priors act with (2 s^2 - 1) w.
        if (k >= 1 && s2 != 1.0)
            accumulate_pos_priors(in, w, s2 - 1.0, n);
        eo.balance.pose = std::sqrt(k >= 1 ? 2.0 * s2 - 1.0 : s2);
        // The damping starts at a thousandth of the largest diagonal element
        // and then follows the gain test of the damped variants: a fixed
        // share of the diagonal converges very slowly along each photo's
        // weakly determined direction (centre against tilt).
        if (k == 0)
            mu = 0.001 * largest_diagonal(n);
        const Evaluation start = evaluate(in, table, w, eo, nullptr, nullptr, eval_work);
        if (!(mu > 0.0) || !std::isfinite(mu) || !std::isfinite(start.total)) {
            ev.total = ev.image = std::numeric_limits<double>::quiet_NaN();
            break;
        }
        bool gave_up = false;
        for (int trial = 0;; ++trial) {
            damped_step(in, n, mu, work, da, nullptr);
            ev = evaluate(in, table, w, eo, da, nullptr, eval_work);
            if (gain_test(start.objective, ev, model_gain(n, mu, da, nullptr), trial, mu, gave_up)) {
                apply_step(in, nullptr, da, nullptr);
                break;
            }
            if (gave_up)
                break;
        }
        // The state reached (unchanged when the damping gave up).
        ev = evaluate(in, table, w, eo, nullptr, nullptr, eval_work);
        report.step_fixed_points(k, ev.total, ev.image);
        // As in the damped variants: the total rms alone is dominated by the
        // control weights.
        bool stop = gave_up || (ev.total < stop_rms() && ev.image < stop_rms() && settled(start.objective, ev.objective));
        if (!stop && cfg->rmsstop > 0 && ev.image <= cfg->rmsstop)
            stop = priors_satisfied(in, *cfg, ev);
        if (iteration_cancelled(ctx, progress, phase)) {
            cancelled = true;
            break;
        }
        if (stop)
            break;
    }
    if (rms_out)
        *rms_out = ev.image;
    return std::isfinite(ev.total) && !cancelled ? 1 : 0;
}

}  // namespace

}  // namespace varelto::sba::detail

extern "C" int sparse_bundle_adjustment_fix_point(int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams,
                                                  int32_t nphoto, const int32_t *photo_index, sba_ext_t *exts,
                                                  int32_t nobs, xpt_t *const *obs, int32_t npoint,
                                                  const int32_t *point_index, wpt_t *const *pts, int32_t nctrl,
                                                  const ctrl_t *ctrls, int32_t npos, sba_ext_t *pos, int32_t nscale,
                                                  const scale_t *scales, const char *report_path, double *rms_out,
                                                  const sba_cfg_t *cfg, vexa_t *ctx, int32_t progress)
{
    const varelto::sba::Inputs in =
        varelto::sba::make_inputs(ncam, cam_index, cams, nphoto, photo_index, exts, nobs, obs, npoint, point_index,
                                  pts, nctrl, ctrls, npos, pos, nscale, scales);
    try {
        return varelto::sba::detail::run_fixed_points(in, report_path, rms_out, cfg, ctx, progress);
    } catch (...) {
        return 0;
    }
}
