// The engine's own sparse bundle adjustments on small noise-free strip blocks:
// agreement with the solver-based adjustment and the truth, the fixed-point
// and fixed-photo variants, the text report, refusals and allocation failures.
#include <cmath>
#include <cstdarg>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/testing/synthetic_block.h"
#include "orientation/sparse_adjustment/normal_equations.h"
#include "orientation/sparse_adjustment/work_arena.h"
#include "test_support.h"
#include "vexa.h"

namespace varelto::sba {
namespace {

using geometry::test::Block;
using geometry::test::make_strip_block;
using geometry::test::StripBlockSpec;

// Settings shared by the tests; a test that needs other values changes its own copy in
// Problem::cfg.
sba_cfg_t default_settings()
{
    sba_cfg_t c{};
    // These are standard deviations, and the report tests expect the weights that follow from
    // them: 1 / 0.005² = 40000 for control, 1 / 5² = 0.04 and 1 / 10² = 0.01 for positions. The
    // angle value is in degrees: (180 / pi / 10)² = 32.83. Changing a number here changes those
    // expected report lines.
    c.ctrl = 0.005, c.gpsh = 5.0, c.gpsv = 10.0, c.imu = 10.0, c.scalestd = 0.005;
    c.iter = 20;
    return c;
}

// Two strips of six photos, built once and handed out as const. Tests get their own changeable
// arrays from it through make_problem().
const Block &small_block()
{
    static const Block b = [] {
        StripBlockSpec spec;
        spec.strips = 2, spec.per_strip = 6, spec.points = 240, spec.min_views = 3;
        return make_strip_block(spec);
    }();
    return b;
}

// The arrays of one adjustment of a block: exact observations, poses and
// points perturbed from the truth.
struct Problem {
    std::vector<sba_cam_t> cams;
    // make_problem() fills these with one camera index per photo, 0 throughout, and with the plain
    // positions 0, 1, 2 and so on for photos and points.
    std::vector<int32_t> cam_index, photo_index, point_index;
    // exts holds the starting poses before a run and the adjusted ones after it. pos holds the
    // position and attitude priors and stays empty unless a test fills it, so its size doubles as
    // the prior count.
    std::vector<sba_ext_t> exts, truth_exts, pos;
    std::vector<wpt_t> points, truth_points;
    // Points into points, as obs_ptrs does into obs. Copying a Problem copies the addresses too,
    // so the copy still refers to the arrays of the original until relink() is called on it.
    std::vector<wpt_t *> pts;
    std::vector<xpt_t> obs;
    std::vector<xpt_t *> obs_ptrs;
    std::vector<ctrl_t> ctrls;
    std::vector<scale_t> scales;
    sba_cfg_t cfg = default_settings();

    int32_t nphoto() const { return int32_t(exts.size()); }
    int32_t npoint() const { return int32_t(pts.size()); }
    int32_t nobs() const { return int32_t(obs_ptrs.size()); }

    // Rebuilds both pointer lists from the current arrays. It must follow each copy of a Problem
    // and any change that may move the elements; otherwise a run would read and adjust another
    // problem's points, or freed memory.
    void relink()
    {
        pts.clear();
        for (auto &p : points)
            pts.push_back(&p);
        obs_ptrs.clear();
        for (auto &o : obs)
            obs_ptrs.push_back(&o);
    }
    // Runs the own adjustment on the arrays in place and returns the entry's result, 1 for success
    // and 0 for a refused or failed run. A null report or rms means that output is not wanted.
    int plain(const char *report = nullptr, double *rms = nullptr)
    {
        return sparse_bundle_adjustment(1, cam_index.data(), cams.data(), nphoto(), photo_index.data(), exts.data(),
                                        nobs(), obs_ptrs.data(), npoint(), point_index.data(), pts.data(),
                                        int32_t(ctrls.size()), ctrls.data(), int32_t(pos.size()), pos.data(),
                                        int32_t(scales.size()), scales.data(), report, rms, &cfg, nullptr, 0);
    }
    // The same inputs given to the solver-based entry, without a report. Comparisons need a
    // relinked copy of the problem, since this run also adjusts in place.
    int ceres(double *rms = nullptr)
    {
        return ceres_sparse_bundle_adjustment(1, cam_index.data(), cams.data(), nphoto(), photo_index.data(),
                                              exts.data(), nobs(), obs_ptrs.data(), npoint(), point_index.data(),
                                              pts.data(), int32_t(ctrls.size()), ctrls.data(), int32_t(pos.size()),
                                              pos.data(), int32_t(scales.size()), scales.data(), nullptr, rms, &cfg,
                                              nullptr, 0);
    }
    int fix_point(const char *report = nullptr, double *rms = nullptr)
    {
        return sparse_bundle_adjustment_fix_point(1, cam_index.data(), cams.data(), nphoto(), photo_index.data(),
                                                  exts.data(), nobs(), obs_ptrs.data(), npoint(),
                                                  point_index.data(), pts.data(), int32_t(ctrls.size()), ctrls.data(),
                                                  int32_t(pos.size()), pos.data(), int32_t(scales.size()),
                                                  scales.data(), report, rms, &cfg, nullptr, 0);
    }
    // Takes one flag byte per photo, so flags must be as long as exts. This entry has no
    // parameters for control points, priors or scale bars; whatever the Problem holds of them does
    // not reach it.
    int fixed(const std::vector<uint8_t> &flags, const char *report = nullptr, double *rms = nullptr)
    {
        return sparse_bundle_adjustment_fixed(1, cam_index.data(), cams.data(), nphoto(), photo_index.data(),
                                              exts.data(), flags.data(), nobs(), obs_ptrs.data(), npoint(),
                                              point_index.data(), pts.data(), report, rms, &cfg, nullptr, 0);
    }
};

// Each shift is the largest change either way: 0.3 moves a coordinate by a uniform amount between
// -0.3 and 0.3, and the angle shift is in radians. The seed fixes the sequence, so a test sees the
// same start on each run. Poses draw before points, and a shift of 0 still uses up its draws while
// leaving the values at the truth.
Problem make_problem(const Block &b, double pose_shift, double angle_shift, double point_shift, unsigned seed = 3)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> sym(-1.0, 1.0);
    Problem a;
    a.cams.push_back(b.cams[0]);
    a.truth_exts = b.exts;
    a.exts = b.exts;
    for (auto &e : a.exts) {
        e.xs += pose_shift * sym(rng), e.ys += pose_shift * sym(rng), e.zs += pose_shift * sym(rng);
        e.phi += angle_shift * sym(rng), e.omega += angle_shift * sym(rng), e.kapa += angle_shift * sym(rng);
    }
    for (size_t i = 0; i < b.exts.size(); ++i) {
        a.cam_index.push_back(0);
        a.photo_index.push_back(int32_t(i));
    }
    a.truth_points = b.points;
    a.points = b.points;
    for (auto &p : a.points)
        p.x += point_shift * sym(rng), p.y += point_shift * sym(rng), p.z += point_shift * sym(rng);
    for (size_t i = 0; i < b.points.size(); ++i)
        a.point_index.push_back(int32_t(i));
    // Flattens the per-point lists, so the observations of a point lie next to one another, in the
    // order of the points. They are copied unchanged and fit the true poses and points.
    for (const auto &per_point : b.observations)
        for (const xpt_t &o : per_point)
            a.obs.push_back(o);
    // Done last, because push_back may move the elements while the arrays grow. Returning the
    // struct keeps the vectors' buffers, so the addresses remain good in the caller's object.
    a.relink();
    return a;
}

// Control points at the truth, spread over the block.
void add_control(Problem &a, int every)
{
    // With the 240 points asked for in small_block(), every = 20 gives 12 control points and every
    // = 40 gives 6. The coordinates are the true ones, while the point itself keeps its perturbed
    // start and has just its type changed. Points are marked here, so a test that compares them
    // byte by byte must take its snapshot afterwards.
    for (size_t p = 0; p < a.truth_points.size(); p += size_t(every)) {
        ctrl_t c{};
        c.type = 2, c.wid = a.truth_points[p].id;
        c.x = a.truth_points[p].x, c.y = a.truth_points[p].y, c.z = a.truth_points[p].z;
        a.points[p].type = 3;
        a.ctrls.push_back(c);
    }
}

// Lets a noise-free block converge fully: the runs' fixed pixel-rms stop
// would otherwise end them as soon as the image rms passes below 0.3.
struct FullConvergence {
    // A scope guard around a global setting. The destructor also runs when a failed ASSERT leaves
    // the test early, so the lifted stop does not carry over into later tests. Runs that need the
    // usual stop have to come before the guard or outside its scope.
    FullConvergence() { set_stop_rms_for_tests(0.0); }
    ~FullConvergence() { set_stop_rms_for_tests(-1.0); }
};

// Relative for large values and absolute for small ones, so values near zero do not inflate the
// result. 100.5 against 100 gives 0.005, and 0.003 against 0.001 gives 0.002 rather than 2.
double rel(double a, double b) { return std::fabs(a - b) / std::fmax(1.0, std::fabs(b)); }

// Largest relative difference of poses and points between two problems.
double largest_difference(const Problem &a, const std::vector<sba_ext_t> &exts, const std::vector<wpt_t> &points)
{
    // Poses and points share one maximum, so a single bound covers coordinates and angles. The
    // loops run over the reference arrays, and the problem must have at least as many entries.
    double m = 0.0;
    for (size_t i = 0; i < exts.size(); ++i) {
        const sba_ext_t &x = a.exts[i], &y = exts[i];
        for (double d : {rel(x.xs, y.xs), rel(x.ys, y.ys), rel(x.zs, y.zs), rel(x.phi, y.phi), rel(x.omega, y.omega),
                         rel(x.kapa, y.kapa)})
            m = std::fmax(m, d);
    }
    for (size_t i = 0; i < points.size(); ++i)
        for (double d : {rel(a.points[i].x, points[i].x), rel(a.points[i].y, points[i].y),
                         rel(a.points[i].z, points[i].z)})
            m = std::fmax(m, d);
    return m;
}

TEST(SparseAdjustment, AgreesWithTheSolverAndTheTruthWithControlPoints)
{
    Problem own = make_problem(small_block(), 0.3, 0.003, 0.2);
    add_control(own, 20);
    // Both copies are taken before any run, so the three adjustments begin from identical values.
    Problem solver = own, stopped = own;
    solver.relink(), stopped.relink();
    // With the usual stop the run ends once the image rms is below 0.3 px.
    double rms = -1.0;
    // Must run before the FullConvergence guard below, which removes the stop tested here.
    ASSERT_EQ(stopped.plain(nullptr, &rms), 1);
    EXPECT_LT(rms, 0.3);
    EXPECT_LT(largest_difference(stopped, stopped.truth_exts, stopped.truth_points), 0.2);

    FullConvergence full;
    // Driving the rms down to rounding level may take more updates than the 20 of the default
    // settings.
    own.cfg.iter = 50;
    ASSERT_EQ(own.plain(nullptr, &rms), 1);
    ASSERT_EQ(solver.ceres(), 1);
    EXPECT_LT(rms, 1e-6);
    // Agreement with the solver and with the truth are checked separately: two adjustments could
    // agree with each other and still both be wrong.
    EXPECT_LT(largest_difference(own, solver.exts, solver.points), 1e-6);
    EXPECT_LT(largest_difference(own, own.truth_exts, own.truth_points), 1e-6);
    // The residuals of the last evaluation are left in the observations.
    for (const xpt_t &o : own.obs)
        ASSERT_LT(std::hypot(o.u1, o.v1), 1e-5);
}

// Exact scale bars between neighbouring points, every stride-th point.
void add_scale_bars(Problem &a, int stride)
{
    // Bars join points k and k + 1 for k = 0, stride, 2 * stride and so on; 240 points with a
    // stride of 40 give 6 bars. The test on k + 1 keeps the second end inside the array. Lengths
    // come from the true points, so the bars fit the block exactly.
    for (int k = 0; k + 1 < a.npoint(); k += stride) {
        const wpt_t &l = a.truth_points[size_t(k)], &r = a.truth_points[size_t(k + 1)];
        a.scales.push_back({l.id, r.id, std::sqrt((l.x - r.x) * (l.x - r.x) + (l.y - r.y) * (l.y - r.y) +
                                                  (l.z - r.z) * (l.z - r.z))});
    }
}

// Moves the starting photo centres so that their offsets from the truth have
// zero mean: with control points and priors at the truth the runs' prior
// shift is then nil and both solvers minimise the same sums.
void centre_start_offsets(Problem &a)
{
    // The sums are divided by the photo count when they are subtracted. Offsets of 0.3 and -0.1
    // have the mean 0.1 and become 0.2 and -0.2: the photos stay scattered but have no common
    // shift. Angles are left alone.
    double m[3] = {0, 0, 0};
    for (size_t i = 0; i < a.exts.size(); ++i) {
        m[0] += a.exts[i].xs - a.truth_exts[i].xs;
        m[1] += a.exts[i].ys - a.truth_exts[i].ys;
        m[2] += a.exts[i].zs - a.truth_exts[i].zs;
    }
    for (auto &e : a.exts)
        e.xs -= m[0] / double(a.exts.size()), e.ys -= m[1] / double(a.exts.size()), e.zs -= m[2] / double(a.exts.size());
}

TEST(SparseAdjustment, AgreesWithTheSolverWithPositionPriorsAndScaleBars)
{
    Problem own = make_problem(small_block(), 0.3, 0.003, 0.2, 9);
    centre_start_offsets(own);
    add_control(own, 40);
    // Whole poses are copied, so the priors hold true angles as well as true positions, and both
    // take part in the sums.
    own.pos = own.truth_exts;
    add_scale_bars(own, 40);
    // The copy is made once control points, priors and bars are all in place, so the solver gets
    // the same terms.
    Problem solver = own;
    solver.relink();
    FullConvergence full;
    own.cfg.iter = 50;
    ASSERT_EQ(own.plain(), 1);
    ASSERT_EQ(solver.ceres(), 1);
    EXPECT_LT(largest_difference(own, solver.exts, solver.points), 1e-6);
    EXPECT_LT(largest_difference(own, own.truth_exts, own.truth_points), 1e-6);
    EXPECT_LT(largest_difference(solver, solver.truth_exts, solver.truth_points), 1e-6);
}

// Priors that disagree with the block (noisy positions, bars longer than the
// block's distances) leave a minimum away from the truth, with residuals in
// every term. Without control points and attitude priors both solvers
// minimise the same sums: the own run must reach the solver's minimum rather
// than stall short of it, and must come back to its own result when started
// from the solver's (the solver stops at a relative change of the sum of
// 1e-6, which leaves it up to about 1e-4 away along the weakly determined
// directions).
TEST(SparseAdjustment, ReachesTheSolversMinimumWithDisagreeingPriors)
{
    Problem own = make_problem(small_block(), 0.3, 0.003, 0.2, 5);
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 0.02);
    // The priors start at the truth and then get noise of 0.02 in each coordinate, the same size
    // as the standard deviation set for them below.
    own.pos = own.truth_exts;
    for (auto &p : own.pos)
        p.xs += noise(rng), p.ys += noise(rng), p.zs += noise(rng);
    add_scale_bars(own, 30);
    // A bar of 10 becomes 10.005, which is one standard deviation of the scale setting. The bars
    // now ask for a block slightly larger than the priors do.
    for (auto &s : own.scales)
        s.length *= 1.0005;
    own.cfg.imu = 0.0;
    // Positions firm enough to pull against the scale bars.
    own.cfg.gpsh = own.cfg.gpsv = 0.02;
    own.cfg.iter = 50;
    // Copied after the settings are changed, because cfg is part of the Problem and both runs must
    // weigh the terms alike.
    Problem solver = own;
    solver.relink();
    FullConvergence full;
    ASSERT_EQ(own.plain(), 1);
    ASSERT_EQ(solver.ceres(), 1);
    // Makes sure the case is a real one. If the minimum lay at the truth, the comparisons below
    // would show nothing beyond the earlier tests.
    EXPECT_GT(largest_difference(solver, solver.truth_exts, solver.truth_points), 1e-3) << "a minimum off the truth";
    EXPECT_LT(largest_difference(own, solver.exts, solver.points), 2e-4);
    // Starts the own run from the solver's result. It must land on the own minimum again within
    // 1e-6, a much tighter bound than the 2e-4 allowed between the two solvers.
    Problem again = solver;
    again.relink();
    ASSERT_EQ(again.plain(), 1);
    EXPECT_LT(largest_difference(again, own.exts, own.points), 1e-6);
}

// With precise observations (0.1 px) the image rms passes below 0.3 px well
// before the block has converged; the pixel-rms stop must wait until the
// steps have settled, so the run ends where a fully converged one does.
TEST(SparseAdjustment, APreciseBlockIsNotStoppedBeforeItConverges)
{
    Problem stopped = make_problem(small_block(), 0.3, 0.003, 0.2, 13);
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 0.1);
    // Noise goes into the measured coordinates before the copy is taken, so both runs adjust the
    // same observations and should share one minimum.
    for (auto &o : stopped.obs)
        o.u += noise(rng), o.v += noise(rng);
    add_control(stopped, 20);
    stopped.cfg.iter = 50;
    Problem full = stopped;
    full.relink();
    double rms = -1.0;
    ASSERT_EQ(stopped.plain(nullptr, &rms), 1);
    EXPECT_LT(rms, 0.3);
    {
        // The guard lives in this block alone. The first run is already finished by then and has
        // used the usual stop.
        FullConvergence lifted;
        ASSERT_EQ(full.plain(), 1);
    }
    EXPECT_LT(largest_difference(stopped, full.exts, full.points), 1e-4);  // 0.08 when it stopped at 0.3 px
}

// The photo and point coefficients of the linearisation are the derivatives
// of the computed image coordinates, whatever the measured ones: taken with
// the measured coordinates they would be off by the residual, and the sum of
// those errors times the residuals would move the solution off the minimum.
TEST(SparseAdjustment, LinearisationMatchesNumericalDerivatives)
{
    struct Case {
        double phi, omega, kapa;
        double X, Y, Z;
    };
    const Case cases[] = {
        {0.01, -0.02, 0.3, 12.0, -7.0, 2.0},
        {-0.15, 0.2, 3.0, -20.0, 15.0, -1.0},
        {0.3, 0.25, -1.2, 5.0, 30.0, 4.0},
    };
    const double fx = 1800.0, fy = 1750.0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kapa);
        sba_ext_t e{};
        e.xs = 1.0, e.ys = -2.0, e.zs = 100.0, e.phi = c.phi, e.omega = c.omega, e.kapa = c.kapa;
        Inputs in;
        // The smallest input that build_pose_table() needs here: one photo. in.exts points at the
        // pose, so changing what it points to changes the next table.
        in.nphoto = 1, in.exts = &e;
        double pose[12];
        build_pose_table(in, nullptr, nullptr, pose);
        const double P[3] = {c.X, c.Y, c.Z};
        double r[2];
        // With measured coordinates of zero the residual, measured minus computed, is just the
        // negated computed coordinate, which is where the sign change below comes from. Null for
        // the last two arguments asks for no coefficients.
        collinearity(pose, P, 0.0, 0.0, fx, fy, r, nullptr, nullptr);
        const double x = -r[0], y = -r[1];  // computed coordinates
        // Both are stored row by row, the x row first. Ap has two rows of six in the order phi,
        // omega, kapa, xs, ys, zs, and Aq two rows of three for X, Y, Z.
        double Ap[12], Aq[6];
        collinearity(pose, P, x + 40.0, y - 25.0, fx, fy, r, Ap, Aq);  // measured 47 px away
        const double h = 1e-7;
        // Unknowns 0 to 5 are the pose and 6 to 8 the point. Each pass starts from fresh copies of
        // both, so exactly one value differs from the base by h.
        for (int k = 0; k < 9; ++k) {
            sba_ext_t moved = e;
            double Q[3] = {P[0], P[1], P[2]};
            double *params[9] = {&moved.phi, &moved.omega, &moved.kapa, &moved.xs, &moved.ys, &moved.zs,
                                 &Q[0],      &Q[1],        &Q[2]};
            *params[k] += h;
            in.exts = &moved;
            double pose2[12], r2[2];
            // The table is derived from the pose, so it has to be rebuilt for a moved pose before
            // the coordinates are computed again.
            build_pose_table(in, nullptr, nullptr, pose2);
            collinearity(pose2, Q, 0.0, 0.0, fx, fy, r2, nullptr, nullptr);
            // computed = -r2; derivative of the computed coordinates
            const double nx = (-r2[0] - x) / h, ny = (-r2[1] - y) / h;
            // For k = 7, the Y of the point, this reads Aq[1] for the x row and Aq[4] for the y
            // row.
            const double ax = k < 6 ? Ap[k] : Aq[k - 6], ay = k < 6 ? Ap[6 + k] : Aq[3 + k - 6];
            EXPECT_NEAR(ax, nx, 1e-5 * std::fmax(1.0, std::fabs(nx))) << "x row, unknown " << k;
            EXPECT_NEAR(ay, ny, 1e-5 * std::fmax(1.0, std::fabs(ny))) << "y row, unknown " << k;
        }
        in.exts = &e;
    }
}

TEST(SparseAdjustment, FixedPointsRecoverPosesAndKeepPointsBitIdentical)
{
    Problem a = make_problem(small_block(), 0.0, 0.0, 0.0);
    a.points = a.truth_points;
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> sym(-1.0, 1.0);
    const double degree = M_PI / 180.0;
    // Positions move by up to one unit and angles by up to one degree, about 0.017 rad. That is a
    // rougher start than in the tests above, while the points stay at the truth and tie the poses
    // down.
    for (auto &e : a.exts) {
        e.xs += sym(rng), e.ys += sym(rng), e.zs += sym(rng);
        e.phi += degree * sym(rng), e.omega += degree * sym(rng), e.kapa += degree * sym(rng);
    }
    add_control(a, 30);
    a.relink();
    // Taken after add_control(), which changes the type of some points; an earlier snapshot would
    // differ from the result for that reason alone.
    const std::vector<wpt_t> before = a.points;
    FullConvergence full;
    a.cfg.iter = 50;
    double rms = -1.0;
    ASSERT_EQ(a.fix_point(nullptr, &rms), 1);
    // A byte comparison also catches a coordinate rewritten with a rounding difference, which a
    // tolerance would let through, and covers the id and type of each point.
    EXPECT_EQ(std::memcmp(before.data(), a.points.data(), sizeof(wpt_t) * before.size()), 0);
    EXPECT_LT(rms, 1e-6);
    EXPECT_LT(largest_difference(a, a.truth_exts, a.truth_points), 1e-6);
}

TEST(SparseAdjustment, FixedPhotosStayBitIdentical)
{
    Problem a = make_problem(small_block(), 0.2, 0.002, 0.2);
    // Two photos at the truth hold the datum (with their scale).
    std::vector<uint8_t> flags(a.exts.size(), 0);
    // The held photos are put back to the truth first. A held pose is not corrected, so a
    // perturbed one would bend the whole block and the comparison with the truth below could not
    // hold.
    for (size_t i : {size_t(0), size_t(7)}) {
        flags[i] = 1;
        a.exts[i] = a.truth_exts[i];
    }
    const std::vector<sba_ext_t> before = a.exts;
    double rms = -1.0;
    FullConvergence full;
    a.cfg.iter = 50;
    ASSERT_EQ(a.fixed(flags, nullptr, &rms), 1);
    EXPECT_LT(rms, 1e-3);
    for (size_t i : {size_t(0), size_t(7)})
        EXPECT_EQ(std::memcmp(&before[i], &a.exts[i], sizeof(sba_ext_t)), 0);
    EXPECT_LT(largest_difference(a, a.truth_exts, a.truth_points), 1e-4);
}

TEST(SparseAdjustment, AllPhotosFixedAdjustsThePointsAlone)
{
    // The poses keep their true values and the points are up to 0.3 off. With no pose free, each
    // point is determined by its own rays from the held photos.
    Problem a = make_problem(small_block(), 0.0, 0.0, 0.3);
    const std::vector<sba_ext_t> before = a.exts;
    const std::vector<uint8_t> flags(a.exts.size(), 1);
    FullConvergence full;
    a.cfg.iter = 50;
    ASSERT_EQ(a.fixed(flags), 1);
    EXPECT_EQ(std::memcmp(before.data(), a.exts.data(), sizeof(sba_ext_t) * before.size()), 0);
    EXPECT_LT(largest_difference(a, a.truth_exts, a.truth_points), 1e-5);
}

TEST(SparseAdjustment, RefusesEmptyProblemsAndBadArguments)
{
    varelto::test::ScratchDir dir;
    const std::string report = dir.file("report.txt");
    sba_cfg_t cfg = default_settings();
    // All counts are zero and all arrays null. Each of the three entries has to return 0 for this
    // before it opens the report, which is why the file must not exist afterwards.
    EXPECT_EQ(sparse_bundle_adjustment(0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, 0,
                                       nullptr, 0, nullptr, 0, nullptr, report.c_str(), nullptr, &cfg, nullptr, 0),
              0);
    EXPECT_EQ(sparse_bundle_adjustment_fixed(0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, 0,
                                             nullptr, nullptr, report.c_str(), nullptr, &cfg, nullptr, 0),
              0);
    EXPECT_EQ(sparse_bundle_adjustment_fix_point(0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, nullptr,
                                                 nullptr, 0, nullptr, 0, nullptr, 0, nullptr, report.c_str(), nullptr,
                                                 &cfg, nullptr, 0),
              0);
    EXPECT_FALSE(std::filesystem::exists(report)) << "a refused run writes nothing";

    Problem a = make_problem(small_block(), 0.1, 0.001, 0.1);
    // Kept to show, after the two refused calls below, that the poses were not touched.
    const std::vector<sba_ext_t> before = a.exts;
    EXPECT_EQ(sparse_bundle_adjustment(1, a.cam_index.data(), a.cams.data(), a.nphoto(), a.photo_index.data(),
                                       a.exts.data(), a.nobs(), a.obs_ptrs.data(), a.npoint(), a.point_index.data(),
                                       a.pts.data(), 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, 0),
              0)
        << "no settings";
    // The arrays are complete except that three control points are announced with a null array.
    // The call must be turned down rather than read through the null pointer.
    EXPECT_EQ(sparse_bundle_adjustment(1, a.cam_index.data(), a.cams.data(), a.nphoto(), a.photo_index.data(),
                                       a.exts.data(), a.nobs(), a.obs_ptrs.data(), a.npoint(), a.point_index.data(),
                                       a.pts.data(), 3, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, &a.cfg,
                                       nullptr, 0),
              0)
        << "a count without its array";
    EXPECT_EQ(std::memcmp(before.data(), a.exts.data(), sizeof(sba_ext_t) * before.size()), 0);
}

// Every allocation of a run fails in turn: each such run returns 0 (the
// sanitizer's leak check covers the freeing), and a run without injection
// succeeds.
TEST(SparseAdjustment, AllocationFailuresReturnZeroAndFreeEverything)
{
    // Variant 0 is the plain run, 1 the fixed-point run and 2 the fixed-photo run with no photo
    // held.
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        int failures = 0;
        // n counts up by one until a run gets through, so the failure moves step by step through
        // the allocations of the run. The problem is built anew each time because a failed run may
        // already have changed its arrays.
        for (int n = 0;; ++n) {
            Problem a = make_problem(small_block(), 0.1, 0.001, 0.1);
            add_control(a, 20);
            add_scale_bars(a, 30);  // the plain run couples the bars' ends
            a.cfg.iter = 2;
            fail_allocation_after(n);
            const std::vector<uint8_t> flags(a.exts.size(), 0);
            const int ok = variant == 0 ? a.plain() : variant == 1 ? a.fix_point() : a.fixed(flags);
            // Injection is switched off before anything is checked, so it cannot affect the checks
            // or the next problem.
            fail_allocation_after(-1);
            if (ok) {
                // More than ten runs must have failed before the first success. This shows that
                // the injection really reaches the allocations; if it had no effect, n = 0 would
                // succeed at once.
                EXPECT_GT(failures, 10);
                break;
            }
            ++failures;
            // Ends the loop when runs keep failing, whatever n is.
            ASSERT_LT(n, 200) << "never succeeds";
        }
    }
}

TEST(SparseAdjustment, ConjugateGradientsAreCapped)
{
    for (int photos : {10, 20}) {
        SCOPED_TRACE(photos);
        StripBlockSpec spec;
        // 10 photos become two strips of 5, and 20 become two strips of 10.
        spec.strips = 2, spec.per_strip = photos / 2, spec.points = 200, spec.min_views = 3;
        const Block b = make_strip_block(spec);
        Problem a = make_problem(b, 0.5, 0.005, 0.3);
        // The inputs are filled by hand because this test calls the internal steps directly, to
        // get at the iteration count that the public entries do not return. They hold pointers
        // into the Problem, which must outlive them.
        Inputs in;
        in.ncam = 1, in.cam_index = a.cam_index.data(), in.cams = a.cams.data();
        in.nphoto = a.nphoto(), in.photo_index = a.photo_index.data(), in.exts = a.exts.data();
        in.nobs = a.nobs(), in.obs = a.obs_ptrs.data();
        in.npoint = a.npoint(), in.point_index = a.point_index.data(), in.pts = a.pts.data();
        // Declared before the table, the normals and the work space that are set up from it, so it
        // is destroyed after them. The setup order matters too: the normals are sized from the
        // finished observation table.
        WorkArena arena;
        ObsTable t;
        Normals n;
        StepWork w;
        ASSERT_TRUE(build_obs_table(arena, in, t));
        ASSERT_TRUE(n.init(arena, t, in.nphoto, in.npoint, true));
        ASSERT_TRUE(w.init(arena, in.nphoto, in.npoint));
        // 12 values of the pose table and 6 pose corrections per photo, and 3 corrections per
        // point.
        std::vector<double> pose(12 * size_t(in.nphoto)), da(6 * size_t(in.nphoto)), db(3 * size_t(in.npoint));
        // The sums are cleared first, then the pose table is built, and then the observations are
        // added using that table. damped_step() needs the finished sums.
        n.zero();
        build_pose_table(in, nullptr, nullptr, pose.data());
        ASSERT_TRUE(accumulate_observations(in, t, pose.data(), AccumulateOptions{}, n, true));
        // A tiny damping leaves the reduced system singular (no datum), so the
        // iteration cannot converge early.
        const int iterations = damped_step(in, n, 1e-10, w, da.data(), db.data());
        EXPECT_GT(iterations, 0);
        // 10 photos have 6 * 10 = 60 pose unknowns, and the bound is that number. 20 photos would
        // have 120, but there the bound is 100.
        EXPECT_LE(iterations, photos == 10 ? 60 : 100);
    }
}

// --- Report ---------------------------------------------------------------
//
// The expected texts are built from the report's line formats: exact lines
// where the values are known in advance (titles, counts, weights, balancing
// factors, the photo table from the adjusted values), and the line's format
// as a pattern where the value comes out of the iteration (rms values).

std::vector<std::string> read_lines(const std::string &path, bool &ends_with_newline)
{
    // Binary mode keeps carriage returns in the text, so the check below can find them on
    // platforms that would otherwise convert line ends.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    ends_with_newline = !text.empty() && text.back() == '\n';
    EXPECT_EQ(text.find('\r'), std::string::npos) << "lines end with LF";
    std::vector<std::string> lines;
    std::string line;
    std::istringstream split(text);
    // getline yields no extra entry for the final newline, but an empty last line does appear:
    // "a\n\n" gives "a" and "". The tests rely on this when they expect "" as the closing line of
    // a report.
    while (std::getline(split, line))
        lines.push_back(line);
    return lines;
}

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against the format string.
std::string printf_string(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char *fmt, ...)
{
    // Longer results would be cut off at 511 characters; the lines built here are much shorter.
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// Six decimals and no exponent, so nan, inf or a value in another format fails the match. It must
// stay above the patterns, which are built from it when the program starts.
const std::string F = "-?[0-9]+\\.[0-9]{6}";  // %f
const std::regex trial_line("curRMS=" + F + ",pvv=" + F + ",pvv0=" + F + ",miu=" + F);
const std::regex step_line("curRMS=" + F + ",rms_xpt=" + F + ",rms_ctrl=" + F + ",rms_pos=" + F + "," + F + "," + F);
// regex_match compares whole lines, so this does not match a trial line even though both begin
// with curRMS=. The tests use that to tell the two apart.
const std::regex fixed_photo_step_line("curRMS=" + F);
const std::string rule(64, '*');

// Reads lines from position i on, the cursor advancing past what matched.
struct Cursor {
    // A reference, so the vector of lines has to outlive the cursor.
    const std::vector<std::string> &lines;
    size_t i = 0;
    void exact(const std::string &s)
    {
        // A failed ASSERT leaves just this helper, not the test, so a caller carries on with the
        // cursor still at the end. The check keeps lines[i] inside the array.
        ASSERT_LT(i, lines.size()) << "missing line: " << s;
        EXPECT_EQ(lines[i], s) << "line " << i + 1;
        // Moves on after a mismatch too, so one wrong line gives one failure and the lines after
        // it are still compared with the right text.
        ++i;
    }
    void pattern(const std::regex &r, const char *what)
    {
        ASSERT_LT(i, lines.size()) << "missing " << what;
        EXPECT_TRUE(std::regex_match(lines[i], r)) << "line " << i + 1 << " is not a " << what << ": " << lines[i];
        ++i;
    }
    // One or more lines of the pattern.
    int repeated(const std::regex &r, const char *what)
    {
        // The first line is required and reported if it does not fit; further lines are taken
        // while they match. The lines that follow must therefore not fit the same pattern, or they
        // would be swallowed here.
        pattern(r, what);
        int n = 1;
        while (i < lines.size() && std::regex_match(lines[i], r))
            ++i, ++n;
        return n;
    }
    // True when the current line begins with the prefix, and false past the last line, so loops
    // that use it stop at the end of the report.
    bool at(const std::string &prefix) const { return i < lines.size() && lines[i].rfind(prefix, 0) == 0; }
    // Photos are numbered from 1 in the table. Pass the poses as they are after the run, since the
    // rows are compared with all six decimals.
    void photo_table(const std::vector<sba_ext_t> &exts)
    {
        exact(rule);
        exact("[Photo]\tphi\tomega\tkapa\txs\tys\tzs");
        for (size_t k = 0; k < exts.size(); ++k) {
            const sba_ext_t &e = exts[k];
            exact(printf_string("%8d\t%12.6f\t%12.6f\t%12.6f\t%12.6f\t%12.6f\t%12.6f", int(k + 1), e.phi, e.omega, e.kapa,
                         e.xs, e.ys, e.zs));
        }
    }
};

std::string iteration_line(int iter, const Problem &a)
{
    // The factor is the root of observations over records: 1200 observations and 12 control points
    // give the root of 100, printed as 1.000000e+01. A term without records gets 1, which also
    // avoids dividing by zero. The pose factor is expected to be 1 whatever the number of priors.
    auto factor = [&](size_t count) { return count ? std::sqrt(double(a.nobs())) / std::sqrt(double(count)) : 1.0; };
    return printf_string("iter=%d: scale_pose=%.6e, scale_ctrl=%.6e, scale_scale=%.6e (nx=%d,npos=%d,nctrl=%d,nscale=%d)",
                  iter, 1.0, factor(a.ctrls.size()), factor(a.scales.size()), a.nobs(),
                  int(a.pos.size()), int(a.ctrls.size()), int(a.scales.size()));
}

TEST(SparseAdjustmentReport, PlainRunWithControlAndPriors)
{
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("plain report.txt");
    Problem a = make_problem(small_block(), 0.3, 0.003, 0.2);
    add_control(a, 20);
    a.pos = a.truth_exts;
    a.cfg.iter = 3;
    ASSERT_EQ(a.plain(path.c_str()), 1);

    bool newline = false;
    const auto lines = read_lines(path, newline);
    Cursor c{lines};
    c.exact("Sparse bundle adjustment");
    c.exact("Varelto");
    c.exact(printf_string("Photo number:%d", a.nphoto()));
    c.exact(printf_string("Image point number:%d", a.nobs()));
    c.exact(printf_string("3D point number:%d", a.npoint()));
    c.exact(printf_string("Ground Control Point:%d", int(a.ctrls.size())));
    c.exact("lastRMS=0.000000");
    c.exact("Control point weight:40000.00,40000.00");
    c.exact("GPS coordinate weight:0.04,0.01");
    c.exact("IMU angle weight:32.83");
    int iter = 0;
    // Each update writes its iteration line, then one or more trial lines, then one step line. The
    // number of updates is left open, because the run may stop before the three that cfg.iter
    // allows.
    while (c.at("iter=")) {
        c.exact(iteration_line(iter++, a));
        c.repeated(trial_line, "trial line");
        c.pattern(step_line, "step line");
    }
    EXPECT_GE(iter, 1);
    EXPECT_LE(iter, 3);
    c.pattern(std::regex("Total RMS:" + F + "\\(pixel\\)"), "total line");
    // The run has written the adjusted poses back into the problem, so the table can be compared
    // exactly.
    c.photo_table(a.exts);
    c.exact("");
    // Nothing may follow the empty closing line.
    EXPECT_EQ(c.i, lines.size());
    EXPECT_TRUE(newline);
}

TEST(SparseAdjustmentReport, PlainRunWithoutPriorsPrintsZeroWeights)
{
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("r.txt");
    Problem a = make_problem(small_block(), 0.1, 0.001, 0.1);
    a.cfg.iter = 1;
    ASSERT_EQ(a.plain(path.c_str()), 1);
    bool newline = false;
    const auto lines = read_lines(path, newline);
    Cursor c{lines};
    // Skips the two title lines and the four counts, which the plain report test above already
    // compares.
    c.i = 6;
    c.exact("lastRMS=0.000000");
    // The settings still hold their usual values. The weights are printed as zero because there
    // are no control points and no priors to apply them to.
    c.exact("Control point weight:0.00,0.00");
    c.exact("GPS coordinate weight:0.00,0.00");
    c.exact("IMU angle weight:0.00");
    c.exact(iteration_line(0, a));
    c.repeated(trial_line, "trial line");
    c.pattern(step_line, "step line");
    ASSERT_TRUE(c.at("Total RMS:")) << "iter = 1 allows exactly one update";
}

TEST(SparseAdjustmentReport, FixedPointRunsHaveNoEndBlock)
{
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("fix.txt");
    Problem a = make_problem(small_block(), 0.3, 0.003, 0.0);
    add_control(a, 40);
    a.cfg.iter = 4;
    ASSERT_EQ(a.fix_point(path.c_str()), 1);
    // The second run goes to the same path and must add to the file instead of replacing it, so
    // the loop below expects two complete reports. It starts from the poses the first run left
    // behind.
    ASSERT_EQ(a.fix_point(path.c_str()), 1);

    bool newline = false;
    const auto lines = read_lines(path, newline);
    Cursor c{lines};
    // The group captures the iteration number, which is known in advance, while the rms values are
    // matched by format alone.
    const std::regex step("iter=([0-9]+),rms=" + F + ",rms_xpt=" + F);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        c.exact("Sparse bundle adjustment (fix point)");
        c.exact("Varelto");
        c.exact(printf_string("Photo number:%d", a.nphoto()));
        c.exact(printf_string("Image point number:%d", a.nobs()));
        c.exact(printf_string("3D point number:%d", a.npoint()));
        c.exact(printf_string("Ground Control Point:%d", int(a.ctrls.size())));
        c.exact("lastRMS=0.000000");
        c.exact("Control point weight:40000.00,40000.00");
        c.exact("GPS coordinate weight:0.00,0.00");
        c.exact("IMU angle weight:0.00");
        int iter = 0;
        // Both kinds of line begin with iter=. The one with the balancing factors has a colon
        // after the number and the step line a comma, so the colon marks the start of an update.
        // The loop also ends at the title of the second run.
        while (c.at("iter=") && lines[c.i].find(':') != std::string::npos) {
            c.exact(iteration_line(iter, a));
            ASSERT_LT(c.i, lines.size());
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[c.i], m, step)) << lines[c.i];
            EXPECT_EQ(m[1].str(), std::to_string(iter));
            ++c.i, ++iter;
        }
        EXPECT_GE(iter, 1);
    }
    // The cursor must be at the end after the second run's last step line, which shows that the
    // fixed-point variant writes nothing after its updates.
    EXPECT_EQ(c.i, lines.size()) << "no total, tables or closing line";
    EXPECT_TRUE(newline);
}

TEST(SparseAdjustmentReport, FixedPhotoRunCountsTheFixedPhotos)
{
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("fixed.txt");
    Problem a = make_problem(small_block(), 0.2, 0.002, 0.2);
    std::vector<uint8_t> flags(a.exts.size(), 0);
    // Two photos are held, and the report must say 2. Adding up the bytes would give 14.
    flags[1] = flags[4] = 7;  // any non-zero byte holds the photo
    a.exts[1] = a.truth_exts[1], a.exts[4] = a.truth_exts[4];
    double rms = -1.0;
    ASSERT_EQ(a.fixed(flags, path.c_str(), &rms), 1);

    bool newline = false;
    const auto lines = read_lines(path, newline);
    Cursor c{lines};
    c.exact("Sparse bundle adjustment");
    c.exact("Varelto");
    c.exact(printf_string("Photo number:%d", a.nphoto()));
    c.exact("Fixed photo:2");
    c.exact(printf_string("Image point number:%d", a.nobs()));
    c.exact(printf_string("3D point number:%d", a.npoint()));
    int steps = 0;
    // Trial lines and step lines both begin with curRMS=, so an update has to start with a line
    // that is not a step line. The total line begins differently and ends the loop.
    while (c.at("curRMS=") && !std::regex_match(lines[c.i], fixed_photo_step_line)) {
        c.repeated(trial_line, "trial line");
        c.pattern(fixed_photo_step_line, "step line");
        ++steps;
    }
    EXPECT_GE(steps, 1);
    // Unlike in the plain report test, the total is compared exactly: the run returned the same
    // rms, so the line can be built from it.
    c.exact(printf_string("Total RMS:%.6f(pixel)", rms));
    c.photo_table(a.exts);
    c.exact("");
    EXPECT_EQ(c.i, lines.size());
}

}  // namespace
}  // namespace varelto::sba
