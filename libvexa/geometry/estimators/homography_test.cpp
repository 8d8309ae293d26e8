/*
 * Exercises the plane-homography routines, from the four-point solution and the sample orientation
 * check through the robust consensus search and the masked least-squares fit to the split of a
 * homography into a relative pose. Most inputs come from mapping photo 1 points through the fixed
 * matrix kH, so a result can be held against kH itself or against the known inlier flags; the pose
 * test takes a synthetic camera pair instead. The generators are seeded, so the tolerances are
 * tied to particular point sets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "geometry/testing/synthetic_pair.h"
#include "vexa/geometry.h"
#include "vexamath.h"

using namespace varelto::geometry::test;

namespace {

// The division needs w to stay away from zero. With kH on a 2000 x 1500 photo, w lies between 1 -
// 0.03 and 1 + 0.03.
void apply(const double *H, double u, double v, double &x, double &y)
{
    const double w = H[6] * u + H[7] * v + H[8];
    x = (H[0] * u + H[1] * v + H[2]) / w;
    y = (H[3] * u + H[4] * v + H[5]) / w;
}

constexpr double kH[9] = {1.02, 0.03, 12.5, -0.02, 0.97, -7.0, 1.5e-5, -2.0e-5, 1.0};

// n correspondences of kH with noise and a share of outliers.
void planar_data(int n, double outliers, double noise, unsigned seed, std::vector<xpt_t> &a, std::vector<xpt_t> &b,
                 std::vector<uint8_t> &inlier)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 2000), v(0, 1500);
    std::normal_distribution<double> e(0, noise);
    a.assign(size_t(n), xpt_t{}), b.assign(size_t(n), xpt_t{}), inlier.assign(size_t(n), 1);
    for (int i = 0; i < n; ++i) {
        a[size_t(i)].u = u(rng), a[size_t(i)].v = v(rng);
        apply(kH, a[size_t(i)].u, a[size_t(i)].v, b[size_t(i)].u, b[size_t(i)].v);
        // Noise goes in after the mapping, so b comes from the clean position and both photos get
        // independent errors.
        a[size_t(i)].u += e(rng), a[size_t(i)].v += e(rng);
        b[size_t(i)].u += e(rng), b[size_t(i)].v += e(rng);
        // The outliers take the lowest indices: n = 300 with a share of 0.4 spoils points 0 to
        // 119. A random replacement may still land close to its true position while being flagged
        // 0.
        if (i < int(outliers * n)) {
            b[size_t(i)].u = u(rng), b[size_t(i)].v = v(rng);
            inlier[size_t(i)] = 0;
        }
    }
}

}  // namespace

TEST(Homography, FourPointSolutionReproducesExactHomography)
{
    const v2_t a[4] = {v2_new(10, 20), v2_new(1900, 40), v2_new(1800, 1400), v2_new(50, 1300)};
    v2_t b[4];
    for (int i = 0; i < 4; ++i) apply(kH, a[i].x, a[i].y, b[i].x, b[i].y);
    double H[9];
    ASSERT_EQ(four_point_homography(a, b, H), 1);
    // Comparing element by element works only because the solver returns the scale of kH, with
    // H[8] = 1.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(H[i], kH[i], 1e-9 * (1 + std::fabs(kH[i])));

    // All points sharing one coordinate: degenerate.
    const v2_t flat[4] = {v2_new(5, 1), v2_new(5, 2), v2_new(5, 3), v2_new(5, 4)};
    EXPECT_EQ(four_point_homography(flat, b, H), 0);
}

TEST(Homography, SampleOrientationTest)
{
    const v2_t a[4] = {v2_new(0, 0), v2_new(10, 0), v2_new(10, 10), v2_new(0, 10)};
    const v2_t mirror[4] = {v2_new(0, 0), v2_new(-10, 0), v2_new(-10, 10), v2_new(0, 10)};
    // Swapping two points' order in photo 2 flips exactly two of the four triples.
    const v2_t twisted[4] = {v2_new(0, 0), v2_new(10, 0), v2_new(0, 10), v2_new(10, 10)};
    // A point moved across the diagonal of the others flips exactly one triple.
    const v2_t one[4] = {v2_new(0, 0), v2_new(10, 0), v2_new(10, 10), v2_new(6, 4)};
    EXPECT_EQ(check_homography_sample(a, a, 4), 1);
    // A mirror image flips all four triples together, which still counts as consistent: what
    // matters is that the triples agree with each other, not which sign they have.
    EXPECT_EQ(check_homography_sample(a, mirror, 4), 1);
    EXPECT_EQ(check_homography_sample(a, twisted, 4), 0);
    EXPECT_EQ(check_homography_sample(a, one, 4), 0);
    // k = 5 skips the orientation test.
    const v2_t a5[5] = {v2_new(0, 0), v2_new(10, 0), v2_new(10, 10), v2_new(0, 10), v2_new(3, 6)};
    const v2_t b5[5] = {v2_new(0, 0), v2_new(10, 0), v2_new(0, 10), v2_new(10, 10), v2_new(3, 6)};
    EXPECT_EQ(check_homography_sample(a5, b5, 5), 1);
}

TEST(Homography, ConsensusFindsModelAndIsBitIdenticalAcrossThreads)
{
    std::vector<xpt_t> a, b;
    std::vector<uint8_t> truth;
    planar_data(300, 0.4, 0.5, 3, a, b, truth);
    double H0[9] = {};
    std::vector<uint8_t> m0(a.size());
    const int k0 = gethnpt(int(a.size()), a.data(), b.data(), 0.65, 3.0, H0, m0.data());
    // 180 of the 300 points are true inliers, so 170 leaves room for ten lost to noise.
    EXPECT_GE(k0, 170);
    int agree = 0;
    for (size_t i = 0; i < a.size(); ++i) agree += m0[i] == truth[i];
    EXPECT_GE(agree, int(a.size()) - 10);
    double x, y;
    apply(H0, 1000, 700, x, y);
    double xt, yt;
    apply(kH, 1000, 700, xt, yt);
    EXPECT_LT(std::hypot(x - xt, y - yt), 1.0);

    constexpr int kThreads = 4;
    double H[kThreads][9];
    std::vector<std::vector<uint8_t>> masks(kThreads, std::vector<uint8_t>(a.size()));
    int k[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread starts from the same zeros as H0 and writes only its own H row, count
            // and mask, so no lock is needed.
            for (double &v : H[t]) v = 0.0;
            k[t] = gethnpt(int(a.size()), a.data(), b.data(), 0.65, 3.0, H[t], masks[size_t(t)].data());
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(k[t], k0);
        // Comparing bytes is stricter than ==, which would accept 0.0 for -0.0.
        EXPECT_EQ(std::memcmp(H[t], H0, sizeof H0), 0);
        EXPECT_EQ(masks[size_t(t)], m0);
    }
}

TEST(Homography, ConsensusNeedsFourAndMoreThanFourInliers)
{
    std::vector<xpt_t> a, b;
    std::vector<uint8_t> truth;
    planar_data(4, 0.0, 0.0, 5, a, b, truth);
    double H[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    uint8_t mask[4] = {9, 9, 9, 9};
    EXPECT_EQ(gethnpt(3, a.data(), b.data(), 0.65, 1.0, H, mask), 0);
    // With three points the call returns before it touches the mask.
    EXPECT_EQ(mask[0], 9);
    // Four exact correspondences give a model with 4 inliers: never accepted,
    // H keeps its content and the mask is computed against it.
    EXPECT_EQ(gethnpt(4, a.data(), b.data(), 0.65, 1.0, H, mask), 0);
    EXPECT_EQ(H[0], 7.0);
    // An H full of sevens maps each point to (1, 1), because numerators and denominator are equal,
    // so no correspondence fits within 1 pixel.
    for (uint8_t m : mask) EXPECT_EQ(m, 0);
}

TEST(Homography, LeastSquaresOnExactAndMaskedData)
{
    std::vector<xpt_t> a, b;
    std::vector<uint8_t> truth;
    planar_data(60, 0.2, 0.0, 6, a, b, truth);
    double H[9];
    gethlsq(int(a.size()), a.data(), b.data(), truth.data(), H);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(H[i], kH[i], 1e-8 * (1 + std::fabs(kH[i])));
    double untouched[9] = {3, 3, 3, 3, 3, 3, 3, 3, 3};
    std::vector<uint8_t> three(a.size(), 0);
    // Points 20 to 22 lie past the 12 outliers and are exact, so only their number, one below the
    // minimum of four, stops the fit.
    three[20] = three[21] = three[22] = 1;
    gethlsq(int(a.size()), a.data(), b.data(), three.data(), untouched);
    EXPECT_EQ(untouched[0], 3.0);
}

TEST(Homography, DecompositionGivesPlanePose)
{
    PairOptions opt;
    opt.n = 60, opt.outliers = 0.0, opt.noise = 0.0, opt.planar = true, opt.seed = 17;
    const SyntheticPair p = make_pair(opt);
    const int n = int(p.points.size());
    double H[9];
    gethlsq(n, p.exact1.data(), p.exact2.data(), nullptr, H);
    exori_t ro{};
    std::vector<uint8_t> mask(static_cast<size_t>(n));
    EXPECT_EQ(hom2ext(&p.cam1, &p.cam2, H, n, p.exact1.data(), p.exact2.data(), &ro, mask.data()), n);
    EXPECT_LT(rotation_error_deg(ro, p.ext2), 1e-5);
    EXPECT_LT(baseline_error_deg(ro, p.ext2), 1e-5);
    // The baseline is in units of the plane's distance from photo 1 (6).
    EXPECT_NEAR(std::sqrt(ro.xs * ro.xs + ro.ys * ro.ys + ro.zs * ro.zs), opt.baseline / 6.0, 1e-6);

    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    exori_t keep{};
    keep.xs = 42;
    // The identity yields no pose: the result is 0 and the 42 in xs survives. The mask may be
    // null.
    EXPECT_EQ(hom2ext(&p.cam1, &p.cam2, I, n, p.exact1.data(), p.exact2.data(), &keep, nullptr), 0);
    EXPECT_EQ(keep.xs, 42.0);
}
