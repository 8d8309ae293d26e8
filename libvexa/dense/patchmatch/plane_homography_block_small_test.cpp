// The plane-induced homography against the ray - plane - projection chain
// on block-small's cameras: the same neighbour pixel for random hypotheses.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dense/depthmap/map_pixels.h"
#include "dense/patchmatch/plane_homography.h"
#include "dense/testing/block_small_scene.h"

namespace varelto::mvs {
namespace {

// Each of the 100000 trials puts a random plane on a random reference pixel and compares nine
// patch samples, 900000 in all, counting agreement in outcome and in rounded neighbour pixel.
TEST(PlaneHomographyBlockSmall, LandsWhereTheChainLands)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const test::BlockSmallScene *b = test::block_small_scene();
    ASSERT_NE(b, nullptr);
    const Scene &scene = b->scene;
    ASSERT_GE(scene.images.size(), 2u);
    const std::vector<ViewCamera> cams = make_view_cameras(scene);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0, 1);
    long samples = 0, same = 0, both = 0;
    double worst = 0;
    const int n_images = int(scene.images.size());
    for (int trial = 0; trial < 100000; ++trial) {
        // The neighbour is one, two or three images ahead, the step changing after each pass over
        // the images: with 10 images, trial 25 gives a = 5 and nb = 8.
        const int a = trial % n_images, nb = (a + 1 + trial / n_images % 3) % n_images;
        const SceneImage &ia = scene.images[a], &ib = scene.images[nb];
        // Dense level 2: quarter-size level grids.
        const int wa = ia.width / 4, ha = ia.height / 4, wb = ib.width / 4, hb = ib.height / 4;
        const LinearCamera la = linear_camera(cams[a], ia.width, ia.height);
        const LinearCamera lb = linear_camera(cams[nb], ib.width, ib.height);
        ASSERT_TRUE(la.linear && lb.linear);
        const int c = int(unit(rng) * wa), r = int(unit(rng) * ha);
        const double px[2] = {map_to_image(c, wa, ia.width), map_to_image(r, ha, ia.height)};
        double o[3], d[3];
        ASSERT_TRUE(cams[a].ray(px, o, d));
        const double depth = 100 + 400 * unit(rng);
        // The plane passes through a point on the centre pixel's own ray, so the sample at offset
        // (0, 0) should meet it at this depth.
        const double P[3] = {o[0] + depth * d[0], o[1] + depth * d[1], o[2] + depth * d[2]};
        // A normal within 60 degrees of facing the camera.
        double n[3] = {-d[0] + 0.8 * (unit(rng) - 0.5), -d[1] + 0.8 * (unit(rng) - 0.5), -d[2] + 0.8 * (unit(rng) - 0.5)};
        const double ln = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (double &v : n) v /= ln;
        const PlaneHomography H = plane_homography(cams[a], la, wa, ha, ia.width, ia.height, cams[nb], lb, wb, hb,
                                                   ib.width, ib.height, P, n);
        // Offsets of -4, 0 and 4 take the corners, edge middles and centre of a 9 x 9 patch; near
        // the border they fall outside the level grid, which both paths accept as plain
        // coordinates.
        for (int dy = -4; dy <= 4; dy += 4)
            for (int dx = -4; dx <= 4; dx += 4) {
                const double sp[2] = {map_to_image(c + dx, wa, ia.width), map_to_image(r + dy, ha, ia.height)};
                double so[3], sd[3], hit[3], uv[2], dist, hx, hy;
                const bool chain = cams[a].ray(sp, so, sd) && intersect_ray_plane(so, sd, P, n, hit) &&
                                   cams[nb].project(hit, uv, &dist);
                const bool homography = H.map(c + dx, r + dy, &hx, &hy);
                ++samples;
                if (!chain || !homography) {
                    // Two refusals count as agreement, one refusal as a mismatch; neither has a
                    // position to compare.
                    same += chain == homography;
                    continue;
                }
                ++both;
                const double x = image_to_map(uv[0], wb, ib.width), y = image_to_map(uv[1], hb, ib.height);
                // Close to the neighbour's horizon a tiny rounding difference grows into a huge
                // pixel distance, so such far positions are left out of worst.
                if (std::fabs(x) > 1e5 || std::fabs(y) > 1e5) {
                    ++same;
                    continue;
                }
                worst = std::max({worst, std::fabs(x - hx), std::fabs(y - hy)});
                // Positions on either side of a half-pixel boundary round apart even when nearly
                // equal, hence a required share of 0.9999 and not 1.
                same += std::lround(x) == std::lround(hx) && std::lround(y) == std::lround(hy);
            }
    }
    // Guards against passing on refusals alone: more than half of the samples must be real
    // position comparisons.
    EXPECT_GT(both, samples / 2);
    EXPECT_GE(double(same) / samples, 0.9999) << same << " of " << samples;
    EXPECT_LT(worst, 1e-6);
}

}  // namespace
}  // namespace varelto::mvs
