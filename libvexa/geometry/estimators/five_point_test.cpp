#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "geometry/testing/synthetic_pair.h"
#include "two_view.h"
#include "vexa/geometry.h"
#include "vexa/util.h"
#include "vexamath.h"

using namespace varelto::geometry::test;

namespace {

// Normalised points of the essential-matrix convention: n = K^-1 (u, v, 1)
// with the principal point at the image centre, third component +1.
v2_t normalised(const cam_param_t &c, const xpt_t &o)
{
    return v2_new((c.width / 2 - o.u) / c.fx, (o.v - c.height / 2) / c.fy);
}

double max_abs_diff(const double *a, const double *b, int n)
{
    double m = 0.0;
    for (int i = 0; i < n; ++i) m = std::fmax(m, std::fabs(a[i] - b[i]));
    return m;
}

}  // namespace

TEST(FivePoint, ExactDataYieldsTrueEssentialAmongHypotheses)
{
    for (unsigned seed = 1; seed <= 5; ++seed) {
        PairOptions opt;
        opt.n = 5, opt.outliers = 0.0, opt.noise = 0.0, opt.seed = seed;
        const SyntheticPair p = make_pair(opt);
        ASSERT_EQ(p.points.size(), 5u);
        v2_t n1[5], n2[5];
        for (int i = 0; i < 5; ++i) n1[i] = normalised(p.cam1, p.exact1[i]), n2[i] = normalised(p.cam2, p.exact2[i]);
        int count = -1;
        double Es[90];
        generate_Ematrix_hypotheses(5, n1, n2, &count, Es);
        ASSERT_EQ(count, 10);
        double E[9];
        true_essential(p, E);
        double best = 1e300;
        for (int h = 0; h < 10; ++h) {
            if (std::isfinite(Es[h * 9 + 8])) {
                EXPECT_EQ(Es[h * 9 + 8], 1.0);
            }
            best = std::fmin(best, max_abs_diff(Es + h * 9, E, 9));
        }
        EXPECT_LT(best, 1e-9) << "seed " << seed;
    }
}

TEST(FivePoint, TooFewPointsWriteNothing)
{
    v2_t pts[4] = {};
    int count = -7;
    double Es[90];
    testing::internal::CaptureStderr();
    generate_Ematrix_hypotheses(4, pts, pts, &count, Es);
    double basis[36] = {42.0};
    compute_nullspace_basis(4, pts, pts, basis);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, -7);
    EXPECT_EQ(basis[0], 42.0);
    EXPECT_NE(err.find("[generate_Ematrix_hypotheses] n must be >= 5\n"), std::string::npos);
    EXPECT_NE(err.find("[compute_nullspace_basis] n must be >= 5\n"), std::string::npos);
}

// A sample whose constraint reduction meets a zero pivot gives an action
// matrix of non-finite numbers that no eigen-solver takes: all ten
// hypotheses must then be non-finite (so that they score nothing), never
// made from whatever the eigenvector array held before.
TEST(FivePoint, DegenerateSampleGivesOnlyNonFiniteHypotheses)
{
    const v2_t zeros[5] = {};
    int count = 0;
    double Es[90];
    std::fill(Es, Es + 90, 0.5);
    generate_Ematrix_hypotheses(5, zeros, zeros, &count, Es);
    EXPECT_EQ(count, 10);
    for (int h = 0; h < 10; ++h) {
        bool finite = true;
        for (int i = 0; i < 9; ++i) finite = finite && std::isfinite(Es[h * 9 + i]);
        EXPECT_FALSE(finite) << "hypothesis " << h;
    }
}

TEST(FivePoint, EssentialDecompositionGivesTruePose)
{
    PairOptions opt;
    opt.n = 50, opt.outliers = 0.0, opt.noise = 0.0, opt.seed = 3;
    const SyntheticPair p = make_pair(opt);
    double E[9];
    true_essential(p, E);
    exori_t ext{};
    std::vector<uint8_t> mask(p.points.size(), 7);
    const int n = int(p.points.size());
    EXPECT_EQ(essential2ext(&p.cam1, &p.cam2, E, n, p.exact1.data(), p.exact2.data(), &ext, mask.data()), n);
    EXPECT_LT(rotation_error_deg(ext, p.ext2), 1e-8);
    EXPECT_LT(baseline_error_deg(ext, p.ext2), 1e-7);
    EXPECT_NEAR(std::sqrt(ext.xs * ext.xs + ext.ys * ext.ys + ext.zs * ext.zs), 1.0, 1e-12);
    for (uint8_t m : mask) EXPECT_EQ(m, 1);

    exori_t untouched{};
    untouched.rms = 5.0;
    exori_t copy = untouched;
    EXPECT_EQ(essential2ext(&p.cam1, &p.cam2, E, 0, nullptr, nullptr, &copy, nullptr), 0);
    EXPECT_EQ(std::memcmp(&copy, &untouched, sizeof copy), 0);

    // A non-finite E has no pose: nothing in front, ext and mask untouched.
    double bad[9];
    std::fill(bad, bad + 9, std::nan(""));
    std::fill(mask.begin(), mask.end(), 7);
    EXPECT_EQ(essential2ext(&p.cam1, &p.cam2, bad, n, p.exact1.data(), p.exact2.data(), &copy, mask.data()), 0);
    EXPECT_EQ(std::memcmp(&copy, &untouched, sizeof copy), 0);
    for (uint8_t m : mask) EXPECT_EQ(m, 7);
}

TEST(FivePoint, ConsensusFailsOnTooFewPointsOrZeroFocal)
{
    PairOptions opt;
    opt.n = 6, opt.outliers = 0.0, opt.noise = 0.0;
    const SyntheticPair p = make_pair(opt);
    double E[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint8_t mask[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(getenpt(5, p.obs1.data(), p.obs2.data(), &p.cam1, &p.cam2, 0.65, 1.0, E, mask), 0);
    EXPECT_EQ(E[0], 1.0);
    EXPECT_EQ(mask[0], 9);
    cam_param_t zero = p.cam2;
    zero.fy = 0.0;
    EXPECT_EQ(getenpt(6, p.obs1.data(), p.obs2.data(), &p.cam1, &zero, 0.65, 1.0, E, mask), 0);
    EXPECT_EQ(E[0], 1.0);
    // Six exact correspondences: every one is an inlier, the budget drops to 0.
    EXPECT_EQ(getenpt(6, p.obs1.data(), p.obs2.data(), &p.cam1, &p.cam2, 0.65, 1.0, E, mask), 6);
    for (uint8_t m : mask) EXPECT_EQ(m, 1);
}

TEST(FivePoint, OddWidthUsesIntegerHalfAsCentre)
{
    // With an odd width the centre column is the integer half: an exact pair
    // built for a 4000-pixel image stays exact when the width is 4001.
    cam_param_t c = pair_camera(3000.0, 4000, 3000);
    PairOptions opt;
    opt.n = 40, opt.outliers = 0.0, opt.noise = 0.0, opt.seed = 9;
    const SyntheticPair p = make_pair(opt, c, c);
    cam_param_t odd = c;
    odd.width = 4001;
    double E[9];
    const int n = int(p.points.size());
    EXPECT_EQ(getenpt(n, p.exact1.data(), p.exact2.data(), &odd, &odd, 0.65, 1e-3, E, nullptr), n);
}

TEST(FivePoint, CountEpipolarInliersIsStrict)
{
    // F = [e]x for a pure sideways shift: lines are rows v = const.
    const double F[9] = {0, 0, 0, 0, 0, -1, 0, 1, 0};
    const v2_t a[2] = {v2_new(10, 20), v2_new(10, 20)};
    const v2_t b[2] = {v2_new(30, 20), v2_new(30, 21)};  // distances 0 and 1 (two-sided: 2)
    uint8_t mask[2] = {5, 5};
    EXPECT_EQ(count_epipolar_inliers(2, a, b, 2.0, F, mask), 1);
    EXPECT_EQ(mask[0], 1);
    EXPECT_EQ(mask[1], 0);
    EXPECT_EQ(count_epipolar_inliers(2, a, b, 2.0000001, F, nullptr), 2);
}

TEST(FivePoint, EssentialRouteRecoversPoseWithOutliersAndNoise)
{
    // 140 inliers with 0.5 px noise bound the pose to a few hundredths of a
    // degree (the statistical limit, reached also when refining from the truth):
    // every seed stays within 0.2 deg, the medians within 0.05 (rotation) and
    // 0.1 (baseline direction).
    std::vector<double> rot_errors, base_errors;
    for (unsigned seed = 11; seed <= 16; ++seed) {
        PairOptions opt;
        opt.seed = seed;
        const SyntheticPair p = make_pair(opt);
        const int n = int(p.points.size());
        ASSERT_EQ(n, 200);
        double E[9];
        std::vector<uint8_t> mask(static_cast<size_t>(n));
        const int k = getenpt(n, p.obs1.data(), p.obs2.data(), &p.cam1, &p.cam2, 0.65, 3.0, E, mask.data());
        EXPECT_GE(k, 125) << "seed " << seed;
        int agree = 0;
        for (int i = 0; i < n; ++i) agree += mask[size_t(i)] == p.inlier[size_t(i)];
        EXPECT_GE(agree, n - 15);

        std::vector<xpt_t> s1, s2;
        select(p.obs1, p.obs2, mask.data(), s1, s2);
        exori_t ro{};
        ASSERT_GT(essential2ext(&p.cam1, &p.cam2, E, int(s1.size()), s1.data(), s2.data(), &ro, nullptr), 0);
        EXPECT_LT(rotation_error_deg(ro, p.ext2), 1.0);
        double sigma = -1;
        // The quaternion solver refines to the noise level (the angle solver
        // stops once the residual sines fall below 0.001).
        ASSERT_GE(relative_orientation4(&p.cam1, &p.cam2, &ro, int(s1.size()), s1.data(), s2.data(), &sigma), 1);
        rot_errors.push_back(rotation_error_deg(ro, p.ext2));
        base_errors.push_back(baseline_error_deg(ro, p.ext2));
        EXPECT_LT(rot_errors.back(), 0.2) << "seed " << seed;
        EXPECT_LT(base_errors.back(), 0.2) << "seed " << seed;
    }
    std::sort(rot_errors.begin(), rot_errors.end());
    std::sort(base_errors.begin(), base_errors.end());
    EXPECT_LT(rot_errors[rot_errors.size() / 2], 0.05);
    EXPECT_LT(base_errors[base_errors.size() / 2], 0.1);
}

TEST(FivePoint, BudgetOfTinyInlierRatioSaturates)
{
    using varelto::geometry::ransac_budget;
    // 1 - ratio^8 rounds to 1: the budget must become the cap, not 0.
    EXPECT_EQ(ransac_budget(16.0 / 2000.0, 8), UINT64_MAX);
    EXPECT_EQ(ransac_budget(1.0, 8), 0u);
    EXPECT_EQ(ransac_budget(0.5, 4), 71u);  // floor(log 0.01 / log(15/16))
}

TEST(FivePoint, ConsensusRepeatsWhateverElseDrawsFromTheGenerator)
{
    // The sampler is seeded from the correspondences on a generator of its
    // own: other draws, a reseeded engine generator or other threads running
    // the estimator at the same time change nothing.
    PairOptions opt;
    opt.seed = 21;
    const SyntheticPair p = make_pair(opt);
    const int n = int(p.points.size());
    auto run = [&](double *E, std::vector<uint8_t> &mask) {
        mask.assign(size_t(n), 0);
        return getenpt(n, p.obs1.data(), p.obs2.data(), &p.cam1, &p.cam2, 0.65, 3.0, E, mask.data());
    };
    double E0[9];
    std::vector<uint8_t> mask0;
    const int k0 = run(E0, mask0);
    ASSERT_GT(k0, 100);
    vexa_srand(12345);
    for (int i = 0; i < 7; ++i) vexa_rand();
    std::vector<std::thread> threads;
    std::vector<std::array<double, 9>> Es(4);
    std::vector<std::vector<uint8_t>> masks(4);
    std::vector<int> counts(4);
    for (size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < 3; ++r) counts[t] = run(Es[t].data(), masks[t]);
        });
    for (auto &t : threads) t.join();
    for (size_t t = 0; t < 4; ++t) {
        EXPECT_EQ(counts[t], k0);
        EXPECT_EQ(std::memcmp(Es[t].data(), E0, sizeof E0), 0) << t;
        EXPECT_EQ(masks[t], mask0) << t;
    }
}
