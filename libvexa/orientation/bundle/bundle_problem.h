// Assembly and solving of the solver-based bundle adjustment: the parameter
// store, the builders that turn the engine's adjustment arrays into one solver
// problem, and the common solving step of the four entries.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "vexa/orientation.h"

namespace ceres {
class Problem;
}

namespace varelto::ceres_sba {

// The parameter blocks of one adjustment and the counts of its observations.
// The arrays are sized once, before the first residual block is added, so the
// solver's block addresses never move.
struct BundleParameters {
    // Positions are held relative to `origin` (the mean of the finite
    // projection centres): with map coordinates in the millions of metres,
    // the solver's step test, relative to the length of all parameters
    // together, would otherwise end the adjustment after a step or two.
    std::array<double, 3> origin{};
    std::vector<std::array<double, 6>> poses;        // by photo index: phi, omega, kapa, xs, ys, zs (from origin)
    std::vector<std::array<double, 3>> points;       // by point index (from origin)
    std::vector<std::array<double, 10>> intrinsics;  // by camera index (self-calibration only)
    int32_t observations = 0;                        // offered to the builder
    int32_t accepted = 0;                            // became reprojection blocks
    int32_t rejected_depth = 0;                      // point not in front of the camera
    int32_t rejected_nonfinite = 0;                  // a value not finite
};

// The arrays of one adjustment as the entries receive them.
struct BundleInputs {
    int32_t ncam = 0;
    const int32_t *cam_index = nullptr;
    const sba_cam_t *cams = nullptr;
    int32_t nphoto = 0;
    const int32_t *photo_index = nullptr;
    const sba_ext_t *exts = nullptr;
    int32_t nobs = 0;
    xpt_t *const *obs = nullptr;
    int32_t npoint = 0;
    const int32_t *point_index = nullptr;
    wpt_t *const *pts = nullptr;
    int32_t nctrl = 0;
    const ctrl_t *ctrls = nullptr;
    int32_t npos = 0;
    const sba_ext_t *pos = nullptr;
    int32_t nscale = 0;
    const scale_t *scales = nullptr;
    const sba_cfg_t *cfg = nullptr;
};

// True when the observation of the point block from the camera block may
// enter; on false, nonfinite tells a non-finite value from a point that is
// not in front of the camera.
bool ceres_sba_accept_observation(const double *camera, const double *point, bool &nonfinite);

// Fixed intrinsics (plain, fixed points, fixed cameras).
void ceres_sba_build_problem(const BundleInputs &in, double huber_scale, ceres::Problem &problem,
                             BundleParameters &store);
// Self-calibration: nominal_cams (parallel to in.cams, may be null) give the
// principal-point prior; samefocal keeps fx and fy together.
void ceres_sba_build_calib_problem(const BundleInputs &in, const sba_cam_t *nominal_cams, bool samefocal,
                                   double huber_scale, ceres::Problem &problem, BundleParameters &store);
// Control points, POS priors and scale bars; nobs is the number of
// observations offered (not accepted).
void ceres_sba_add_priors(int32_t nobs, const BundleInputs &in, ceres::Problem &problem, BundleParameters &store);

// The linear solver of a solve.
enum class LinearSolver { SparseSchur, IterativeSchurJacobi };
LinearSolver ceres_sba_linear_solver(int32_t nphoto, int32_t accepted);
// The solver's iteration limit: cfg->iter, 50 when absent or below 1; at
// least 20 for a self-calibrating solve.
int ceres_sba_iteration_limit(const sba_cfg_t *cfg, bool self_calibrating);

// Solves, reports, writes back (exts, pts and, when cams is given, the
// calibration fields of cams) and gives the rms. True when written back.
bool ceres_sba_solve(ceres::Problem &problem, const BundleParameters &store, int32_t nphoto, sba_ext_t *exts,
                     int32_t npoint, wpt_t *const *pts, int32_t nobs, const char *stage, const char *report_path,
                     double *rms_out, const sba_cfg_t *cfg, vexa_t *ctx, int progress, int32_t ncam,
                     sba_cam_t *cams);

// The most solver threads a solve uses: 1 by default, 0 for every hardware
// thread. The solver adds its threads' shares of the cost, the gradient and
// the reduced system in the order the threads finish, so runs on several
// threads differ in the last bits and, through the trust region's accept and
// reject decisions, in the adjusted cameras. One thread keeps every run of a
// project repeatable to the bit; a caller that prefers speed raises the cap.
void set_solver_thread_cap(int threads);
int solver_thread_count();

// Called by every entry after its problem is built (tests inject failures
// through it); null by default. Per thread.
void set_entry_test_hook(void (*hook)());

}  // namespace varelto::ceres_sba
