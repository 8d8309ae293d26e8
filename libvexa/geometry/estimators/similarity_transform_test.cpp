/*
 * Checks the similarity estimators against transforms known in advance. Points drawn from fixed
 * seeds are moved by a chosen scale and pose, and the estimators have to recover both from the two
 * point sets. The rotation derivatives that the least squares builds on are compared with
 * numerical ones. Further cases cover input that has to be refused and what then happens to the
 * caller's variables, and gross errors that random sampling has to leave out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "similarity_transform.h"
#include "vexa/geometry.h"
#include "vexa/util.h"

namespace {

exori_t transform(double tx, double ty, double tz, double phi, double omega, double kapa)
{
    exori_t T{};
    T.xs = tx, T.ys = ty, T.zs = tz, T.phi = phi, T.omega = omega, T.kapa = kapa;
    return T;
}

std::vector<wpt_t> random_points(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-50, 50);
    std::vector<wpt_t> pts(n);
    // Dividing z by 5 makes a flat cloud: x and y span -50 to 50, z only -10 to 10.
    for (wpt_t &p : pts)
        p.x = d(rng), p.y = d(rng), p.z = d(rng) / 5;
    return pts;
}

std::vector<wpt_t> moved(const std::vector<wpt_t> &src, double s, const exori_t &T)
{
    std::vector<wpt_t> dst = src;
    for (wpt_t &p : dst)
        transform_point(s, &T, &p);
    return dst;
}

// Translations get a hundredfold tolerance, since a small angle error is multiplied by the
// coordinates: at 50 units from the origin and scale 2 it shifts a point by 100 times its size.
// Angles are compared without wrapping, so want has to use the range the estimator returns.
void expect_transform(double s, const exori_t &got, double want_s, const exori_t &want, double tol)
{
    EXPECT_NEAR(s, want_s, tol);
    EXPECT_NEAR(got.xs, want.xs, tol * 100);
    EXPECT_NEAR(got.ys, want.ys, tol * 100);
    EXPECT_NEAR(got.zs, want.zs, tol * 100);
    EXPECT_NEAR(got.phi, want.phi, tol);
    EXPECT_NEAR(got.omega, want.omega, tol);
    EXPECT_NEAR(got.kapa, want.kapa, tol);
}

TEST(SimilarityTransform, RotationDerivativesMatchCentralDifferences)
{
    // The truncation error of a central difference goes with h^2 = 1e-12 and its rounding error
    // with about 1e-16 / h = 1e-10, so both fit under the 1e-9 tolerance.
    const double a[3] = {0.4, -0.7, 2.5}, h = 1e-6;
    double d[3][9];
    varelto::geometry::rotation_derivatives(a[0], a[1], a[2], d[0], d[1], d[2]);
    for (int k = 0; k < 3; ++k) {
        double plus[3] = {a[0], a[1], a[2]}, minus[3] = {a[0], a[1], a[2]};
        plus[k] += h, minus[k] -= h;
        double Rp[9], Rm[9];
        direction_cos(plus[0], plus[1], plus[2], Rp);
        direction_cos(minus[0], minus[1], minus[2], Rm);
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(d[k][i], (Rp[i] - Rm[i]) / (2 * h), 1e-9) << k << "," << i;
    }
}

TEST(SimilarityTransform, ClosedFormAndLeastSquaresAreExactOnAKnownTransform)
{
    const exori_t truth = transform(10, 20, 30, 0.1, 0.2, 0.3);
    const std::vector<wpt_t> src = random_points(12, 1), dst = moved(src, 2.0, truth);

    double s = 0;
    exori_t T;
    std::memset(&T, 0, sizeof T);
    // A marker in a field that is not part of the pose, to show that the estimator leaves it
    // alone.
    T.rms = 42;
    EXPECT_EQ(cal_transform_direct(int(src.size()), src.data(), dst.data(), &s, &T), 1);
    expect_transform(s, T, 2.0, truth, 1e-12);
    EXPECT_EQ(T.rms, 42);  // not written

    // Started at the answer the refinement stops at once and stays there.
    EXPECT_EQ(cal_transform(int(src.size()), src.data(), dst.data(), &s, &T), 1);
    expect_transform(s, T, 2.0, truth, 1e-12);

    // Started well off it converges to the answer.
    double s0 = 1.5;
    exori_t T0 = transform(0, 0, 0, 0.3, 0.0, 0.1);
    EXPECT_EQ(cal_transform(int(src.size()), src.data(), dst.data(), &s0, &T0), 1);
    expect_transform(s0, T0, 2.0, truth, 1e-9);

    // Identical frames.
    EXPECT_EQ(cal_transform_direct(int(src.size()), src.data(), src.data(), &s, &T), 1);
    // With equal frames the scale is 1 and q - s p vanishes for each point, so the Cayley
    // parameters are zero and R is the identity.
    expect_transform(s, T, 1.0, transform(0, 0, 0, 0, 0, 0), 1e-12);
}

TEST(SimilarityTransform, OnProjectionCentres)
{
    // A kapa of 2.9 is near a half turn, where the Cayley parameters get large; a pure turn of 2.9
    // has tan(1.45), about 8.2.
    const exori_t truth = transform(-5, 7, 100, -0.4, 0.05, 2.9);
    std::vector<wpt_t> pts = random_points(8, 2);
    std::vector<exori_t> src(pts.size()), dst(pts.size());
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> any(-3, 3);
    for (size_t i = 0; i < pts.size(); ++i) {
        src[i] = transform(pts[i].x, pts[i].y, pts[i].z, any(rng), any(rng), any(rng));
        wpt_t p = pts[i];
        transform_point(1.0, &truth, &p);
        dst[i] = transform(p.x, p.y, p.z, any(rng), any(rng), any(rng));  // angles play no part
    }
    exori_t T{};
    EXPECT_EQ(cal_transform_ext_noscale(int(src.size()), src.data(), dst.data(), &T), 1);
    expect_transform(1.0, T, 1.0, truth, 1e-12);

    // Since 3 (R p + t) = 3 R p + 3 t, tripling the targets triples scale and translation and
    // leaves the angles alone.
    for (exori_t &e : dst)
        e.xs *= 3, e.ys *= 3, e.zs *= 3;
    const exori_t scaled = transform(truth.xs * 3, truth.ys * 3, truth.zs * 3, truth.phi, truth.omega, truth.kapa);
    double s = 0;
    EXPECT_EQ(cal_transform_ext(int(src.size()), src.data(), dst.data(), &s, &T), 1);
    expect_transform(s, T, 3.0, scaled, 1e-12);
}

TEST(SimilarityTransform, LeastSquaresFailures)
{
    const std::vector<wpt_t> src = random_points(5, 3);
    double s = 1.0;
    exori_t T = transform(1, 2, 3, 0.1, 0.2, 0.3);
    const exori_t before = T;
    EXPECT_EQ(cal_transform(2, src.data(), src.data(), &s, &T), 0);
    // All points in one spot: the normal equations are singular.
    std::vector<wpt_t> spot(5);
    // The points are value-initialised to the origin, so the angle and lambda columns of the
    // design rows are all zero and only the translation is determined.
    EXPECT_EQ(cal_transform(5, spot.data(), spot.data(), &s, &T), 0);
    EXPECT_EQ(std::memcmp(&T, &before, sizeof T), 0);
    EXPECT_EQ(s, 1.0);
}

TEST(SimilarityTransform, RandomSamplingFindsTheAgreeingPoints)
{
    const exori_t truth = transform(10, 20, 30, 0.1, 0.2, 0.3);
    const std::vector<wpt_t> src = random_points(10, 5);
    std::vector<wpt_t> dst = moved(src, 2.0, truth);
    // Both shifts have to exceed the threshold, the mean target spread divided by ten, for the
    // mask to hold 0 at 3 and 7.
    dst[3].x += 40;  // two gross errors
    dst[7].z -= 25;
    for (uint32_t seed : {1u, 2u, 3u, 1000u, 77777u}) {
        double s = 0;
        exori_t T{};
        // The filler 9 is neither 0 nor 1, so an entry that was not written would show up in the
        // comparison.
        std::vector<uint8_t> mask(10, 9);
        EXPECT_EQ(varelto::geometry::cal_transform_ransac_seeded(seed, 10, src.data(), dst.data(), &s, &T,
                                                                 mask.data()),
                  8)
            << seed;
        EXPECT_EQ(mask, (std::vector<uint8_t>{1, 1, 1, 0, 1, 1, 1, 0, 1, 1}));
        // The model comes from three pairs alone, yet it meets this tolerance because the other
        // eight targets carry no noise.
        expect_transform(s, T, 2.0, truth, 1e-9);
    }

    // The entry point seeds its sampler from the points: with gross errors it
    // finds the agreeing ones, and the same input gives the same transform
    // whatever the engine's generator holds.
    {
        double s1 = 0, s2 = 0;
        exori_t T1{}, T2{};
        std::vector<uint8_t> m1(10, 9), m2(10, 9);
        vexa_srand(1);
        EXPECT_EQ(cal_transform_ransac(10, src.data(), dst.data(), &s1, &T1, m1.data()), 8);
        vexa_srand(424242);
        EXPECT_EQ(cal_transform_ransac(10, src.data(), dst.data(), &s2, &T2, m2.data()), 8);
        EXPECT_EQ(m1, m2);
        EXPECT_EQ(std::memcmp(&T1, &T2, sizeof T1), 0);
        EXPECT_EQ(s1, s2);
        expect_transform(s1, T1, 2.0, truth, 1e-9);
    }
    const std::vector<wpt_t> clean = moved(src, 2.0, truth);
    double s = 0;
    exori_t T{};
    EXPECT_EQ(cal_transform_ransac(10, src.data(), clean.data(), &s, &T, nullptr), 10);
    expect_transform(s, T, 2.0, truth, 1e-9);

    // Too few correspondences, and none that agree.
    std::vector<uint8_t> mask(2, 9);
    // Scale and pose start non-zero so that their clearing is visible, while the mask has to keep
    // its filler.
    s = 5;
    T = truth;
    EXPECT_EQ(cal_transform_ransac(2, src.data(), clean.data(), &s, &T, mask.data()), 0);
    EXPECT_EQ(mask[0], 9);
    EXPECT_EQ(T.xs, 0);
    EXPECT_EQ(T.kapa, 0);
    const std::vector<wpt_t> noise = random_points(10, 6);
    // Acceptance takes a fourth agreeing pair, which none of the samples finds between unrelated
    // point sets.
    EXPECT_EQ(cal_transform_ransac(10, src.data(), noise.data(), &s, &T, nullptr), 0);
}

}  // namespace
