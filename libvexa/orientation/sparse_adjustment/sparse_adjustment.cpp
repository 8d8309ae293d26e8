// The damped (Levenberg-Marquardt) own adjustments: the plain one, with
// control points, position priors and scale bars, and the one that holds
// chosen photos fixed.
#include <cmath>
#include <cstring>
#include <limits>

#include "orientation/sparse_adjustment/adjustment_report.h"
#include "orientation/sparse_adjustment/normal_equations.h"
#include "orientation/sparse_adjustment/progress_phase.h"
#include "vexa/orientation.h"

namespace varelto::sba {

namespace detail {

// Both C entry points pack their arguments into Inputs and hand them to run_damped, which this
// choice steers. Each pass builds the normal equations at the current state, tries damped steps
// against the weighted sum of squares, then writes the chosen step into the photos and points
// before the next pass. Plain adds robust weighting, priors, control points and scale bars, while
// FixedPhotos uses image observations alone and gives held photos no unknowns. The sums for the
// step and for its evaluation must use matching options, or the gain test would compare different
// problems.
enum class Variant { Plain, FixedPhotos };

int run_damped(Variant variant, const Inputs &in, const uint8_t *fixed, const char *report_path, double *rms_out,
               const sba_cfg_t *cfg, vexa_t *ctx, int progress)
{
    const bool plain = variant == Variant::Plain;
    if (ctx && vexa_prog_cancelled(ctx))
        return 0;
    // Plain can run on control points or position priors alone, so nobs = 0 with npos = 3 passes
    // here, while FixedPhotos needs at least one image observation.
    if (!cfg || !inputs_usable(in) || (plain ? (in.nobs < 1 && in.nctrl < 1 && in.npos < 1) : in.nobs < 1))
        return 0;
    const int cap = iteration_cap(*cfg);
    auto phase = adjustment_progress(ctx, progress, cap);

    WorkArena arena;
    // Free-photo numbering (fixed photos have none).
    int32_t *slot = nullptr;
    int32_t nslot = in.nphoto, nfixed = 0;
    if (!plain) {
        slot = arena.take<int32_t>(size_t(in.nphoto));
        if (!slot)
            return 0;
        nslot = 0;
        for (int32_t i = 0; i < in.nphoto; ++i) {
            const bool held = fixed && fixed[i];
            // Free photos are numbered without gaps: flags 1, 0, 0 give slots -1, 0, 1, so nslot
            // ends at 2 and nfixed at 1. A null fixed array leaves all photos free.
            slot[i] = held ? -1 : nslot++;
            nfixed += held;
        }
    }

    AdjustmentReport report(report_path);
    if (plain) {
        report.title("Sparse bundle adjustment");
        report.counts(in.nphoto, in.nobs, in.npoint);
        report.control_count(in.nctrl);
    } else {
        report.title("Sparse bundle adjustment");
        report.fixed_counts(in.nphoto, nfixed, in.nobs, in.npoint);
    }

    ObsTable table;
    Normals n;
    StepWork work;
    EvalWork eval_work;
    double *pose = arena.take<double>(12 * size_t(in.nphoto));
    double *da = arena.take<double>(6 * size_t(nslot));
    double *db = arena.take<double>(3 * size_t(in.npoint));
    // The order matters: the normals and the evaluation work are sized from the table, so
    // build_obs_table has to succeed first.
    if (!pose || !da || !db || !build_obs_table(arena, in, table) || !n.init(arena, table, nslot, in.npoint, true) ||
        !work.init(arena, nslot, in.npoint) || !eval_work.init(arena, in, table) || (plain && !n.init_bars(arena, in))) {
        report.closing();
        return 0;
    }

    const Weights w = plain ? prior_weights(in, *cfg) : Weights{};
    if (plain)
        report.weights(w.wc, w.wh, w.wv, w.wa);
    AccumulateOptions acc;
    acc.slot = slot;
    acc.robust = plain;
    // The last argument false keeps the ratio fractional: 10 observations and 4 control points
    // give sqrt(2.5), not sqrt(2). The evaluation below takes the same factor.
    acc.ctrl_factor = control_observation_factor(in.nobs, in.nctrl, false);
    EvaluateOptions eo;
    eo.slot = slot;
    eo.robust = plain;
    eo.priors = plain;
    eo.balance = balancing_factors(in);
    eo.ctrl_factor = acc.ctrl_factor;

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN marks a run without a usable result; the return value depends on final_rms having become
    // finite.
    double final_rms = nan, image_rms = nan, mu = 0.0, pvv0 = 0.0;
    bool cancelled = false;
    for (int iter = 0;; ) {
        n.zero();
        build_pose_table(in, slot, nullptr, pose);
        // Done once, before the first sums read the priors; a repeat in later passes would shift
        // them against photos that have already moved.
        if (plain && iter == 0 && in.nctrl > 0)
            shift_priors(in.npos, in.pos, in.exts, in.nphoto);
        // A failure here discards the rms of earlier passes and makes the run return 0, but steps
        // already applied to the photos and points remain.
        if (!accumulate_observations(in, table, pose, acc, n, iter == 0)) {
            final_rms = nan;
            break;
        }
        const Balance b = balancing_factors(in);
        if (plain) {
            report.iteration(iter, b.pose, b.ctrl, b.scale, in.nobs, in.npos, in.nctrl, in.nscale);
            // The balancing factors scale residuals, so they enter the normals squared: a factor
            // of 2 counts four times.
            accumulate_pos_priors(in, w, b.pose * b.pose, n);
            accumulate_control(in, w, b.ctrl * b.ctrl, n);
            accumulate_scale_bars(in, w, b.scale * b.scale, n);
        }
        if (iter == 0) {
            // The damping starts at a thousandth of the largest diagonal, for example 5000 for
            // 5e6, so the priors must already be in the normals.
            mu = 0.001 * largest_diagonal(n);
            const Evaluation start = evaluate(in, table, w, eo, nullptr, nullptr, eval_work);
            pvv0 = start.objective;
            // A problem without any weight (or a start that is not finite)
            // cannot be adjusted: the damping would never end.
            if (!(mu > 0.0) || !std::isfinite(mu) || !std::isfinite(start.total))
                break;
            // Set only after the check above, so a hopeless start keeps NaN and returns 0. If the
            // first step is not finite, these start values stand.
            final_rms = start.total;
            image_rms = start.image;
        }

        Evaluation ev;
        bool stop = false;
        const double before = pvv0;
        // The trials share one set of normals and differ only in mu; the steps are evaluated
        // through da and db before anything is applied.
        for (int trial = 0;; ++trial) {
            damped_step(in, n, mu, work, da, db);
            ev = evaluate(in, table, w, eo, da, db, eval_work);
            const double L = model_gain(n, mu, da, db);
            // The gain test compares the sums the step minimises: the plain
            // weighted sums leave out the balancing factors, and a step that
            // lowers one sum can raise the other, which would stall the run
            // short of the minimum.
            report.trial(ev.total, ev.objective, pvv0, mu);
            bool gave_up = false;
            if (gain_test(pvv0, ev, L, trial, mu, gave_up)) {
                pvv0 = ev.objective;
                break;
            }
            if (gave_up) {
                stop = true;
                break;
            }
        }
        if (!std::isfinite(ev.total))
            break;  // the step is not applied; the last applied state stands
        // The total rms mixes pixels with the weighted prior terms; with
        // control points its weights dominate it, so it alone would end the
        // run while the image residuals are still large.
        const bool steady = settled(before, pvv0);
        if (ev.total < stop_rms() && ev.image < stop_rms() && steady)
            stop = true;
        else if (plain && cfg->rmsstop > 0 && ev.image <= cfg->rmsstop && priors_satisfied(in, *cfg, ev))
            stop = true;
        // From here the photos and points match ev, so both rms values are taken over together
        // with the step.
        apply_step(in, slot, da, db);
        final_rms = ev.total;
        image_rms = ev.image;
        if (plain) {
            report.step(ev.total, ev.image, ev.control, ev.attitude, ev.horizontal, ev.vertical);
            // This catches runs whose total stays high through the priors: with a threshold of
            // 0.3, an image rms of 0.25 and a total of 3.0, a steady run ends here.
            if (std::fabs(ev.image) < stop_rms() && steady)
                stop = true;
        } else {
            report.step_fixed_photos(ev.total);
        }
        ++iter;
        // Checked after the step is applied, so a cancelled run returns 0 yet leaves the photos
        // and points at their latest state.
        if (iteration_cancelled(ctx, progress, phase)) {
            cancelled = true;
            break;
        }
        if (stop || iter >= cap)
            break;
    }

    const bool finite = std::isfinite(final_rms);
    if (finite) {
        report.photo_table(final_rms, in.nphoto, in.exts);
        // Plain hands back the image rms in pixels, without the prior terms; a failed run leaves
        // the caller's value untouched.
        if (rms_out)
            *rms_out = plain ? image_rms : final_rms;
    }
    report.closing();
    if (ctx && vexa_prog_cancelled(ctx))
        cancelled = true;
    return finite && !cancelled ? 1 : 0;
}

}  // namespace detail

}  // namespace varelto::sba

extern "C" {

int sparse_bundle_adjustment(int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams, int32_t nphoto,
                             const int32_t *photo_index, sba_ext_t *exts, int32_t nobs, xpt_t *const *obs,
                             int32_t npoint, const int32_t *point_index, wpt_t *const *pts, int32_t nctrl,
                             const ctrl_t *ctrls, int32_t npos, sba_ext_t *pos, int32_t nscale, const scale_t *scales,
                             const char *report_path, double *rms_out, const sba_cfg_t *cfg, vexa_t *ctx,
                             int32_t progress)
{
    const varelto::sba::Inputs in =
        varelto::sba::make_inputs(ncam, cam_index, cams, nphoto, photo_index, exts, nobs, obs, npoint, point_index,
                                  pts, nctrl, ctrls, npos, pos, nscale, scales);
    // No exception may cross the C interface, so one thrown during the run becomes the ordinary
    // failure value 0.
    try {
        return varelto::sba::detail::run_damped(varelto::sba::detail::Variant::Plain, in, nullptr, report_path, rms_out, cfg, ctx, progress);
    } catch (...) {
        return 0;
    }
}

int sparse_bundle_adjustment_fixed(int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams, int32_t nphoto,
                                   const int32_t *photo_index, sba_ext_t *exts, const uint8_t *fixed, int32_t nobs,
                                   xpt_t *const *obs, int32_t npoint, const int32_t *point_index, wpt_t *const *pts,
                                   const char *report_path, double *rms_out, const sba_cfg_t *cfg, vexa_t *ctx,
                                   int32_t progress)
{
    const varelto::sba::Inputs in = varelto::sba::make_inputs(ncam, cam_index, cams, nphoto, photo_index, exts, nobs,
                                                              obs, npoint, point_index, pts);
    try {
        return varelto::sba::detail::run_damped(varelto::sba::detail::Variant::FixedPhotos, in, fixed, report_path, rms_out, cfg, ctx, progress);
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
