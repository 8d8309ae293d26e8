// The solver-based bundle adjustment on synthetic strip blocks with ground
// truth, and the behaviour of its entries (solver choice, refusals,
// cancellation, failures, diagnostics).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "geometry/testing/synthetic_block.h"
#include "test_support.h"
#include "bundle_problem.h"
#include "vexa/geometry.h"
#include "vexa/orientation.h"

namespace varelto::ceres_sba {
namespace {

using geometry::test::Block;
using geometry::test::make_strip_block;
using geometry::test::StripBlockSpec;

sba_cfg_t default_bundle_settings()
{
    // Value-initialising first leaves the fields not named below at zero as well, cx and cy among
    // them. The self-calibration tests free a camera term by setting its flag to 1, so each term
    // they don't name stays held.
    sba_cfg_t c{};
    c.fx = c.fy = c.k1 = c.k2 = c.p1 = c.p2 = 0;
    c.ctrl = 0.005, c.gpsh = 5.0, c.gpsv = 10.0, c.imu = 10.0, c.scalestd = 0.005;
    c.iter = 20;
    return c;
}

// The arrays of one adjustment made from a block: one camera, noisy
// observations with a share of gross outliers, perturbed poses and points,
// control points at the truth.
struct Adjustment {
    std::vector<sba_cam_t> cams;
    std::vector<int32_t> cam_index, photo_index, point_index;
    std::vector<sba_ext_t> exts, truth_exts;
    std::vector<wpt_t> points, truth_points;
    // These point into points, and obs_ptrs into obs, so neither vector may grow after the
    // pointers are taken. Moving an Adjustment keeps them valid, because the vectors hand over
    // their buffers; a copy's pointers still lead to the source's elements.
    std::vector<wpt_t *> pts;
    std::vector<xpt_t> obs;
    std::vector<xpt_t *> obs_ptrs;
    // Runs parallel to obs: entry i is 1 if observation i was displaced as a gross outlier.
    std::vector<uint8_t> outlier;
    std::vector<ctrl_t> ctrls;
    sba_cfg_t cfg = default_bundle_settings();

    int32_t nphoto() const { return int32_t(exts.size()); }
    int32_t npoint() const { return int32_t(pts.size()); }
    // Counts the pointers and not obs itself, so replacing obs_ptrs by a shorter list is enough to
    // shrink the adjusted problem.
    int32_t nobs() const { return int32_t(obs_ptrs.size()); }

    // The adjustment works in place: exts and, through pts, points hold the result afterwards,
    // which is why tests copy whatever they want to compare before calling. A null rms is
    // accepted.
    int plain(double *rms, vexa_t *ctx = nullptr, int progress = 0, bool with_control = true)
    {
        return ceres_sparse_bundle_adjustment(int32_t(cams.size()), cam_index.data(), cams.data(), nphoto(),
                                              photo_index.data(), exts.data(), nobs(), obs_ptrs.data(), npoint(),
                                              point_index.data(), pts.data(), with_control ? int32_t(ctrls.size()) : 0,
                                              ctrls.data(), 0, nullptr, 0, nullptr, nullptr, rms, &cfg, ctx, progress);
    }
    int calib(double *rms)
    {
        return ceres_sparse_bundle_adjustment_calib(int32_t(cams.size()), cam_index.data(), cams.data(), nphoto(),
                                                    photo_index.data(), exts.data(), nobs(), obs_ptrs.data(),
                                                    npoint(), point_index.data(), pts.data(), int32_t(ctrls.size()),
                                                    ctrls.data(), 0, nullptr, 0, nullptr, nullptr, rms, &cfg,
                                                    nullptr, 0);
    }
    BundleInputs inputs() const
    {
        // The result only borrows pointers into this Adjustment, including its cfg, so the
        // Adjustment must outlive it and its vectors must not be resized meanwhile.
        BundleInputs in;
        in.ncam = int32_t(cams.size()), in.cam_index = cam_index.data(), in.cams = cams.data();
        in.nphoto = nphoto(), in.photo_index = photo_index.data(), in.exts = exts.data();
        in.nobs = nobs(), in.obs = obs_ptrs.data();
        in.npoint = npoint(), in.point_index = point_index.data(), in.pts = pts.data();
        in.nctrl = int32_t(ctrls.size()), in.ctrls = ctrls.data();
        in.cfg = &cfg;
        return in;
    }
};

Adjustment make_adjustment(const Block &b, double noise_px, double outlier_share, unsigned seed = 21)
{
    // One generator serves poses, points and observations in that order, so a given seed and block
    // reproduce the same data. Adding or reordering a draw changes everything drawn after it.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, noise_px);
    std::uniform_real_distribution<double> unit(0.0, 1.0), sym(-1.0, 1.0);
    Adjustment a;
    a.cams.push_back(b.cams[0]);
    a.truth_exts = b.exts;
    a.exts = b.exts;
    for (auto &e : a.exts) {
        // Each coordinate moves by up to 0.5 and each angle by up to 0.005 rad either way. The
        // comma operator fixes the order of evaluation, so the draws go to the same fields in
        // every run.
        e.xs += 0.5 * sym(rng), e.ys += 0.5 * sym(rng), e.zs += 0.5 * sym(rng);
        e.phi += 0.005 * sym(rng), e.omega += 0.005 * sym(rng), e.kapa += 0.005 * sym(rng);
    }
    a.cam_index.assign(b.exts.size(), 0);
    for (size_t i = 0; i < b.exts.size(); ++i)
        a.photo_index.push_back(int32_t(i));
    a.truth_points = b.points;
    a.points = b.points;
    for (auto &p : a.points)
        p.x += 0.3 * sym(rng), p.y += 0.3 * sym(rng), p.z += 0.3 * sym(rng);
    for (size_t i = 0; i < b.points.size(); ++i)
        a.point_index.push_back(int32_t(i));
    for (auto &p : a.points)
        a.pts.push_back(&p);
    for (size_t p = 0; p < b.points.size(); ++p)
        for (const xpt_t &exact : b.observations[p]) {
            xpt_t o = exact;
            // The draw lies in [0, 1), so a share of 0.0 never yields an outlier, while 0.02
            // displaces about one observation in fifty.
            const bool gross = unit(rng) < outlier_share;
            if (gross) {
                // An outlier is shifted by exactly 30 px in a random direction and gets no noise
                // on top, which keeps its size known to the checks on the robust rms.
                const double angle = 2.0 * M_PI * unit(rng);
                o.u += 30.0 * std::cos(angle), o.v += 30.0 * std::sin(angle);
            } else {
                o.u += noise(rng), o.v += noise(rng);
            }
            a.obs.push_back(o);
            a.outlier.push_back(gross);
        }
    // Taken only now that obs has its final size; a pointer stored during the loop above would
    // dangle after the next reallocation.
    for (auto &o : a.obs)
        a.obs_ptrs.push_back(&o);
    // Control: points spread over the block, at their true coordinates.
    for (size_t p = 0; p < b.points.size(); p += b.points.size() / 12) {
        // The step is an integer division: 3000 points give a step of 250 and 12 control points,
        // 150 points give a step of 12 and 13 control points (indices 0 to 144). The block needs
        // at least 12 points, since a step of zero would never end the loop.
        ctrl_t c{};
        c.type = 2, c.wid = b.points[p].id;
        c.x = b.points[p].x, c.y = b.points[p].y, c.z = b.points[p].z;
        a.ctrls.push_back(c);
    }
    return a;
}

// Per-component rms of the inlier image residuals at the adjusted values.
double inlier_rms(const Adjustment &a, const sba_cam_t &cam)
{
    double sum = 0.0;
    long n = 0;
    for (size_t i = 0; i < a.obs.size(); ++i) {
        if (a.outlier[i])
            continue;
        const xpt_t &o = a.obs[i];
        xpt_t p{};
        // Photo and point numbers in the observations start at 1, the arrays at 0. Since the
        // adjustment writes in place, exts and points are the adjusted values here.
        projection(&cam, &a.exts[o.iphoto - 1], &a.points[o.iw - 1], &p);
        sum += (p.u - o.u) * (p.u - o.u) + (p.v - o.v) * (p.v - o.v);
        // Both u and v are counted, so the result compares directly with the noise given per
        // coordinate: a single residual of (0.3, 0.4) gives sqrt(0.25 / 2) = 0.354, not 0.5.
        n += 2;
    }
    return std::sqrt(sum / n);
}

double centre_error(const sba_ext_t &a, const sba_ext_t &b)
{
    return std::sqrt((a.xs - b.xs) * (a.xs - b.xs) + (a.ys - b.ys) * (a.ys - b.ys) + (a.zs - b.zs) * (a.zs - b.zs));
}

// Standard deviations of the camera centres predicted by the covariance of
// the adjusted problem (inliers only, no robust loss).
std::vector<double> predicted_centre_sigmas(Adjustment a, double sigma_px)
{
    // The Adjustment is passed by value, so the shorter observation list stays local. The pointers
    // lead into this copy's obs, whereas its pts still refer to the caller's points, which must
    // stay alive during the call.
    std::vector<xpt_t *> inliers;
    for (size_t i = 0; i < a.obs.size(); ++i)
        if (!a.outlier[i])
            inliers.push_back(&a.obs[i]);
    a.obs_ptrs = inliers;
    ceres::Problem problem;
    BundleParameters store;
    ceres_sba_build_problem(a.inputs(), 0.0, problem, store);
    ceres::Covariance::Options options;
    options.algorithm_type = ceres::SPARSE_QR;
    ceres::Covariance covariance(options);
    // Ceres hands out only covariance blocks that were requested in Compute, so the diagonal block
    // of each pose is listed here. Blocks between different poses are not needed.
    std::vector<std::pair<const double *, const double *>> blocks;
    for (auto &pose : store.poses)
        blocks.emplace_back(pose.data(), pose.data());
    std::vector<double> sigmas;
    // Compute fails when, for example, the Jacobian is rank deficient. The empty result then trips
    // the size check in the calling test before any element is read.
    if (!covariance.Compute(blocks, &problem))
        return sigmas;
    for (auto &pose : store.poses) {
        // A 6 x 6 block in row-major order has its diagonal at multiples of 7, so 21, 28 and 35
        // are parameters 3, 4 and 5, the position that follows the three angles. The covariance
        // belongs to residuals of unit variance, hence the scaling by sigma_px.
        double c[36];
        covariance.GetCovarianceBlock(pose.data(), pose.data(), c);
        // Position standard error of the centre: sqrt of the trace of its
        // (xs, ys, zs) part.
        sigmas.push_back(sigma_px * std::sqrt(c[21] + c[28] + c[35]));
    }
    return sigmas;
}

const Block &full_block()
{
    // Built on first use and then shared. Tests get it as const and work on the copies that
    // make_adjustment takes, so one test cannot disturb another.
    static const Block b = make_strip_block(StripBlockSpec{});
    return b;
}

TEST(CeresBundleAdjustment, PlainEntryReachesTheNoiseWithOutliersAndPerturbation)
{
    // Noise of 0.5 px per coordinate and 2 % outliers; the image rms of the inliers should come
    // back to that same 0.5 px once poses and points are adjusted.
    Adjustment a = make_adjustment(full_block(), 0.5, 0.02);
    ASSERT_EQ(a.nphoto(), 40);
    ASSERT_EQ(a.npoint(), 3000);
    double rms = -1.0;
    ASSERT_EQ(a.plain(&rms), 1);
    EXPECT_EQ(ceres_sparse_bundle_adjustment_last_failure(), 0);
    const double image_rms = inlier_rms(a, a.cams[0]);
    EXPECT_NEAR(image_rms, 0.5, 0.05);
    // The robustified cost counts the 30 px outliers linearly.
    EXPECT_GT(rms, image_rms);
    // In a per-component rms that squared the outliers in full, 2 % of the observations at 30 px
    // would alone contribute sqrt(0.02 * 900 / 2) = 3.0 px. Staying below that needs their
    // influence to be damped.
    EXPECT_LT(rms, 3.0);
    const std::vector<double> sigma = predicted_centre_sigmas(a, 0.5);
    // Has to stop the test on a mismatch, because the loop below indexes sigma by photo. Each
    // photo is then held to three times its own predicted error instead of one limit for the whole
    // block.
    ASSERT_EQ(sigma.size(), a.exts.size());
    for (size_t i = 0; i < a.exts.size(); ++i)
        EXPECT_LT(centre_error(a.exts[i], a.truth_exts[i]), 3.0 * sigma[i]) << "photo " << i + 1;
    std::printf("image rms %.4f px, robust rms %.4f px, centre sigma %.4f m\n", image_rms, rms, sigma[0]);
}

// The self-calibration block: 2,000 points keep the runs short under the
// sanitizers; stronger relief separates the focal length from the flying
// height.
Adjustment self_calibration_adjustment()
{
    // The lambda runs once, so both calibration tests share the block. With the fixed seed below,
    // every call returns identical starting values.
    static const Block block = [] {
        StripBlockSpec spec;
        spec.points = 2000;
        spec.relief = 15.0;
        return make_strip_block(spec);
    }();
    return make_adjustment(block, 0.5, 0.02, 33);
}

TEST(CeresBundleAdjustment, SelfCalibrationRecoversFocalAndRadialTerm)
{
    // The other terms are held, as the incremental orientation does.
    Adjustment a = self_calibration_adjustment();
    // Copied before the camera is disturbed, as calibration overwrites cams[0] in place.
    const sba_cam_t truth = a.cams[0];
    // The focal lengths start 3 % too long and k1 starts at zero, far outside the 0.2 % tolerance
    // checked below, so the test cannot pass without the solver moving all three.
    a.cams[0].fx *= 1.03, a.cams[0].fy *= 1.03;
    a.cams[0].k1 = 0.0;
    a.cfg.fx = a.cfg.fy = a.cfg.k1 = 1;
    a.cfg.iter = 30;
    double rms = 0.0;
    ASSERT_EQ(a.calib(&rms), 1);
    EXPECT_NEAR(a.cams[0].fx, truth.fx, 0.002 * truth.fx);
    EXPECT_NEAR(a.cams[0].fy, truth.fy, 0.002 * truth.fy);
    EXPECT_NEAR(a.cams[0].k1, truth.k1, 0.002 * std::fabs(truth.k1));
    std::printf("relative errors: fx %.4f %%, fy %.4f %%, k1 %.4f %%\n", 100 * (a.cams[0].fx / truth.fx - 1),
                100 * (a.cams[0].fy / truth.fy - 1), 100 * (a.cams[0].k1 / truth.k1 - 1));
    EXPECT_EQ(a.cams[0].width, truth.width);
    EXPECT_EQ(a.cams[0].cx, truth.cx);  // held
    EXPECT_NEAR(inlier_rms(a, a.cams[0]), 0.5, 0.05);
}

// The block moved to map coordinates (E, N in the hundreds of thousands and
// millions of metres), control included.
void move_block(Adjustment &a, double de, double dn, double dh)
{
    // Start values, truth and control shift by the same amount, so the errors to be corrected stay
    // as they were. Angles, camera and image observations need no change, because the projection
    // depends on coordinate differences. Editing in place keeps pts valid.
    for (auto *exts : {&a.exts, &a.truth_exts})
        for (sba_ext_t &e : *exts)
            e.xs += de, e.ys += dn, e.zs += dh;
    for (auto *points : {&a.points, &a.truth_points})
        for (wpt_t &p : *points)
            p.x += de, p.y += dn, p.z += dh;
    for (ctrl_t &c : a.ctrls)
        c.x += de, c.y += dn, c.z += dh;
}

TEST(CeresBundleAdjustment, SelfCalibrationMovesAFreedPrincipalPointToTheData)
{
    // The principal-point prior keeps an undetermined principal point near
    // its nominal place; it must not hold a determined one there however many
    // observations the camera has. In map coordinates the result is the same
    // as in local ones: there the solver's step test, were it taken on the
    // coordinates as they are, would end the adjustment after a step or two.
    const double de = 325000.0, dn = 5161000.0, dh = 800.0;
    std::vector<Adjustment> runs;
    for (const bool map : {false, true}) {
        SCOPED_TRACE(map ? "map coordinates" : "local coordinates");
        // Both passes start from the same data because the seed is fixed; the shift is their only
        // difference, which allows the strict comparison after the loop.
        Adjustment a = self_calibration_adjustment();
        if (map) move_block(a, de, dn, dh);
        const sba_cam_t truth = a.cams[0];
        // The offset of 6 px in each direction is well beyond the 1 px tolerance, so a principal
        // point held at its starting place would fail.
        a.cams[0].cx += 6.0, a.cams[0].cy -= 6.0;
        a.cfg.cx = a.cfg.cy = 1;
        a.cfg.iter = 30;
        double rms = 0.0;
        ASSERT_EQ(a.calib(&rms), 1);
        EXPECT_NEAR(a.cams[0].cx, truth.cx, 1.0);
        EXPECT_NEAR(a.cams[0].cy, truth.cy, 1.0);
        EXPECT_NEAR(inlier_rms(a, a.cams[0]), 0.5, 0.05);
        // Moving instead of copying keeps the pointers in pts and obs_ptrs aimed at the data now
        // owned by runs.
        runs.push_back(std::move(a));
    }
    const Adjustment &local = runs[0], &map = runs[1];
    EXPECT_NEAR(map.cams[0].cx, local.cams[0].cx, 0.01);
    EXPECT_NEAR(map.cams[0].cy, local.cams[0].cy, 0.01);
    for (size_t i = 0; i < local.exts.size(); ++i) {
        // The shift is taken off again before comparing, so the centres of the two runs must agree
        // to a millimetre although one was computed at northings above five million metres.
        sba_ext_t back = map.exts[i];
        back.xs -= de, back.ys -= dn, back.zs -= dh;
        EXPECT_LT(centre_error(back, local.exts[i]), 0.001) << "photo " << i + 1;
    }
}

const Block &small_bundle_block()
{
    // The values are matched to the fields of StripBlockSpec by position, so reordering that
    // struct would change the block silently. It yields 8 photos and 150 points, numbers the
    // diagnostics and report tests expect literally.
    static const Block b = make_strip_block(StripBlockSpec{2, 4, 150, 100.0, 12.0, 28.0, 3, 5});
    return b;
}

TEST(CeresBundleAdjustment, FixedVariantsHoldTheirBlocks)
{
    Adjustment a = make_adjustment(small_bundle_block(), 0.3, 0.0);
    // Copied element by element into the existing storage, so the pointers in pts stay valid and
    // now lead to true coordinates. Only the poses are left perturbed.
    std::copy(a.truth_points.begin(), a.truth_points.end(), a.points.begin());
    const std::vector<wpt_t> points_before = a.points;
    double rms = 0.0;
    ASSERT_EQ(ceres_sparse_bundle_adjustment_fix_point(1, a.cam_index.data(), a.cams.data(), a.nphoto(),
                                                       a.photo_index.data(), a.exts.data(), a.nobs(),
                                                       a.obs_ptrs.data(), a.npoint(), a.point_index.data(),
                                                       a.pts.data(), 0, nullptr, 0, nullptr, 0, nullptr, nullptr,
                                                       &rms, &a.cfg, nullptr, 0),
              1);
    // Comparing whole structs byte by byte shows that a held point is not even rewritten with a
    // rounded value; a tolerance would hide that.
    for (size_t i = 0; i < a.points.size(); ++i)
        EXPECT_EQ(std::memcmp(&a.points[i], &points_before[i], sizeof(wpt_t)), 0);
    // Held at the truth, the points bring the poses back from the 0.5 m /
    // 0.005 rad perturbation.
    for (size_t i = 0; i < a.exts.size(); ++i)
        EXPECT_LT(centre_error(a.exts[i], a.truth_exts[i]), 0.1);

    Adjustment f = make_adjustment(small_bundle_block(), 0.3, 0.0);
    // One flag per photo, in the order of exts. This call gets no control points, so the two held
    // poses supply position, orientation and scale of the block.
    std::vector<uint8_t> fixed(f.exts.size(), 0);
    fixed[0] = fixed[5] = 1;
    const std::vector<sba_ext_t> before = f.exts;
    ASSERT_EQ(ceres_sparse_bundle_adjustment_fixed(1, f.cam_index.data(), f.cams.data(), f.nphoto(),
                                                   f.photo_index.data(), f.exts.data(), fixed.data(), f.nobs(),
                                                   f.obs_ptrs.data(), f.npoint(), f.point_index.data(), f.pts.data(),
                                                   nullptr, &rms, &f.cfg, nullptr, 0),
              1);
    EXPECT_EQ(std::memcmp(&f.exts[0], &before[0], sizeof(sba_ext_t)), 0);
    EXPECT_EQ(std::memcmp(&f.exts[5], &before[5], sizeof(sba_ext_t)), 0);
    // The counterpart of the two checks above: a photo without the flag must have moved, otherwise
    // an adjustment that did nothing would pass.
    EXPECT_NE(std::memcmp(&f.exts[1], &before[1], sizeof(sba_ext_t)), 0);
}

TEST(CeresBundleAdjustment, SolverChoiceAndIterationLimit)
{
    // The pairs sit on both sides of each limit: from 5000 cameras the iterative solver is chosen
    // whatever the second argument, and from 3000 cameras only once that argument reaches
    // 1,000,000.
    EXPECT_EQ(ceres_sba_linear_solver(5000, 10), LinearSolver::IterativeSchurJacobi);
    EXPECT_EQ(ceres_sba_linear_solver(4999, 999999), LinearSolver::SparseSchur);
    EXPECT_EQ(ceres_sba_linear_solver(3000, 1000000), LinearSolver::IterativeSchurJacobi);
    EXPECT_EQ(ceres_sba_linear_solver(2999, 1000000), LinearSolver::SparseSchur);
    sba_cfg_t cfg = default_bundle_settings();
    // Zero means the default of 50 for both kinds. A positive value is used as given for the plain
    // entry, while self-calibration gets at least 20: 10 becomes 20, and 30 stays 30.
    const struct {
        int iter, plain, calib;
    } cases[] = {{0, 50, 50}, {10, 10, 20}, {30, 30, 30}};
    for (const auto &c : cases) {
        cfg.iter = c.iter;
        EXPECT_EQ(ceres_sba_iteration_limit(&cfg, false), c.plain) << c.iter;
        EXPECT_EQ(ceres_sba_iteration_limit(&cfg, true), c.calib) << c.iter;
    }
    EXPECT_EQ(ceres_sba_iteration_limit(nullptr, false), 50);
}

class EntryBehaviour : public testing::Test {
protected:
    void SetUp() override
    {
        // Zeroed C memory handed to vexa_init; TearDown mirrors it with vexa_final followed by
        // free, in that order.
        ctx_ = static_cast<vexa_t *>(std::calloc(1, sizeof(vexa_t)));
        vexa_init(ctx_);
        a_ = make_adjustment(small_bundle_block(), 0.3, 0.0);
    }
    void TearDown() override
    {
        // The callback, the hook and the environment variable are not tied to ctx_ and would leak
        // into the next test. GoogleTest runs TearDown even after a failed assertion, so resetting
        // them here covers early exits too.
        vexa_set_prog_cb(nullptr, nullptr, nullptr);
        set_entry_test_hook(nullptr);
        unsetenv("VARELTO_BA_DIAGNOSTICS");
        vexa_final(ctx_);
        std::free(ctx_);
    }
    vexa_t *ctx_ = nullptr;
    Adjustment a_;
};

TEST_F(EntryBehaviour, RefusalsReturnZeroSilently)
{
    const std::vector<sba_ext_t> before = a_.exts;
    // A value no adjustment can produce, so the final check proves that a refused call leaves rms
    // alone.
    double rms = -7.0;
    testing::internal::CaptureStderr();
    // A cancel that is already set when the call starts counts as a refusal and gives no rms,
    // unlike a cancel during the solve. It is cleared again so that the calls below are refused
    // for their own reasons: no observations, no cameras, no settings.
    ctx_->prog.cancel = 1;
    EXPECT_EQ(a_.plain(&rms, ctx_), 0);
    ctx_->prog.cancel = 0;
    EXPECT_EQ(ceres_sparse_bundle_adjustment(1, a_.cam_index.data(), a_.cams.data(), a_.nphoto(),
                                             a_.photo_index.data(), a_.exts.data(), 0, a_.obs_ptrs.data(),
                                             a_.npoint(), a_.point_index.data(), a_.pts.data(), 0, nullptr, 0,
                                             nullptr, 0, nullptr, nullptr, &rms, &a_.cfg, nullptr, 0),
              0);
    EXPECT_EQ(ceres_sparse_bundle_adjustment_calib(0, a_.cam_index.data(), a_.cams.data(), a_.nphoto(),
                                                   a_.photo_index.data(), a_.exts.data(), a_.nobs(),
                                                   a_.obs_ptrs.data(), a_.npoint(), a_.point_index.data(),
                                                   a_.pts.data(), 0, nullptr, 0, nullptr, 0, nullptr, nullptr, &rms,
                                                   &a_.cfg, nullptr, 0),
              0);
    EXPECT_EQ(ceres_sparse_bundle_adjustment_calib(1, a_.cam_index.data(), a_.cams.data(), a_.nphoto(),
                                                   a_.photo_index.data(), a_.exts.data(), a_.nobs(),
                                                   a_.obs_ptrs.data(), a_.npoint(), a_.point_index.data(),
                                                   a_.pts.data(), 0, nullptr, 0, nullptr, 0, nullptr, nullptr, &rms,
                                                   nullptr, nullptr, 0),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A refusal is not a failure: the return value is 0 in both cases, and only this code tells
    // them apart.
    EXPECT_EQ(ceres_sparse_bundle_adjustment_last_failure(), 0);
    EXPECT_EQ(rms, -7.0);
    EXPECT_EQ(std::memcmp(a_.exts.data(), before.data(), before.size() * sizeof(sba_ext_t)), 0);
}

int32_t cancel_on_first_iteration(vexa_t *ctx, void *)
{
    // Waits for step 1, so the solve has really begun before the flag is raised. The return value
    // is the same either way; the stop comes from the flag.
    if (ctx->prog.step >= 1)
        ctx->prog.cancel = 1;
    return 1;
}

TEST_F(EntryBehaviour, CancelDuringTheSolveWritesNothingBackButGivesTheRms)
{
    vexa_set_prog_cb(nullptr, cancel_on_first_iteration, nullptr);
    const std::vector<sba_ext_t> exts = a_.exts;
    const std::vector<wpt_t> points = a_.points;
    double rms = -1.0;
    EXPECT_EQ(a_.plain(&rms, ctx_, 1), 0);
    EXPECT_EQ(ceres_sparse_bundle_adjustment_last_failure(), 0);
    // The rms was -1 before the call, so a positive value shows it was written even though poses
    // and points were not.
    EXPECT_GT(rms, 0.0);
    EXPECT_EQ(std::memcmp(a_.exts.data(), exts.data(), exts.size() * sizeof(sba_ext_t)), 0);
    EXPECT_EQ(std::memcmp(a_.points.data(), points.data(), points.size() * sizeof(wpt_t)), 0);
    EXPECT_EQ(ctx_->prog.total, 0);  // the phase ended with the solve
}

TEST_F(EntryBehaviour, ProgressFollowsTheIterations)
{
    // A short limit suffices, as only the end state matters: the progress total must be back at
    // zero after a normal finish as well as after a cancel.
    a_.cfg.iter = 3;
    EXPECT_EQ(a_.plain(nullptr, ctx_, 1), 1);
    EXPECT_EQ(ctx_->prog.total, 0);
}

TEST_F(EntryBehaviour, FailuresAreCaughtAndKeptPerThread)
{
    const std::vector<sba_ext_t> exts = a_.exts;
    double rms = -3.0;
    // The hook throws inside the entry, which must turn the exception into a return of 0, one line
    // on stderr and a failure code: 1 for exhausted memory, 2 for any other exception tried here.
    set_entry_test_hook([] { throw std::bad_alloc(); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(a_.plain(&rms), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "SFM_BA_FAILURE reason=out_of_memory entry=ceres_sparse_bundle_adjustment\n");
    EXPECT_EQ(ceres_sparse_bundle_adjustment_last_failure(), 1);
    // Asked twice on purpose: reading the code must not clear it.
    EXPECT_EQ(ceres_sparse_bundle_adjustment_last_failure(), 1);
    EXPECT_EQ(rms, -3.0);
    EXPECT_EQ(std::memcmp(a_.exts.data(), exts.data(), exts.size() * sizeof(sba_ext_t)), 0);
    int other_thread = -1;
    // A new thread has had no failure of its own and must see 0. The join makes the result
    // complete before it is read.
    std::thread([&] { other_thread = ceres_sparse_bundle_adjustment_last_failure(); }).join();
    EXPECT_EQ(other_thread, 0);

    set_entry_test_hook([] { throw std::runtime_error("no"); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(a_.calib(&rms), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "SFM_BA_FAILURE reason=exception entry=ceres_sparse_bundle_adjustment_calib\n");
    EXPECT_EQ(ceres_sparse_bundle_adjustment_last_failure(), 2);

    // With the hook gone the same data adjusts normally, and that success resets the code left by
    // the failure before.
    set_entry_test_hook(nullptr);
    EXPECT_EQ(a_.plain(&rms), 1);
    EXPECT_EQ(ceres_sparse_bundle_adjustment_last_failure(), 0);
}

TEST_F(EntryBehaviour, DiagnosticLinesFollowTheSwitch)
{
    const struct {
        const char *value;
        bool lines;
    } cases[] = {{"1", true}, {"yes", false}, {nullptr, false}};
    // Only the exact value "1" turns the lines on. The switch changes between calls of one
    // process, so the entry has to look it up on each call; a value remembered from the first pass
    // would fail the other two.
    for (const auto &c : cases) {
        if (c.value)
            setenv("VARELTO_BA_DIAGNOSTICS", c.value, 1);
        else
            unsetenv("VARELTO_BA_DIAGNOSTICS");
        Adjustment a = make_adjustment(small_bundle_block(), 0.3, 0.0);
        a.cfg.iter = 2;
        testing::internal::CaptureStderr();
        EXPECT_EQ(a.plain(nullptr), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        // The comparison with c.lines checks presence and absence alike. SPARSE_SCHUR is expected
        // because 8 cameras are far below the limits for the iterative solver.
        EXPECT_EQ(err.find("SFM_BA_START stage=Bundle adjustment... solver=SPARSE_SCHUR cameras=8 points=150") !=
                      std::string::npos,
                  c.lines)
            << err;
        EXPECT_EQ(err.find("Bundle adjustment... solver=SPARSE_SCHUR threads=") != std::string::npos, c.lines) << err;
    }
}

TEST_F(EntryBehaviour, ReportAppendsTitleCountsAndTheSolversReport)
{
    varelto::test::ScratchDir dir;
    // A path longer than 1024 bytes is written like any other.
    std::filesystem::path folder = dir.path();
    // Five names of 230 characters plus separators add 1155 bytes, past 1024, while each name
    // stays under the usual limit of 255 for one path component.
    for (char c : {'a', 'b', 'c', 'd', 'e'})
        folder /= std::string(230, c);
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "report.txt").string();
    ASSERT_GT(path.size(), 1024u);
    // The second run starts from the poses and points the first one adjusted, and must add its
    // report to the file instead of replacing it.
    for (int run = 0; run < 2; ++run)
        ASSERT_EQ(ceres_sparse_bundle_adjustment(1, a_.cam_index.data(), a_.cams.data(), a_.nphoto(),
                                                 a_.photo_index.data(), a_.exts.data(), a_.nobs(), a_.obs_ptrs.data(),
                                                 a_.npoint(), a_.point_index.data(), a_.pts.data(), 0, nullptr, 0,
                                                 nullptr, 0, nullptr, path.c_str(), nullptr, &a_.cfg, nullptr, 0),
                  1);
    FILE *f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f))
        text.append(buf, n);
    std::fclose(f);
    const std::string header = "Bundle adjustment...\nVarelto\nPhoto number:8\nImage point number:" +
                               std::to_string(a_.nobs()) + "\n3D point number:150\n";
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // file begins with the header.
    EXPECT_EQ(text.rfind(header, 0), 0u);
    EXPECT_NE(text.find(header, 1), std::string::npos);  // the second run appended
    EXPECT_NE(text.find("Termination:"), std::string::npos);
}

}  // namespace
}  // namespace varelto::ceres_sba
