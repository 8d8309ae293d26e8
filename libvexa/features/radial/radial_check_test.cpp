// The radial-model pair checks on matches synthesised from two known cameras
// and known division-model coefficients.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <tuple>

#include "radial_check.h"
#include "radial_model.h"

namespace varelto::sift_radial {
namespace {

constexpr Size kSize{1000, 750};
constexpr double kThreshold = 1.5;  // what the pair matcher passes for 1000 x 750
constexpr double kRatio = 0.35;

// The measured point whose undistortion under (size, lambda) is u.
bool distort(double ux, double uy, double lambda, double &px, double &py)
{
    const DivisionModel m(kSize, lambda);
    const double dx = ux - m.cx, dy = uy - m.cy;
    const double ru = std::hypot(dx, dy);
    double rp = ru;
    if (lambda != 0.0 && ru > 0.0) {
        const double a = lambda * ru / m.r2;
        const double disc = 1.0 - 4.0 * a * ru;
        if (disc < 0.0) return false;
        rp = (1.0 - std::sqrt(disc)) / (2.0 * a);
    }
    const double s = ru > 0.0 ? rp / ru : 1.0;
    px = m.cx + dx * s;
    py = m.cy + dy * s;
    return true;
}

struct Matches {
    std::vector<Point> pts1, pts2;
    std::vector<uint8_t> truth;  // 1: generated from the scene
};

// n matches of a stereo pair (f = 900 px, 1 m baseline, depths 8..14 m) seen
// through the two division models; `outliers` of them are random. Noise of
// 0.5 px (radial rms) on every point. Inliers are drawn inside `region`
// (x0, y0, x1, y1) of the left image.
Matches synthesise(int n, double lambda1, double lambda2, double outliers = 0.3,
                   std::array<double, 4> region = {0, 0, 1000, 750}, uint32_t seed = 7)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.5 / std::sqrt(2.0));
    const double f = 900.0, cx = 500.0, cy = 375.0;
    // Camera 2: rotated by 0.05 rad about y and 0.02 about x, centre at (1, 0.1, 0).
    const double ay = 0.05, ax = 0.02;
    const double Ry[9] = {std::cos(ay), 0, std::sin(ay), 0, 1, 0, -std::sin(ay), 0, std::cos(ay)};
    const double Rx[9] = {1, 0, 0, 0, std::cos(ax), -std::sin(ax), 0, std::sin(ax), std::cos(ax)};
    double R[9];
    mat3_mul(Rx, Ry, R);
    const double C[3] = {1.0, 0.1, 0.0};
    Matches m;
    const int n_out = static_cast<int>(std::lround(n * outliers));
    auto inside = [](double x, double y) { return x >= 0.5 && y >= 0.5 && x < 999.5 && y < 749.5; };
    while (static_cast<int>(m.pts1.size()) < n - n_out) {
        const double px = region[0] + unit(rng) * (region[2] - region[0]);
        const double py = region[1] + unit(rng) * (region[3] - region[1]);
        double ux, uy;
        DivisionModel(kSize, lambda1).undistort(px, py, ux, uy);
        const double depth = 8.0 + 6.0 * unit(rng);
        const double X[3] = {(ux - cx) / f * depth, (uy - cy) / f * depth, depth};
        double Y[3];
        for (int i = 0; i < 3; ++i)
            Y[i] = R[i * 3] * (X[0] - C[0]) + R[i * 3 + 1] * (X[1] - C[1]) + R[i * 3 + 2] * (X[2] - C[2]);
        if (Y[2] <= 0.0) continue;
        double qx, qy;
        if (!distort(f * Y[0] / Y[2] + cx, f * Y[1] / Y[2] + cy, lambda2, qx, qy)) continue;
        const double x1 = px + noise(rng), y1 = py + noise(rng), x2 = qx + noise(rng), y2 = qy + noise(rng);
        if (!inside(x1, y1) || !inside(x2, y2)) continue;
        m.pts1.push_back({static_cast<float>(x1), static_cast<float>(y1)});
        m.pts2.push_back({static_cast<float>(x2), static_cast<float>(y2)});
        m.truth.push_back(1);
    }
    for (int i = 0; i < n_out; ++i) {
        m.pts1.push_back({static_cast<float>(1 + 998 * unit(rng)), static_cast<float>(1 + 748 * unit(rng))});
        m.pts2.push_back({static_cast<float>(1 + 998 * unit(rng)), static_cast<float>(1 + 748 * unit(rng))});
        m.truth.push_back(0);
    }
    // Interleave inliers and outliers.
    std::vector<int> order(m.pts1.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    Matches shuffled;
    for (int i : order) {
        shuffled.pts1.push_back(m.pts1[i]);
        shuffled.pts2.push_back(m.pts2[i]);
        shuffled.truth.push_back(m.truth[i]);
    }
    return shuffled;
}

int32_t min_support(size_t n)
{
    return std::max<int32_t>(32, static_cast<int32_t>(std::ceil(0.35 * n)));
}

double agreement(const Report &r, const Matches &m)
{
    if (r.mask.size() != m.truth.size()) return 0.0;
    int same = 0;
    for (size_t i = 0; i < m.truth.size(); ++i) same += (r.mask[i] != 0) == (m.truth[i] != 0);
    return static_cast<double>(same) / m.truth.size();
}

using Check = Report &(*)(Report &, const std::vector<Point> &, const std::vector<Point> &, Size, Size, double,
                          int32_t, double);

struct Case {
    const char *name;
    Check check;
    double lambda1, lambda2;
    friend void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
};

class RadialChecks : public ::testing::TestWithParam<Case> {};

// Distorted and undistorted pairs are accepted with the true coefficients
// and the true inliers; the reversed match order gives the same report.
TEST_P(RadialChecks, RecoverCoefficientsAndInliers)
{
    const Case &c = GetParam();
    const Matches m = synthesise(300, c.lambda1, c.lambda2);
    Report r;
    c.check(r, m.pts1, m.pts2, kSize, kSize, kThreshold, min_support(m.pts1.size()), kRatio);
    ASSERT_STREQ(r.reason, "accepted");
    EXPECT_NEAR(r.lambda1, c.lambda1, 0.03);
    EXPECT_NEAR(r.lambda2, c.lambda2, 0.03);
    EXPECT_GE(agreement(r, m), 0.95);
    EXPECT_EQ(r.inliers, std::count(r.mask.begin(), r.mask.end(), 1));
    EXPECT_GT(r.median_error, 0.0);
    EXPECT_LE(r.median_error, kThreshold);
    EXPECT_GE(r.validation_inliers, r.validation_required);
    if (c.check == check_shared) {
        EXPECT_EQ(r.lambda1, r.lambda2);
        EXPECT_GE(r.iterations, 64);
        EXPECT_LE(r.refinements, 33);
    } else {
        EXPECT_EQ(r.iterations, 0);
        EXPECT_EQ(r.refinements, 0);
    }

    std::vector<Point> rev1(m.pts1.rbegin(), m.pts1.rend()), rev2(m.pts2.rbegin(), m.pts2.rend());
    Report back;
    c.check(back, rev1, rev2, kSize, kSize, kThreshold, min_support(m.pts1.size()), kRatio);
    EXPECT_STREQ(back.reason, r.reason);
    EXPECT_EQ(back.lambda1, r.lambda1);
    EXPECT_EQ(back.lambda2, r.lambda2);
    EXPECT_EQ(back.inliers, r.inliers);
    EXPECT_EQ(back.hypotheses, r.hypotheses);
    EXPECT_EQ(back.iterations, r.iterations);
    EXPECT_EQ(back.refinements, r.refinements);
    EXPECT_EQ(back.validation_inliers, r.validation_inliers);
    EXPECT_EQ(back.median_error, r.median_error);
    ASSERT_EQ(back.mask.size(), r.mask.size());
    EXPECT_TRUE(std::equal(back.mask.begin(), back.mask.end(), r.mask.rbegin()));
}

INSTANTIATE_TEST_SUITE_P(Pairs, RadialChecks,
                         ::testing::Values(Case{"independent", check_independent, 0.2, -0.1},
                                           Case{"independent_undistorted", check_independent, 0.0, 0.0},
                                           Case{"shared", check_shared, 0.25, 0.25},
                                           Case{"shared_undistorted", check_shared, 0.0, 0.0}),
                         [](const auto &info) { return std::string(info.param.name); });

// Matches that all lie in one quarter of the left image never pass. (A few
// outliers elsewhere that happen to fit the model can lift the cell count.)
TEST(RadialCheck, InliersInOneQuadrantFailCoverage)
{
    const Matches m = synthesise(200, 0.1, 0.1, 0.0, {0, 0, 480, 360});
    Report r;
    check_independent(r, m.pts1, m.pts2, kSize, kSize, kThreshold, min_support(m.pts1.size()), kRatio);
    EXPECT_TRUE(std::string(r.reason) == "coverage" || std::string(r.reason) == "training_coverage") << r.reason;
    EXPECT_EQ(r.inliers, 0);
    EXPECT_TRUE(r.mask.empty());
    check_shared(r, m.pts1, m.pts2, kSize, kSize, kThreshold, min_support(m.pts1.size()), kRatio);
    EXPECT_TRUE(std::string(r.reason) == "coverage" || std::string(r.reason) == "training_geometry") << r.reason;
    EXPECT_EQ(r.inliers, 0);
}

// Random matches: no model ever holds.
TEST(RadialCheck, RandomMatchesFindNoModel)
{
    const Matches m = synthesise(40, 0.0, 0.0, 1.0);
    Report r;
    check_shared(r, m.pts1, m.pts2, kSize, kSize, kThreshold, 32, kRatio);
    EXPECT_STREQ(r.reason, "training_geometry");
    EXPECT_EQ(r.iterations, 2000);
    EXPECT_EQ(r.lambda1, 0.0);
    EXPECT_EQ(r.lambda2, 0.0);
    EXPECT_GT(r.hypotheses, 2000);
    check_independent(r, m.pts1, m.pts2, kSize, kSize, kThreshold, 32, kRatio);
    EXPECT_TRUE(std::string(r.reason) == "no_hypothesis" || std::string(r.reason) == "training_coverage") << r.reason;
    EXPECT_GE(r.hypotheses, 25);
    EXPECT_TRUE(r.mask.empty());
}

// Bad input is refused before any work, with every counter at 0.
TEST(RadialCheck, RejectsBadInput)
{
    const Matches good = synthesise(40, 0.0, 0.0, 0.0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct BadInput {
        const char *what;
        size_t count1, count2;
        bool replace;  // pts1[0] replaced by `point`
        Point point;
        double threshold;
        double ratio;
        Size size;
    };
    const BadInput cases[] = {
        {"39 matches", 39, 39, false, {}, kThreshold, kRatio, kSize},
        {"different lengths", 40, 39, false, {}, kThreshold, kRatio, kSize},
        {"x at the width", 40, 40, true, {1000.0f, 10.0f}, kThreshold, kRatio, kSize},
        {"negative y", 40, 40, true, {10.0f, -0.5f}, kThreshold, kRatio, kSize},
        {"NaN", 40, 40, true, {nan, 10.0f}, kThreshold, kRatio, kSize},
        {"infinity", 40, 40, true, {10.0f, std::numeric_limits<float>::infinity()}, kThreshold, kRatio, kSize},
        {"zero threshold", 40, 40, false, {}, 0.0, kRatio, kSize},
        {"NaN threshold", 40, 40, false, {}, std::nan(""), kRatio, kSize},
        {"zero ratio", 40, 40, false, {}, kThreshold, 0.0, kSize},
        {"ratio above 1", 40, 40, false, {}, kThreshold, 1.01, kSize},
        {"empty image", 40, 40, false, {}, kThreshold, kRatio, Size{0, 750}},
    };
    for (const BadInput &c : cases) {
        std::vector<Point> p1(good.pts1.begin(), good.pts1.begin() + c.count1);
        std::vector<Point> p2(good.pts2.begin(), good.pts2.begin() + c.count2);
        if (c.replace) p1[0] = c.point;
        for (Check check : {check_independent, check_shared}) {
            Report r;
            r.hypotheses = 5;  // reset on entry
            check(r, p1, p2, c.size, kSize, c.threshold, 32, c.ratio);
            EXPECT_STREQ(r.reason, "input") << c.what;
            EXPECT_EQ(r.hypotheses + r.iterations + r.refinements + r.validation_required, 0) << c.what;
        }
    }
    // A ratio of exactly 1 is valid input.
    Report r;
    check_independent(r, good.pts1, good.pts2, kSize, kSize, kThreshold, 32, 1.0);
    EXPECT_STRNE(r.reason, "input");
}

TEST(RadialCheck, SplitSizes)
{
    for (auto [n, nval, ntrain] : {std::tuple{40, 8, 32}, {3000, 600, 512}, {41, 9, 32}}) {
        const Matches m = synthesise(n, 0.0, 0.0, 0.5);
        std::mt19937 rng(kSeed);
        const Split s = split_matches(m.pts1, m.pts2, rng);
        EXPECT_EQ(static_cast<int>(s.validation.size()), nval) << n;
        EXPECT_EQ(static_cast<int>(s.training.size()), ntrain) << n;
        std::vector<int> all = s.training;
        all.insert(all.end(), s.validation.begin(), s.validation.end());
        std::sort(all.begin(), all.end());
        EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "training and validation overlap";
    }
}

TEST(RadialCheck, PlannedIterations)
{
    // Inlier share w of 1000 training matches -> planned sampling iterations.
    for (auto [support, planned] : {std::pair{500, 1762}, {700, 161}, {300, 2000}, {900, 22}, {1000, 64}, {16, 2000}})
        EXPECT_EQ(planned_iterations(support, 1000), planned) << support;
}

TEST(RadialCheck, CurveDistance)
{
    const DivisionModel m(kSize, 0.0);
    // Without distortion: the point-line distance (the line need not be unit).
    const double line[3] = {3.0, 4.0, -2500.0};
    EXPECT_NEAR(curve_distance(line, 100.0, 200.0, m.cx, m.cy, m.r2, 0.0), std::fabs(300 + 800 - 2500) / 5.0, 1e-9);
    // With distortion: a measured point whose undistortion lies on the line
    // is on the curve; moved along the curve's normal by 2 px it is 2 px off.
    for (double lambda : {-0.5, 0.3}) {
        const DivisionModel d(kSize, lambda);
        const double ux = 300.0, uy = (2500.0 - 3.0 * ux) / 4.0;
        double px, py;
        ASSERT_TRUE(distort(ux, uy, lambda, px, py));
        EXPECT_NEAR(d.distance(line, px, py), 0.0, 1e-9);
        // Normal of f|q|^2 + a qx + b qy + e = 0 at p.
        const double e = 3.0 * d.cx + 4.0 * d.cy - 2500.0, f = e * lambda / d.r2;
        const double nx = 2 * f * (px - d.cx) + 3.0, ny = 2 * f * (py - d.cy) + 4.0, nn = std::hypot(nx, ny);
        EXPECT_NEAR(d.distance(line, px + 2 * nx / nn, py + 2 * ny / nn), 2.0, 1e-3) << lambda;
    }
    // A circle that does not exist (negative discriminant) is infinitely far.
    const double far[3] = {1e-6, 0.0, 1e6};
    EXPECT_TRUE(std::isinf(curve_distance(far, 10.0, 10.0, m.cx, m.cy, m.r2, 0.6)));
}

TEST(RadialCheck, Coverage)
{
    std::vector<Point> grid, quadrant, diagonal;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            grid.push_back({60.0f + 120.0f * i, 40.0f + 90.0f * j});
            quadrant.push_back({10.0f + 60.0f * i, 10.0f + 45.0f * j});
        }
    // On the line y = x / 2 + 100: seven cells and a large box, but no spread.
    for (int i = 0; i < 64; ++i) diagonal.push_back({10.0f + 15.3f * i, 0.5f * (10.0f + 15.3f * i) + 100.0f});
    const std::vector<uint8_t> all(64, 1), none(64, 0);
    EXPECT_TRUE(coverage_ok(grid, all, kSize));
    EXPECT_TRUE(coverage_spread_ok(grid, all, kSize));
    EXPECT_FALSE(coverage_ok(grid, none, kSize));
    EXPECT_FALSE(coverage_ok(quadrant, all, kSize));
    EXPECT_TRUE(coverage_ok(diagonal, all, kSize));
    EXPECT_FALSE(coverage_spread_ok(diagonal, all, kSize));
    // Six cells but a box of less than 8 % of the image.
    const std::vector<Point> small = {{240, 180}, {260, 180}, {240, 195}, {260, 195}, {510, 180}, {510, 195}};
    EXPECT_FALSE(coverage_ok(small, std::vector<uint8_t>(6, 1), kSize));
}

TEST(RadialCheck, DiagnosticsLine)
{
    Report r;
    r.iterations = 64;
    r.refinements = 3;
    r.hypotheses = 120;
    r.lambda1 = r.lambda2 = 0.25;
    r.inliers = 200;
    r.validation_inliers = 50;
    r.validation_required = 21;
    r.median_error = 0.4;
    r.reason = "accepted";
    EXPECT_EQ(diagnostics_line(3, 7, true, r, 105),
              "SIFT_RADIAL left=3 right=7 model=shared iterations=64 refinements=3 hypotheses=120 "
              "lambda=0.250000,0.250000 inliers=200 required=105 validation=50/21 median_error=0.400000 "
              "reason=accepted\n");
}

}  // namespace
}  // namespace varelto::sift_radial
