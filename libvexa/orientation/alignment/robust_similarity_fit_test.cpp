// The robust similarity fit of an island to its positions.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vexa.h"

namespace {

// Tests the robust fit on photo centres mapped by a known similarity. island makes centres in a
// local frame, mapped carries them to large map coordinates through apply, and near moves the true
// similarity a little away to give the solver a start. The fit refines scale and transform in
// place, so a test compares them with the truth after success and with a saved copy after a
// refusal.
struct Similarity {
    double scale;
    exori_t t;  // translation and angles
};

// Computes scale * R * p + T for the position alone; the angles of the result stay 0, since the
// fit works on positions.
exori_t apply(const Similarity &s, const exori_t &p)
{
    double R[9];
    direction_cos(s.t.phi, s.t.omega, s.t.kapa, R);
    exori_t q{};
    q.xs = s.scale * (R[0] * p.xs + R[1] * p.ys + R[2] * p.zs) + s.t.xs;
    q.ys = s.scale * (R[3] * p.xs + R[4] * p.ys + R[5] * p.zs) + s.t.ys;
    q.zs = s.scale * (R[6] * p.xs + R[7] * p.ys + R[8] * p.zs) + s.t.zs;
    return q;
}

Similarity truth()
{
    Similarity s{2.5, {}};
    // Coordinates in the millions next to a block a few hundred units wide test that the fit keeps
    // its precision; it works on centred coordinates for the solve.
    s.t.xs = 321000.0, s.t.ys = 5102000.0, s.t.zs = 420.0;
    s.t.phi = 0.3, s.t.omega = -0.2, s.t.kapa = 1.4;
    return s;
}

// n photo centres of an island in its local frame (a block with relief).
std::vector<exori_t> island(int n, unsigned seed = 11)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> xy(-60.0, 60.0), z(-8.0, 8.0);
    std::vector<exori_t> v(size_t(n), exori_t{});
    // The centres lie around (40, -25, 100) and not around the origin, so an error in rotation or
    // scale also shows up in the translation.
    for (auto &p : v)
        p.xs = 40.0 + xy(rng), p.ys = -25.0 + xy(rng), p.zs = 100.0 + z(rng);
    return v;
}

std::vector<exori_t> mapped(const Similarity &s, const std::vector<exori_t> &src)
{
    std::vector<exori_t> out;
    for (const auto &p : src)
        out.push_back(apply(s, p));
    return out;
}

// The offsets are small because the solver searches locally: the scale starts at 2.425 instead of
// 2.5 and the angles at most 0.03 rad off.
Similarity near(const Similarity &s)
{
    Similarity start = s;
    start.scale *= 0.97;
    start.t.phi += 0.02, start.t.omega -= 0.015, start.t.kapa += 0.03;
    start.t.xs += 6.0, start.t.ys -= 4.0, start.t.zs += 3.0;
    return start;
}

TEST(RobustSimilarityFit, RecoversAnExactSimilarityFromANearbyStart)
{
    const Similarity s = truth();
    const auto src = island(20);
    const auto dst = mapped(s, src);
    Similarity fit = near(s);
    // A marker in a field that is not part of the similarity: the fit must write positions and
    // angles and leave rms as it was.
    fit.t.rms = 123.0;
    ASSERT_EQ(robust_similarity_fit(20, src.data(), dst.data(), 0.5, 1.0, &fit.scale, &fit.t), 1);
    EXPECT_NEAR(fit.scale, s.scale, 1e-9 * s.scale);
    EXPECT_NEAR(fit.t.phi, s.t.phi, 1e-9);
    EXPECT_NEAR(fit.t.omega, s.t.omega, 1e-9);
    EXPECT_NEAR(fit.t.kapa, s.t.kapa, 1e-9);
    // The tolerance is relative: about 0.0003 in x and 0.005 in y. The translation is the image of
    // the local origin, so small errors in rotation and scale reach it through a lever arm.
    EXPECT_NEAR(fit.t.xs, s.t.xs, 1e-9 * std::fabs(s.t.xs));
    EXPECT_NEAR(fit.t.ys, s.t.ys, 1e-9 * std::fabs(s.t.ys));
    EXPECT_NEAR(fit.t.zs, s.t.zs, 1e-9 * std::fabs(s.t.zs));
    EXPECT_EQ(fit.t.rms, 123.0);
    for (size_t i = 0; i < src.size(); ++i) {
        const exori_t q = apply(fit, src[i]);
        // At the photos themselves such errors largely cancel, so x can be held to 1e-6.
        EXPECT_NEAR(q.xs, dst[i].xs, 1e-6);
        EXPECT_NEAR(q.zs, dst[i].zs, 1e-6);
    }
}

// Twenty good pairs and one 100 sigma off: the Huber loss bounds the
// outlier's pull to 2.5 sigma shared by the good pairs (a mean shift of
// 2.5 / 20 = 0.125 sigma, plus what rotation and scale take up), far from the
// 100 / 21 ~ 4.8 sigma a plain least-squares fit would move them.
TEST(RobustSimilarityFit, BoundsTheInfluenceOfAnOutlier)
{
    const Similarity s = truth();
    const double sigma_h = 0.5, sigma_v = 1.0;
    auto src = island(21, 5);
    auto dst = mapped(s, src);
    // 100 sigma is 50 units in x, applied to one target while its source stays in place.
    dst[7].xs += 100.0 * sigma_h;
    Similarity fit = near(s);
    ASSERT_EQ(robust_similarity_fit(21, src.data(), dst.data(), sigma_h, sigma_v, &fit.scale, &fit.t), 1);
    double worst = 0.0, mean = 0.0;
    for (size_t i = 0; i < src.size(); ++i) {
        if (i == 7)
            continue;
        // Both sides map the same source, so e is the distance to the undisturbed target in
        // sigmas, free of the outlier.
        const exori_t q = apply(fit, src[i]), d = apply(s, src[i]);
        const double e = std::hypot(q.xs - d.xs, q.ys - d.ys) / sigma_h;
        worst = std::max({worst, e, std::fabs(q.zs - d.zs) / sigma_v});
        // The divisor is 20 because the outlier among the 21 pairs is skipped.
        mean += e / 20.0;
    }
    std::printf("good pairs: mean error %.3f sigma, largest %.3f sigma\n", mean, worst);
    EXPECT_LT(mean, 0.3);
    EXPECT_LT(worst, 0.6);
    // The outlier keeps (nearly) all of its displacement.
    EXPECT_GT(std::fabs(apply(fit, src[7]).xs - dst[7].xs), 99.0 * sigma_h);
}

TEST(RobustSimilarityFit, RefusesBadInputAndLeavesTheSimilarityAlone)
{
    const Similarity s = truth();
    const auto src = island(20);
    const auto dst = mapped(s, src);
    auto line = src, one_place = src, nan = src;
    for (size_t i = 0; i < line.size(); ++i) {
        // The points run along (3, 2, -0.5) exactly, so the second largest spread is 0 up to
        // rounding, under the 1% of the largest that the fit asks for. Rotation about such a line
        // could not be determined.
        line[i].xs = 3.0 * i, line[i].ys = 2.0 * i, line[i].zs = 100.0 - 0.5 * i;
        one_place[i] = src[0];
    }
    // One bad coordinate among twenty is enough for a refusal; the fit checks all positions before
    // it computes anything.
    nan[4].zs = NAN;
    // A row breaks one condition and keeps the other values valid, so a refusal can be put down to
    // that condition. Five pairs is one below the minimum of six.
    struct Case {
        const char *name;
        int count;
        const exori_t *source;
        double sigma_h, sigma_v, scale;
    } cases[] = {
        {"five pairs", 5, src.data(), 0.5, 1.0, 2.4},
        {"collinear", 20, line.data(), 0.5, 1.0, 2.4},
        {"one place", 20, one_place.data(), 0.5, 1.0, 2.4},
        {"NaN position", 20, nan.data(), 0.5, 1.0, 2.4},
        {"vertical sigma 0", 20, src.data(), 0.5, 0.0, 2.4},
        {"negative sigma", 20, src.data(), -0.5, 1.0, 2.4},
        {"NaN sigma", 20, src.data(), 0.5, NAN, 2.4},
        {"scale 0", 20, src.data(), 0.5, 1.0, 0.0},
        {"infinite scale", 20, src.data(), 0.5, 1.0, INFINITY},
        {"null source", 20, nullptr, 0.5, 1.0, 2.4},
    };
    for (const Case &c : cases) {
        Similarity fit = near(s);
        fit.scale = c.scale;
        const Similarity before = fit;
        EXPECT_EQ(robust_similarity_fit(c.count, c.source, dst.data(), c.sigma_h, c.sigma_v, &fit.scale, &fit.t), 0)
            << c.name;
        // The whole struct is compared bytewise: a refusal must leave scale, translation and
        // angles as the caller passed them.
        EXPECT_TRUE(std::memcmp(&fit, &before, sizeof fit) == 0 || (std::isnan(fit.scale) && std::isnan(before.scale)))
            << c.name;
    }
}

TEST(RobustSimilarityFit, AcceptsSixPairsInAPlane)
{
    const Similarity s = truth();
    auto src = island(6, 2);
    // A flat block has no spread in its smallest direction, but the fit judges the middle one, so
    // a plane still fixes the rotation. Six is also the smallest count accepted.
    for (auto &p : src)
        p.zs = 100.0;
    const auto dst = mapped(s, src);
    Similarity fit = near(s);
    ASSERT_EQ(robust_similarity_fit(6, src.data(), dst.data(), 0.5, 1.0, &fit.scale, &fit.t), 1);
    EXPECT_NEAR(fit.scale, s.scale, 1e-7);
}

TEST(RobustSimilarityFit, OmegaAtNinetyDegreesPutsTheTurnIntoPhi)
{
    Similarity s = truth();
    // With omega at 90 degrees phi and kapa turn about the same axis and just their sum, 0.3 + 0.5
    // = 0.8, is determined.
    s.t.phi = 0.3, s.t.omega = M_PI / 2, s.t.kapa = 0.5;
    const auto src = island(12, 9);
    const auto dst = mapped(s, src);
    double R[9];
    direction_cos(s.t.phi, s.t.omega, s.t.kapa, R);
    // Starting at the truth keeps omega near enough to 90 degrees for the fit to take its special
    // branch, which needs the cosine of omega at or below 1e-10. That branch sets kapa to exactly
    // 0.
    Similarity fit = s;
    ASSERT_EQ(robust_similarity_fit(12, src.data(), dst.data(), 0.5, 1.0, &fit.scale, &fit.t), 1);
    EXPECT_NEAR(fit.t.phi, std::atan2(R[6], R[0]), 1e-9);
    EXPECT_NEAR(fit.t.omega, M_PI / 2, 1e-9);
    EXPECT_EQ(fit.t.kapa, 0.0);
    // Same rotation, other angles.
    double F[9];
    direction_cos(fit.t.phi, fit.t.omega, fit.t.kapa, F);
    for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(F[k], R[k], 1e-9);
}

}  // namespace
