// The patch cost, its aggregation, the keep thresholds and the speckle
// filter.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dense/patchmatch/patch_score.h"
#include "dense/testing/plane_scene.h"

namespace varelto::mvs::test {
namespace {

// The neighbour level whose content, seen by a camera shifted so that the
// ground moves by (sx, sy) whole pixels, matches the reference.
ImageLevel shifted(const ImageLevel &ref, int sx, int sy, bool invert)
{
    ImageLevel out = ref;
    for (int y = 0; y < ref.height; ++y)
        for (int x = 0; x < ref.width; ++x) {
            const int v = int(std::lround(sample_gray(ref, x - sx, y - sy) * 255));
            out.pixels[size_t(y) * ref.width + x] = uint8_t(invert ? 255 - v : v);
        }
    return out;
}

TEST(PatchCost, ScoresThroughThePlane)
{
    PlaneScene ps(1, 64, 48, false);
    const SceneImage &ref = ps.scene.images[0];
    const SceneCamera &cam = ps.scene.cameras[0];
    const ImageLevel &level = ps.images[0];
    const double plane_point[3] = {0, 0, 0}, up[3] = {0, 0, 1};
    // Image pixels per unit of camera movement along x and y.
    const double ground[3] = {1, 1, 0};
    double p0[2], px[2], py[2], dist;
    SceneImage moved = ref;
    project_to_image(cam, ref, ground, p0, &dist);
    moved.xs += 1;
    project_to_image(cam, moved, ground, px, &dist);
    moved = ref;
    moved.ys += 1;
    project_to_image(cam, moved, ground, py, &dist);
    const double gx = px[0] - p0[0], gy = py[1] - p0[1];
    ASSERT_GT(std::fabs(gx), 1);
    ASSERT_GT(std::fabs(gy), 1);

    struct Case {
        const char *name;
        int sx, sy;
        bool invert, flat;
        float expected;  // < 0: a score below 2
    } cases[] = {
        {"identical", 0, 0, false, false, 0.0f},
        {"inverted", 0, 0, true, false, 2.0f},
        {"flat reference", 0, 0, false, true, 2.0f},
        {"10 samples inside", -5, 0, false, false, 2.0f},
        {"12 samples inside", -3, -1, false, false, -1.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SceneImage nb = ref;
        nb.xs += c.sx / gx;
        nb.ys += c.sy / gy;
        ImageLevel r = level;
        if (c.flat) std::fill(r.pixels.begin(), r.pixels.end(), uint8_t(100));
        const ImageLevel n = shifted(r, c.sx, c.sy, c.invert);
        ReferencePatch patch;
        compute_reference_patch(r, 4, 4, &patch);
        EXPECT_EQ(patch.valid, !c.flat);
        const float cost = patch_ncc_cost(ref, cam, nb, cam, r, n, patch, plane_point, up, 4, 4);
        // With part of the window the sums still use the whole patch's weight.
        if (c.expected < 0) {
            EXPECT_LT(cost, 1.9f);
        } else {
            EXPECT_NEAR(cost, c.expected, 1e-3);
        }
    }
}

// The samples read the neighbour between its pixels, and at least 12 of the
// 25 must land on it.
TEST(PatchCost, ReadsBetweenPixelsAndNeedsTwelveSamples)
{
    PlaneScene ps(1, 64, 48, false);
    const ImageLevel &nb = ps.images[0];
    // The reference sees the neighbour's content half a pixel to the right.
    ImageLevel ref = nb;
    for (int y = 0; y < nb.height; ++y)
        for (int x = 0; x + 1 < nb.width; ++x) {
            const size_t i = size_t(y) * nb.width + x;
            ref.pixels[i] = uint8_t((nb.pixels[i] + nb.pixels[i + 1] + 1) / 2);
        }
    ReferencePatch patch;
    ASSERT_TRUE(compute_reference_patch(ref, 20, 20, &patch));
    struct Case {
        const char *name;
        double shift;
        int inside;
        bool scored;
    } cases[] = {{"half a pixel", 0.5, 25, true}, {"12 samples", 0.5, 12, true}, {"11 samples", 0.5, 11, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        double xs[kPatchSamples], ys[kPatchSamples];
        for (int i = 0; i < kPatchSamples; ++i) {
            xs[i] = i < c.inside ? 20 + kPatchOffsets[i % 5] + c.shift : -0.6;
            ys[i] = 20 + kPatchOffsets[i / 5];
        }
        const float cost = patch_ncc_from_samples(patch, nb, xs, ys);
        // Part of the window still divides by the whole patch's weight.
        if (c.inside == 25) {
            EXPECT_LT(cost, 0.005f);
        } else if (c.scored) {
            EXPECT_LT(cost, kNoScore);
        } else {
            EXPECT_EQ(cost, kNoScore);
        }
    }
    // At the nearest pixels the same hypothesis scores clearly worse.
    double xs[kPatchSamples], ys[kPatchSamples];
    for (int i = 0; i < kPatchSamples; ++i) xs[i] = 20 + kPatchOffsets[i % 5], ys[i] = 20 + kPatchOffsets[i / 5];
    EXPECT_GT(patch_ncc_from_samples(patch, nb, xs, ys), 0.02f);
    // The level's outer half pixels count, beyond them nothing.
    EXPECT_TRUE(sample_inside(nb, -0.5, 47.49));
    EXPECT_FALSE(sample_inside(nb, 63.5, 0));
    EXPECT_FALSE(sample_inside(nb, std::nan(""), 0));
    EXPECT_NEAR(sample_gray_bilinear(nb, 62.75, 0), (0.25 * nb.pixels[62] + 0.75 * nb.pixels[63]) / 255, 1e-6);
    EXPECT_NEAR(sample_gray_bilinear(nb, 63.25, 0), nb.pixels[63] / 255.0, 1e-6);
}

// The kernel of the sweeps places the samples through the homography itself
// and reads the level without clamping where the whole patch lies inside: it
// must give the cost of the samples the homography maps, at the border, where
// the plane or the neighbour loses samples and under perspective, to the last
// bit (a cost a bit off changes which hypotheses the random search keeps, and
// from there every later draw of the view).
TEST(PatchCost, HomographyKernelScoresTheMappedSamples)
{
    PlaneScene ps(2, 64, 48, false);
    const ImageLevel &ref = ps.images[0], &nb = ps.images[1];
    ReferencePatch patch;
    ASSERT_TRUE(compute_reference_patch(ref, 30, 20, &patch));
    const auto expected = [&](const PlaneHomography &H, int c, int r) {
        double xs[kPatchSamples], ys[kPatchSamples];
        for (int i = 0; i < kPatchSamples; ++i)
            if (!H.map(c + kPatchOffsets[i % 5], r + kPatchOffsets[i / 5], &xs[i], &ys[i]))
                xs[i] = ys[i] = std::numeric_limits<double>::quiet_NaN();
        return patch_ncc_from_samples(patch, nb, xs, ys);
    };
    // x' = (a x + tx) / w, y' = (a y + ty) / w, w = px x + py y + 1.
    const auto homography = [](double a, double tx, double ty, double px, double py) {
        PlaneHomography H;
        const double h[9] = {a, 0, tx, 0, a, ty, px, py, 1};
        std::copy(h, h + 9, H.h);
        H.g[2] = 1, H.side = 1;
        return H;
    };
    struct Case {
        const char *name;
        PlaneHomography H;
        int c, r;
    } cases[] = {
        {"inside", homography(1, 0.37, 0.61, 0, 0), 30, 20},
        {"past the left border", homography(1, -0.2, 0.3, 0, 0), 3, 20},
        {"past the bottom border", homography(1, 0.3, 0.45, 0, 0), 30, 44},
        {"corner on the first column", homography(1, 0, 0.5, 0, 0), 4, 20},
        {"corner just inside the last row", homography(1, 0.25, 3 - 1e-5, 0, 0), 30, 40},
        {"perspective", homography(1.1, 0.2, -0.4, 2e-3, -1e-3), 30, 20},
        {"neighbour behind for part", homography(1, 0.1, 0.1, -0.04, 0), 30, 20},
        {"plane behind for part", [&] {
             PlaneHomography H = homography(1, 0.1, 0.1, 0, 0);
             H.g[0] = 1, H.g[2] = -29;  // ahead only for columns past 29
             return H;
         }(), 30, 20},
        // Patches that leave the level whole, and ones whose outer samples
        // stay within a hair of its outer half pixels.
        {"wholly past the left edge", homography(1, -40, 0.3, 0, 0), 30, 20},
        {"wholly past the bottom edge", homography(1, 0.2, 40, 0, 0), 30, 20},
        {"wholly past the right edge under perspective", homography(1.1, 40, 0.3, 1e-3, 1e-3), 30, 20},
        {"last column a hair inside the left edge", homography(1, -34.5 + 1e-9, 0.3, 0, 0), 30, 20},
        {"first row a hair inside the bottom edge", homography(1, 0.2, 31.5 - 1e-9, 0, 0), 30, 20},
        {"corners past the left edge, plane behind for part", [&] {
             PlaneHomography H = homography(1, -40, 0.1, 0, 0);
             H.g[0] = 1, H.g[2] = -29;
             return H;
         }(), 30, 20},
    };
    // Every build of the kernel this processor runs, and the one calls use.
    struct Kernel {
        const char *name;
        float (*run)(const ReferencePatch &, const ImageLevel &, const PlaneHomography &, int, int);
    };
    std::vector<Kernel> kernels = {{"dispatched", patch_ncc_homography}, {"baseline", patch_ncc_homography_baseline}};
    if (patch_ncc_homography_has_avx2()) kernels.push_back({"avx2", patch_ncc_homography_avx2});
    for (const Kernel &kernel : kernels) {
        SCOPED_TRACE(kernel.name);
        for (const Case &k : cases) {
            SCOPED_TRACE(k.name);
            const float want = expected(k.H, k.c, k.r);
            EXPECT_EQ(kernel.run(patch, nb, k.H, k.c, k.r), want);
        }
        EXPECT_EQ(kernel.run(patch, nb, cases[6].H, 30, 20), kNoScore);  // 10 samples left
        // Random placements over the whole level, edges included.
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> u(-1, 1);
        int scored = 0;
        for (int trial = 0; trial < 2000; ++trial) {
            const PlaneHomography H =
                homography(1 + 0.2 * u(rng), 3 * u(rng), 3 * u(rng), 2e-3 * u(rng), 2e-3 * u(rng));
            const int c = int(32 + 34 * u(rng)), r = int(24 + 26 * u(rng));
            const float want = expected(H, c, r), got = kernel.run(patch, nb, H, c, r);
            scored += want < kNoScore;
            ASSERT_EQ(got, want) << c << "," << r;
        }
        EXPECT_GT(scored, 1000);
        // Placements reaching well past every edge: patches inside, cut by an
        // edge and wholly outside, under perspective that can turn the plane
        // or the neighbour away from part of the patch.
        int whole = 0, cut = 0, outside = 0;
        for (int trial = 0; trial < 4000; ++trial) {
            const PlaneHomography H =
                homography(1 + 0.3 * u(rng), 12 * u(rng), 12 * u(rng), 0.03 * u(rng), 0.03 * u(rng));
            const int c = int(32 + 48 * u(rng)), r = int(24 + 38 * u(rng));
            int landed = 0;
            for (int i = 0; i < kPatchSamples; ++i) {
                double x, y;
                landed += H.map(c + kPatchOffsets[i % 5], r + kPatchOffsets[i / 5], &x, &y) && sample_inside(nb, x, y);
            }
            whole += landed == kPatchSamples, cut += landed > 0 && landed < kPatchSamples, outside += landed == 0;
            ASSERT_EQ(kernel.run(patch, nb, H, c, r), expected(H, c, r)) << c << "," << r;
        }
        EXPECT_GT(whole, 400);
        EXPECT_GT(cut, 400);
        EXPECT_GT(outside, 400);
    }
}

TEST(PatchCost, ReferencePatchNeedsTheWholeWindow)
{
    PlaneScene ps(1, 64, 48, false);
    ReferencePatch patch;
    for (auto [x, y, ok] : {std::tuple{4, 4, true}, {3, 10, false}, {10, 3, false}, {59, 10, true}, {60, 10, false},
                            {10, 44, false}})
        EXPECT_EQ(compute_reference_patch(ps.images[0], x, y, &patch), ok) << x << "," << y;
    EXPECT_EQ(sample_gray(ImageLevel{}, 0, 0), 0.0f);
}

TEST(PatchCost, AggregationAndThresholds)
{
    struct Agg {
        std::vector<float> costs;
        float limit, expected;
    } aggs[] = {{{0.3f, 0.5f, 0.9f}, 0.6f, 0.4f}, {{0.9f, 0.3f, 0.5f}, 0.4f, 0.3f}, {{0.2f, 0.3f}, 0.1f, 0.2f},
                {{}, 1.0f, 2.0f},                 {{0.7f}, 0.0f, 0.7f}};
    for (const Agg &a : aggs) EXPECT_NEAR(aggregate_best_costs(a.costs, a.limit), a.expected, 1e-6);
    EXPECT_FLOAT_EQ(relaxed_threshold(0.9f), 1.2f);

    struct Keep {
        int level, coarsest;
        bool geometric;
        int passes;
        float expected;
    } keeps[] = {{2, 2, false, 2, 1.08f}, {1, 2, false, 2, 0.0f}, {0, 2, true, 2, 0.9f},
                 {0, 2, false, 2, 1.08f}, {0, 2, false, 0, 0.9f}, {0, 0, false, 2, 1.08f}};
    for (const Keep &k : keeps)
        EXPECT_NEAR(level_keep_threshold(0.9f, k.level, k.coarsest, k.geometric, k.passes), k.expected, 1e-6)
            << k.level << " " << k.coarsest << " " << k.geometric << " " << k.passes;
}

TEST(SpeckleFilter, RemovesRegionsBelowTheMinimum)
{
    // Row 0: an isolated pixel; row 2: a region of 3 similar depths; row 4:
    // 3 pixels whose depths step beyond the tolerance.
    DepthMap m;
    m.resize(7, 5);
    auto set = [&](int x, int y, float d) {
        m.at(x, y).depth = d;
        m.at(x, y).valid = true;
        m.at(x, y).cost = 0.1f;
    };
    set(3, 0, 10);
    for (int x = 0; x < 3; ++x) set(x, 2, 10 + 0.05f * x);
    for (int x = 0; x < 3; ++x) set(x, 4, 10 + 0.5f * x);
    DepthMap two = m;
    remove_speckles(&two, 0.01f, 2);
    EXPECT_FALSE(two.at(3, 0).valid);
    EXPECT_EQ(two.at(3, 0).depth, 0.0f);
    EXPECT_EQ(two.at(3, 0).cost, 2.0f);
    EXPECT_TRUE(two.at(2, 2).valid);
    EXPECT_FALSE(two.at(1, 4).valid);
    DepthMap three = m;
    remove_speckles(&three, 0.01f, 3);
    for (int x = 0; x < 3; ++x) EXPECT_TRUE(three.at(x, 2).valid) << x;
    remove_speckles(&three, 0.01f, 4);
    EXPECT_FALSE(three.at(0, 2).valid);
    // Invalid pixels end with depth 0 and cost 2.
    EXPECT_EQ(three.at(6, 3).cost, 2.0f);
}

}  // namespace
}  // namespace varelto::mvs::test
