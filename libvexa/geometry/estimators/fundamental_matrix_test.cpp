/*
 * Checks the fundamental matrix chain against synthetic photo pairs whose pose is known: cubic and
 * sample helpers first, then the minimal and least-squares solvers, the consensus estimator, and
 * the pose taken from F. The true F is composed from the pair's cameras and orientations and
 * serves as the reference. Noise-free points are held to tight tolerances, noisy ones with
 * outliers to statistical bounds. Where a function must refuse its input, outputs are often filled
 * with marker values beforehand, so that a stray write or a skipped one shows. The last test goes
 * through a project context and its photo and pair records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "geometry/estimators/two_view.h"
#include "geometry/testing/synthetic_pair.h"
#include "vexa/geometry.h"
#include "vexamath.h"

using namespace varelto::geometry::test;

namespace {

// F of the synthetic pair from its true pose, scaled to F[8] = 1.
void synthetic_true_fundamental(const SyntheticPair &p, double *F)
{
    ext2fund(&p.cam1, &p.cam2, &p.ext1, &p.ext2, F);
    // Dividing by F[8] needs it to be non-zero, which holds for a pair only if the two image
    // origins do not correspond under F.
    const double f8 = F[8];
    for (int i = 0; i < 9; ++i) F[i] /= f8;
}

// Largest difference after scaling both to unit Frobenius norm and sign.
double projective_distance(const double *A, const double *B)
{
    double na = 0, nb = 0, dot = 0;
    for (int i = 0; i < 9; ++i) na += A[i] * A[i], nb += B[i] * B[i], dot += A[i] * B[i];
    // F is known only up to a factor, which may be negative. For A = -2 B the dot product is
    // negative, s becomes -1 and the distance comes out as 0.
    const double s = dot < 0 ? -1.0 : 1.0;
    double m = 0;
    for (int i = 0; i < 9; ++i) m = std::fmax(m, std::fabs(A[i] / std::sqrt(na) - s * B[i] / std::sqrt(nb)));
    return m;
}

// Takes the first k points in order, so two calls with the same k keep the correspondences
// aligned; o must hold at least k entries.
std::vector<v2_t> pixels(const std::vector<xpt_t> &o, int k)
{
    std::vector<v2_t> v;
    for (int i = 0; i < k; ++i) v.push_back(v2_new(o[size_t(i)].u, o[size_t(i)].v));
    return v;
}

}  // namespace

TEST(Fundamental, SolveCubicCases)
{
    struct Case {
        double c[4];
        int result;
        double roots[3];
    };
    // Coefficients run from the cubic term down to the constant. {0, 1, -3, 2} is x^2 - 3x + 2
    // with roots 2 and 1, and {1, 0, 0, -8} has the one real root 2, its complex pair being left
    // out. All zeros give -1, since every x solves it, while a lone constant gives 0.
    const Case cases[] = {
        {{0, 0, 0, 0}, -1, {0, 0, 0}},  {{0, 0, 0, 5}, 0, {0, 0, 0}},   {{0, 1, -3, 2}, 2, {2, 1, 0}},
        {{1, -6, 11, -6}, 3, {1, 3, 2}}, {{0, 0, 2, -4}, 1, {2, 0, 0}}, {{1, 0, 0, -8}, 1, {2, 0, 0}},
        {{0, 1, 0, 1}, 0, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        // The expected roots are padded with 0, so the marker -9 shows up in any slot the solver
        // leaves unwritten. The comparison is slot by slot and therefore fixes the order of the
        // roots too.
        double r[3] = {-9, -9, -9};
        EXPECT_EQ(solve_cubic(c.c, r), c.result);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[i], c.roots[i], 1e-12) << c.c[0] << c.c[1] << c.c[2] << c.c[3];
    }
}

TEST(Fundamental, SampleDegeneracyTests)
{
    const v2_t general[7] = {v2_new(0, 0), v2_new(10, 1), v2_new(3, 9), v2_new(7, 4),
                             v2_new(1, 6), v2_new(8, 8), v2_new(5, 2)};
    EXPECT_EQ(has_coincident_points(general, 7), 0);
    EXPECT_EQ(has_collinear_with_last(general, 7), 0);

    v2_t twin[7];
    std::memcpy(twin, general, sizeof twin);
    // Copies point 1 into slot 4, neither of them last, so the check has to compare all pairs and
    // not just those with the final point.
    twin[4] = twin[1];
    EXPECT_EQ(has_coincident_points(twin, 7), 1);

    // The last point collinear with two others: rejected.
    v2_t last[7];
    std::memcpy(last, general, sizeof last);
    last[6] = v2_new(5, 0.5);  // on the line through (0,0) and (10,1)
    EXPECT_EQ(has_collinear_with_last(last, 7), 1);

    // The first three collinear but not with the last: accepted.
    v2_t first[7];
    std::memcpy(first, general, sizeof first);
    // (0,0), (10,1) and (20,2) share a line that misses the last point (5,2). Only triples that
    // include the last point count, and with k = 2 there is no triple at all.
    first[2] = v2_new(20, 2);
    EXPECT_EQ(has_collinear_with_last(first, 7), 0);
    EXPECT_EQ(has_collinear_with_last(first, 2), 0);
}

TEST(Fundamental, SevenPointAndLeastSquaresOnExactData)
{
    PairOptions opt;
    opt.n = 30, opt.outliers = 0.0, opt.noise = 0.0, opt.seed = 4;
    const SyntheticPair p = make_pair(opt);
    double Ft[9];
    synthetic_true_fundamental(p, Ft);

    const auto a = pixels(p.exact1, 7), b = pixels(p.exact2, 7);
    // Room for three 3x3 matrices: the rank condition on seven points is a cubic, which has up to
    // three real roots, each giving one F.
    double Fs[27];
    const int m = seven_point_fundamental(7, a.data(), b.data(), Fs);
    ASSERT_GE(m, 1);
    // The solver cannot tell which root is the true geometry, so it is enough that one of the m
    // candidates matches.
    double best = 1e9;
    for (int i = 0; i < m; ++i) best = std::fmin(best, projective_distance(Fs + 9 * i, Ft));
    EXPECT_LT(best, 1e-8);
    EXPECT_EQ(seven_point_fundamental(6, a.data(), b.data(), Fs), 0);

    double F[9];
    const int n = int(p.points.size());
    ASSERT_EQ(getflsq(n, p.exact1.data(), p.exact2.data(), nullptr, F), 1);
    EXPECT_LT(projective_distance(F, Ft), 1e-8);
    // Rank 2 means a zero determinant. The determinant grows with the cube of F's scale, so it is
    // divided by the cube of a diagonal sum to make the tolerance independent of scale.
    EXPECT_NEAR(matrix_det33(F) / std::pow(std::fabs(F[0]) + std::fabs(F[4]) + std::fabs(F[8]), 3), 0.0, 1e-12);

    // Ten correspondences of which the mask selects seven: refused.
    uint8_t mask[10] = {1, 1, 1, 1, 1, 1, 1, 0, 0, 0};
    // The fit needs eight selected correspondences; the marker 4 shows that a refusal leaves the
    // output as it was.
    double untouched[9] = {4, 4, 4, 4, 4, 4, 4, 4, 4};
    EXPECT_EQ(getflsq(10, p.exact1.data(), p.exact2.data(), mask, untouched), 0);
    EXPECT_EQ(untouched[0], 4.0);

    // Degenerate input gives non-finite results, never leftovers of the
    // failed decompositions: a non-finite point makes the seven-point
    // solver find nothing; photo-1 points all at one place make every
    // element of the least-squares F non-finite.
    auto bad = a;
    bad[3].x = std::nan("");
    EXPECT_EQ(seven_point_fundamental(7, bad.data(), b.data(), Fs), 0);
    std::vector<xpt_t> same(p.exact1.begin(), p.exact1.begin() + 10);
    for (xpt_t &o : same) o.u = 5.0, o.v = 5.0;
    double Fd[9];
    // The prefill is finite, so an element that the fit does not write would fail the check below.
    // The return value is not tested here, only the content.
    std::fill(Fd, Fd + 9, 0.25);
    getflsq(10, same.data(), p.exact2.data(), nullptr, Fd);
    for (double v : Fd) EXPECT_FALSE(std::isfinite(v));
}

TEST(Fundamental, ComposeAndDecomposeRoundTrip)
{
    // The cameras and the poses differ between the photos, so exchanging photo 1 and photo 2 in
    // any step changes the result.
    cam_param_t c1 = pair_camera(1400, 2000, 1500), c2 = pair_camera(1600, 2400, 1600);
    exori_t e1{}, e2{};
    e1.xs = 100, e1.ys = 200, e1.zs = 300, e1.phi = 0.1, e1.omega = -0.2, e1.kapa = 0.3;
    e2.xs = 103, e2.ys = 199, e2.zs = 300.5, e2.phi = 0.15, e2.omega = -0.1, e2.kapa = 0.2;
    // Points in front of both: along photo 1's rays at depth 10..20.
    double R1[9], R2[9];
    direction_cos(e1.phi, e1.omega, e1.kapa, R1);
    direction_cos(e2.phi, e2.omega, e2.kapa, R2);
    std::vector<xpt_t> o1, o2;
    for (int i = 0; i < 40; ++i) {
        // The camera looks along its negative z axis. The ray has z = -1 and is not normalised, so
        // d is the depth along the axis and not the distance: i = 13 gives depth 13, and the range
        // is 10 to 19.
        const double ray[3] = {0.3 * std::sin(i), 0.2 * std::cos(3 * i), -1.0};
        double r[3];
        matrix_product331(R1, ray, r);
        const double d = 10 + (i % 10);
        wpt_t w{};
        w.x = e1.xs + d * r[0], w.y = e1.ys + d * r[1], w.z = e1.zs + d * r[2];
        xpt_t a{}, b{};
        projection(&c1, &e1, &w, &a);
        projection(&c2, &e2, &w, &b);
        o1.push_back(a), o2.push_back(b);
    }
    double F[9];
    ext2fund(&c1, &c2, &e1, &e2, F);
    for (size_t i = 0; i < o1.size(); ++i) EXPECT_EQ(test_fund(F, &o1[i], &o2[i], 1e-6), 1);
    // With a tolerance of 0 even a correspondence computed from the same geometry is turned down.
    EXPECT_EQ(test_fund(F, &o1[0], &o2[0], 0.0), 0);

    exori_t ro{};
    std::vector<uint8_t> mask(o1.size());
    // The return value counts the points that support the chosen pose, here every one of them.
    EXPECT_EQ(fund2ext(&c1, &c2, F, int(o1.size()), o1.data(), o2.data(), &ro, mask.data()), int(o1.size()));
    // Photo 2's rotation in photo 1's frame and the direction of R1^T (C2 - C1).
    double Rrel[9];
    matrix_transpose_product(3, 3, 3, 3, R1, R2, Rrel);
    exori_t want{};
    rotation_angles(Rrel, &want.phi, &want.omega, &want.kapa);
    const double dc[3] = {e2.xs - e1.xs, e2.ys - e1.ys, e2.zs - e1.zs};
    double b[9];
    double R1t[9];
    matrix_transpose(R1, R1t, 3, 3);
    matrix_product331(R1t, dc, b);
    // The baseline keeps its metric length here, although F fixes only its direction; the error
    // below is an angle, so the length does not matter.
    want.xs = b[0], want.ys = b[1], want.zs = b[2];
    EXPECT_LT(rotation_error_deg(ro, want), 1e-7);
    EXPECT_LT(baseline_error_deg(ro, want), 1e-7);
}

TEST(Fundamental, ConsensusRejectsTooFewAndMinimalSets)
{
    PairOptions opt;
    opt.n = 7, opt.outliers = 0.0, opt.noise = 0.0;
    const SyntheticPair p = make_pair(opt);
    double F[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The marker 9 is neither 0 nor 1, so it tells an untouched mask from a written one.
    uint8_t mask[7] = {9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(getfnpt(6, p.exact1.data(), p.exact2.data(), 0.65, 1.0, F, mask), 0);
    EXPECT_EQ(mask[0], 9);
    // Seven exact correspondences: at most 7 inliers, more are required.
    EXPECT_EQ(getfnpt(7, p.exact1.data(), p.exact2.data(), 0.65, 1.0, F, mask), 0);
    // F still holds the identity set above: a consensus that finds no model must not overwrite the
    // caller's matrix.
    EXPECT_EQ(F[0], 1.0);
    EXPECT_EQ(F[1], 0.0);
}

TEST(Fundamental, ConsensusIsBitIdenticalAcrossRunsAndThreads)
{
    PairOptions opt;
    opt.seed = 21;
    const SyntheticPair p = make_pair(opt);
    const int n = int(p.points.size());
    double F0[9] = {};
    std::vector<uint8_t> m0(static_cast<size_t>(n));
    // The reference run on the calling thread. The estimator must draw its samples from the data
    // alone, not from shared or time-dependent state, for the runs below to match it.
    const int k0 = getfnpt(n, p.obs1.data(), p.obs2.data(), 0.65, 1.5, F0, m0.data());
    ASSERT_GT(k0, 100);

    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    double F[kThreads][9];
    std::vector<std::vector<uint8_t>> masks(kThreads, std::vector<uint8_t>(size_t(n)));
    int k[kThreads];
    // Each thread writes only its own F[t], k[t] and masks[t] and reads the common observations.
    // The index t is captured by value because the loop goes on changing it; the rest is captured
    // by reference and outlives the threads through the join.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (double &v : F[t]) v = 0.0;
            k[t] = getfnpt(n, p.obs1.data(), p.obs2.data(), 0.65, 1.5, F[t], masks[size_t(t)].data());
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(k[t], k0);
        // Compares bytes, which is stricter than == on doubles: 0.0 and -0.0 would count as
        // different.
        EXPECT_EQ(std::memcmp(F[t], F0, sizeof F0), 0);
        EXPECT_EQ(masks[size_t(t)], m0);
    }
}

TEST(Fundamental, FundamentalRouteRecoversPoseWithOutliersAndNoise)
{
    // 140 inliers with 0.5 px noise bound the pose to a few hundredths of a
    // degree (the statistical limit, reached also when refining from the truth):
    // every seed stays within 0.2 deg, the medians within 0.05 (rotation) and
    // 0.1 (baseline direction).
    std::vector<double> rot_errors, base_errors;
    for (unsigned seed = 31; seed <= 36; ++seed) {
        PairOptions opt;
        opt.seed = seed;
        const SyntheticPair p = make_pair(opt);
        const int n = int(p.points.size());
        double F[9];
        std::vector<uint8_t> mask(static_cast<size_t>(n));
        const int k = getfnpt(n, p.obs1.data(), p.obs2.data(), 0.65, 2.0, F, mask.data());
        EXPECT_GE(k, 120) << "seed " << seed;
        int agree = 0;
        // Up to 20 labels may disagree with the truth. F restricts a point only across its
        // epipolar line, so an outlier that happens to fall near its line passes as an inlier.
        for (int i = 0; i < n; ++i) agree += mask[size_t(i)] == p.inlier[size_t(i)];
        EXPECT_GE(agree, n - 20);

        double Fl[9];
        // The order matters: the consensus mask selects the points for the least-squares F, that F
        // gives a first pose, and the relative orientation then refines ro in place. The first
        // pose need only be within 1 degree, the refined one within 0.2.
        ASSERT_EQ(getflsq(n, p.obs1.data(), p.obs2.data(), mask.data(), Fl), 1);
        std::vector<xpt_t> s1, s2;
        select(p.obs1, p.obs2, mask.data(), s1, s2);
        exori_t ro{};
        ASSERT_GT(fund2ext(&p.cam1, &p.cam2, Fl, int(s1.size()), s1.data(), s2.data(), &ro, nullptr), 0);
        EXPECT_LT(rotation_error_deg(ro, p.ext2), 1.0);
        ASSERT_GE(relative_orientation4(&p.cam1, &p.cam2, &ro, int(s1.size()), s1.data(), s2.data(), nullptr), 1);
        rot_errors.push_back(rotation_error_deg(ro, p.ext2));
        base_errors.push_back(baseline_error_deg(ro, p.ext2));
        EXPECT_LT(rot_errors.back(), 0.2) << "seed " << seed;
        EXPECT_LT(base_errors.back(), 0.2) << "seed " << seed;
    }
    std::sort(rot_errors.begin(), rot_errors.end());
    std::sort(base_errors.begin(), base_errors.end());
    // Sorting must come first. With six seeds the index is 3, the larger of the two middle values.
    EXPECT_LT(rot_errors[rot_errors.size() / 2], 0.05);
    EXPECT_LT(base_errors[base_errors.size() / 2], 0.1);
}

TEST(Fundamental, ConsensusModelIsRefittedOnItsInliers)
{
    // The best seven-point sample's model bends with its points' noise; the
    // returned model is the eight-point fit over its inliers unless that
    // loses inliers or fits them worse. Judged by the noise-free positions of
    // the true inliers, which no estimate has seen.
    struct Case {
        unsigned seed;
        double noise;
        double outliers;
        bool along_strip;  // the baseline across the image's long side, as between strip neighbours
    };
    const Case cases[] = {{41, 0.5, 0.3, false}, {42, 1.0, 0.3, false}, {43, 0.5, 0.1, false},
                          {44, 0.3, 0.4, false}, {45, 0.5, 0.3, true},  {46, 0.8, 0.2, true}};
    int refitted = 0;
    for (const Case &c : cases) {
        PairOptions opt;
        opt.seed = c.seed, opt.noise = c.noise, opt.outliers = c.outliers, opt.n = 300;
        opt.max_angle = 0.03;
        if (c.along_strip) opt.direction[0] = 1.0, opt.direction[1] = 0.1, opt.direction[2] = 0.02;
        const SyntheticPair p = make_pair(opt);
        const int n = int(p.points.size());
        const double threshold = 2.0;
        double F7[9] = {}, F[9] = {};
        // Run with the same points and threshold as getfnpt, so F7 is the baseline that the
        // refitted model has to equal or beat in inliers and in mean error.
        const int k7 = varelto::geometry::seven_point_consensus(n, p.obs1.data(), p.obs2.data(), threshold, F7);
        // The prefill 7 fails the comparison with 0 or 1 for any entry that getfnpt leaves out.
        std::vector<uint8_t> mask(size_t(n), 7);
        const int k = getfnpt(n, p.obs1.data(), p.obs2.data(), 0.65, threshold, F, mask.data());
        ASSERT_GT(k7, 0) << "seed " << c.seed;
        EXPECT_GE(k, k7) << "seed " << c.seed;
        int in_mask = 0;
        double mean7 = 0, mean = 0;
        for (int i = 0; i < n; ++i) {
            const double e = sampson_error(&p.obs1[size_t(i)], &p.obs2[size_t(i)], F);
            // The Sampson error is in squared pixels, so it is held against the squared threshold:
            // 2 px means 4 px^2, and an error of exactly 4 is already outside.
            EXPECT_EQ(mask[size_t(i)], e < threshold * threshold ? 1 : 0);
            in_mask += mask[size_t(i)];
            if (mask[size_t(i)]) mean += e;
            const double e7 = sampson_error(&p.obs1[size_t(i)], &p.obs2[size_t(i)], F7);
            if (e7 < threshold * threshold) mean7 += e7;
        }
        EXPECT_EQ(in_mask, k) << "seed " << c.seed;
        EXPECT_LE(mean / k, mean7 / k7) << "seed " << c.seed;
        EXPECT_NEAR(F[8], 1.0, 1e-12) << "seed " << c.seed;
        // Identical bytes mean the sample's model was returned as it was, leaving nothing to
        // compare; the count after the loop requires that this happens in no case.
        if (std::memcmp(F, F7, sizeof F) == 0) continue;
        ++refitted;
        double exact7 = 0, exact = 0;
        int m = 0;
        for (int i = 0; i < n; ++i)
            if (p.inlier[size_t(i)]) {
                exact7 += sampson_error(&p.exact1[size_t(i)], &p.exact2[size_t(i)], F7);
                exact += sampson_error(&p.exact1[size_t(i)], &p.exact2[size_t(i)], F);
                ++m;
            }
        std::printf("seed %u: inliers %d -> %d, true-position Sampson %.4f -> %.4f px^2\n", c.seed, k7, k,
                    exact7 / m, exact / m);
        // Both sums run over the same m true inliers, so comparing them is the same as comparing
        // their means.
        EXPECT_LT(exact, 0.5 * exact7) << "seed " << c.seed;
    }
    EXPECT_EQ(refitted, int(std::size(cases)));
}

TEST(Fundamental, EpipolarLinesOfProjectPhotos)
{
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    vexa_init(ctx);
    ctx->cam = static_cast<cam_t *>(safe_calloc(1, sizeof(cam_t)));
    ctx->ncam = 1;
    ctx->cam[0].id = 1;
    ctx->cam[0].nominal = pair_camera();
    ctx->cam[0].calib = pair_camera();
    PairOptions opt;
    opt.n = 20, opt.outliers = 0.0, opt.noise = 0.0, opt.seed = 8;
    const SyntheticPair sp = make_pair(opt);
    for (int i = 0; i < 3; ++i) {
        pht_t ph{};
        std::snprintf(ph.path, sizeof ph.path, "/img/%d.jpg", i);
        ph.width = 2000, ph.height = 1500, ph.icam = 1;
        // Photos 1 and 3 share one pose and photo 2 has the other. The scale stays 0, which leaves
        // all three unoriented even though their angles are filled in.
        ph.ori = i == 1 ? sp.ext2 : sp.ext1;
        ASSERT_EQ(vexa_insert_pht(ctx, &ph), i + 1);
    }
    const double pt[2] = {sp.exact1[0].u, sp.exact1[0].v};
    double l1[3] = {}, l2[3] = {};
    // Unoriented, no pair: refused.
    EXPECT_EQ(vexa_epipolar(ctx, 1, 2, pt, l1, l2), 0);
    EXPECT_EQ(vexa_epipolar(ctx, 1, 9, pt, l1, l2), 0);

    // A pair stored as (2, 1): its transpose is used.
    double F[9];
    ext2fund(&sp.cam1, &sp.cam2, &sp.ext1, &sp.ext2, F);
    ctx->pair = static_cast<pair_t *>(safe_calloc(1, sizeof(pair_t)));
    ctx->npair = ctx->cap_pair = 1;
    pair_t &pr = ctx->pair[0];
    // F satisfies x2^T F x1 = 0, so exchanging the photos transposes it. The stored record holds
    // Ft, and a request for (1, 2) has to turn it back.
    pr.left = 2, pr.right = 1;
    double Ft[9];
    matrix_transpose(F, Ft, 3, 3);
    pr.f1 = Ft[0], pr.f2 = Ft[1], pr.f3 = Ft[2], pr.f4 = Ft[3], pr.f5 = Ft[4], pr.f6 = Ft[5], pr.f7 = Ft[6],
    pr.f8 = Ft[7], pr.f9 = Ft[8];
    ASSERT_EQ(vexa_epipolar(ctx, 1, 2, pt, l1, l2), 1);
    auto on_line = [](const double *l, const xpt_t &o) {
        // Distance of the point from the line in pixels; dividing by the length of the line's
        // normal removes its arbitrary scale.
        return std::fabs(l[0] * o.u + l[1] * o.v + l[2]) / std::hypot(l[0], l[1]);
    };
    EXPECT_LT(on_line(l2, sp.exact2[0]), 1e-6);
    EXPECT_LT(on_line(l1, sp.exact1[0]), 1e-6);

    // Both oriented: from the orientations (the pair is not needed).
    ctx->pht[0].scale = ctx->pht[1].scale = 1;
    // Only hides the record by setting the count to 0; the array stays allocated and is used again
    // once the count is back at 1.
    ctx->npair = 0;
    double m1[3], m2[3];
    ASSERT_EQ(vexa_epipolar(ctx, 1, 2, pt, m1, m2), 1);
    EXPECT_LT(on_line(m2, sp.exact2[0]), 1e-6);
    EXPECT_EQ(vexa_epipolar(ctx, 1, 2, pt, nullptr, nullptr), 1);
    ctx->npair = 1;

    // |l2[0]| == |l2[1]| takes the axis point on u = 0: p = (0, -2, 1).
    pr.left = 1, pr.right = 3;
    // The point (0, 0, 1) picks the third column, so l2 = F x = (1, 1, 2). On u = 0 that line has
    // v = -2, and F^T (0, -2, 1) = (0, -2, 0) is l1. Photo 3 has no scale, so the pair is used and
    // not the orientations.
    pr.f1 = 1, pr.f2 = 0, pr.f3 = 1, pr.f4 = 0, pr.f5 = 1, pr.f6 = 1, pr.f7 = 0, pr.f8 = 0, pr.f9 = 2;
    const double o[2] = {0, 0};
    ASSERT_EQ(vexa_epipolar(ctx, 1, 3, o, l1, l2), 1);
    EXPECT_EQ(l2[0], 1.0);
    EXPECT_EQ(l2[1], 1.0);
    EXPECT_EQ(l2[2], 2.0);
    EXPECT_EQ(l1[0], 0.0);
    EXPECT_EQ(l1[1], -2.0);
    EXPECT_EQ(l1[2], 0.0);

    // The context's contents are released before the block that holds their pointers.
    vexa_final(ctx);
    safe_free(ctx);
}
