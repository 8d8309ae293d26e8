// The building blocks shared by the engine's own sparse bundle adjustments:
// the resolved observations, the pose table, the normal equations of the
// observations and priors, the damped reduced-system step and the evaluation.
#pragma once

#include <cmath>
#include <cstdint>

#include "orientation/sparse_adjustment/block_matrix.h"
#include "orientation/sparse_adjustment/scale_bar_groups.h"
#include "orientation/sparse_adjustment/work_arena.h"
#include "vexa/geometry.h"
#include "vexa/orientation.h"

namespace varelto::sba {

// The caller's arrays of one adjustment (counts may be 0 with null arrays).
struct Inputs {
    int32_t ncam = 0;
    const int32_t *cam_index = nullptr;
    const sba_cam_t *cams = nullptr;
    int32_t nphoto = 0;
    const int32_t *photo_index = nullptr;
    sba_ext_t *exts = nullptr;
    int32_t nobs = 0;
    xpt_t *const *obs = nullptr;
    int32_t npoint = 0;
    const int32_t *point_index = nullptr;
    wpt_t *const *pts = nullptr;
    int32_t nctrl = 0;
    const ctrl_t *ctrls = nullptr;
    int32_t npos = 0;
    sba_ext_t *pos = nullptr;
    int32_t nscale = 0;
    const scale_t *scales = nullptr;
};

// The record from the entries' arguments (fixed-photo runs pass no
// control points, priors or scale bars).
Inputs make_inputs(int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams, int32_t nphoto,
                   const int32_t *photo_index, sba_ext_t *exts, int32_t nobs, xpt_t *const *obs, int32_t npoint,
                   const int32_t *point_index, wpt_t *const *pts, int32_t nctrl = 0, const ctrl_t *ctrls = nullptr,
                   int32_t npos = 0, sba_ext_t *pos = nullptr, int32_t nscale = 0, const scale_t *scales = nullptr);

// Counts not negative, and every array present whose count is positive.
bool inputs_usable(const Inputs &in);

// A-priori weights (evaluation) and the balancing factors (normal equations).
struct Weights {
    double wc = 0, wh = 0, wv = 0, wa = 0, ws = 0;
};
struct Balance {
    double pose = 1, ctrl = 1, scale = 1;
};
Weights prior_weights(const Inputs &in, const sba_cfg_t &cfg);
Balance balancing_factors(const Inputs &in);

// The observations that take part (photo, camera and point all known), with
// their undistorted image-plane coordinates, focal lengths and control
// records, and an ordering by point.
struct ObsTable {
    int32_t count = 0;
    int32_t *src = nullptr;    // index into the caller's observation array
    int32_t *photo = nullptr;  // photo index
    int32_t *point = nullptr;  // point index
    double *xy = nullptr;      // image-plane x, y
    double *f = nullptr;       // fx, fy
    const ctrl_t **ctrl = nullptr;
    int32_t *by_point_first = nullptr;  // npoint + 1
    int32_t *by_point = nullptr;
    int threads = 1;
};
bool build_obs_table(WorkArena &arena, const Inputs &in, ObsTable &t);

// Pose table: 9 rotation elements row by row, then xs, ys, zs, per photo; the
// photo's step (by slot, none when the slot is negative or step is null) added.
void build_pose_table(const Inputs &in, const int32_t *slot, const double *da, double *pose);

// Residual (observed minus computed, pixels) and, when Ap / Aq are given, the
// photo coefficients (2 x 6) and point coefficients (2 x 3) of one observation.
void collinearity(const double *pose, const double *P, double x, double y, double fx, double fy, double *r,
                  double *Ap, double *Aq);

// The point coordinates an observation is computed with: the control
// coordinates for the components its control record fixes, the point's
// (plus its step, when given) for the others.
void observed_point(const wpt_t &p, const ctrl_t *c, const double *step, double *P);
// The factor of control-point observations: the square root of the
// observations per control point, divided in whole numbers by the
// fixed-point and self-calibrating runs, exactly by the plain one; 1 without
// control points.
double control_observation_factor(int32_t nobs, int32_t nctrl, bool whole_numbers);

// Clears the point coefficients (2 x 3) of the components a control record
// fixes: such an observation does not depend on those point unknowns, and
// coefficients that say otherwise make the step disagree with the sums.
void drop_fixed_point_columns(const ctrl_t *c, double *Aq);

// Normal equations: per photo slot a 6 x 6 block of U and 6 of ea; per point
// (when with_points) a 3 x 3 block of V, 3 of eb and the 6 x 3 blocks of W.
struct Normals {
    int32_t nslot = 0, npoint = 0;
    bool with_points = true;
    double *U = nullptr, *ea = nullptr, *V = nullptr, *eb = nullptr;
    BlockMatrix W;
    BarGroups bars;              // set up by init_bars; none otherwise
    double *thread_U = nullptr;  // per-thread partial sums of U and ea
    bool init(WorkArena &arena, const ObsTable &t, int32_t nslot, int32_t npoint, bool with_points);
    // Couples the ends of the scale bars (adjustments with point unknowns).
    bool init_bars(WorkArena &arena, const Inputs &in) { return bars.init(arena, in); }
    void zero();
};

struct AccumulateOptions {
    const int32_t *slot = nullptr;  // photo index -> slot (-1 held); null: identity
    double ctrl_factor = 1.0;       // applied to control-point observations
    bool robust = true;             // Huber weight at 3 pixels
};
// Adds every observation; on the first call the W structure is built (in
// observation order) and its rows threaded. false when W ran out of blocks.
bool accumulate_observations(const Inputs &in, const ObsTable &t, const double *pose, const AccumulateOptions &o,
                             Normals &n, bool first);
// Position and attitude priors with weights times scale^2 (slot = photo).
void accumulate_pos_priors(const Inputs &in, const Weights &w, double scale2, Normals &n);
void accumulate_control(const Inputs &in, const Weights &w, double scale2, Normals &n);
void accumulate_scale_bars(const Inputs &in, const Weights &w, double scale2, Normals &n);
// The position-prior shift by the mean (photo centre - prior centre).
void shift_priors(int32_t npos, sba_ext_t *pos, const sba_ext_t *exts, int32_t nphoto);
// The kappa difference brought into [-pi, pi].
double wrap_angle(double d);

// Largest diagonal element over U and V.
double largest_diagonal(const Normals &n);

// Work vectors of the reduced-system solution.
struct StepWork {
    double *Ustar = nullptr, *Minv = nullptr, *Vinv = nullptr;
    double *t = nullptr, *g = nullptr, *f = nullptr;
    double *rhs = nullptr, *r = nullptr, *r1 = nullptr, *p = nullptr, *z = nullptr, *q = nullptr, *h = nullptr;
    bool init(WorkArena &arena, int32_t nslot, int32_t npoint);
};
// One damped step on unchanged normal equations: da (6 per slot), db (3 per
// point). Returns the conjugate-gradient iterations. in gives the scale bars
// of the coupled point groups.
int damped_step(const Inputs &in, Normals &n, double mu, StepWork &w, double *da, double *db);
// Block-Jacobi preconditioned conjugate gradients on the reduced system
// (U* - W V*^-1 W') x = rhs, capped at min(6 * nslot, 100) iterations.
int pcg_solve(const Normals &n, const double *Ustar, const double *Minv, const double *Vinv, const double *rhs,
              double *x, StepWork &w);
// The gain ratio's denominator L over the photo and point steps.
double model_gain(const Normals &n, double mu, const double *da, const double *db);

// Evaluation at parameters plus step. The rms values and pvv weigh every
// term with its a-priori weight alone; objective is the sum the normal
// equations minimise (balancing factors, the control-observation factor and
// the Huber loss included), the measure the gain test compares.
struct Evaluation {
    double total = 0, pvv = 0, objective = 0;
    double image = 0, attitude = 0, horizontal = 0, vertical = 0, control = 0, scale = 0;
    double count = 0;  // sum of all weights (total = sqrt(pvv / count))
    double image_sum = 0, image_count = 0, image_objective = 0;  // the image part
};
struct EvaluateOptions {
    const int32_t *slot = nullptr;
    bool robust = true;
    bool priors = true;  // control points, scale bars, position priors
    Balance balance;
    double ctrl_factor = 1.0;  // as in AccumulateOptions
};
struct EvalWork {
    double *pose = nullptr;
    double *thread_sums = nullptr;  // per thread: image sum, count, objective, then per photo sum, count
    bool init(WorkArena &arena, const Inputs &in, const ObsTable &t);
};
Evaluation evaluate(const Inputs &in, const ObsTable &t, const Weights &w, const EvaluateOptions &o, const double *da,
                    const double *db, EvalWork &work);

// The damping's gain test after one trial. Accepted (true) when the step
// lowers the minimised sum (objective) and the linear model predicts a gain
// (L > 0): mu becomes a tenth, not below 1e-10. Otherwise mu becomes ten
// times larger, and gave_up is set once it passes 1e30 or the trials of one
// iteration run out.
constexpr int kMaxTrials = 60;
bool gain_test(double before, const Evaluation &after, double L, int trial, double &mu, bool &gave_up);

// The prior part of the convergence test (once the image rms is small
// enough): position, control and scale-bar rms within their standard deviations.
bool priors_satisfied(const Inputs &in, const sba_cfg_t &cfg, const Evaluation &ev);
// The position part alone: attitude, horizontal and vertical rms within
// their standard deviations (always when there are no position priors).
bool positions_satisfied(const Inputs &in, const sba_cfg_t &cfg, const Evaluation &ev);

// The pixel-rms stops (0.3) end a run only once the last step has settled:
// it lowered the minimised sum by less than a millionth (a coarser share is
// met early on by steps that the damping still holds short). With precise
// observations (coded targets at a tenth or two of a pixel) the rms passes
// below 0.3 px several iterations before the block has converged, and
// stopping there left photos off by 2.5 ground sample distances.
inline bool settled(double before, double after) { return !(before - after > 1e-6 * std::fabs(before)); }

// The pixel rms below which the runs stop (0.3). Tests lower it on this
// thread to let a noise-free block converge fully; a negative value restores it.
double stop_rms();
void set_stop_rms_for_tests(double rms);

// Applies the steps to the photos (by slot) and points.
void apply_step(const Inputs &in, const int32_t *slot, const double *da, const double *db);

}  // namespace varelto::sba
