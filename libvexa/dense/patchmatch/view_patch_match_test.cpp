// The patch match of one view on a ray-cast scene with known depth, the
// seeds from the sparse points and the gap filling.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dense/depthmap/map_pixels.h"
#include "dense/patchmatch/sparse_seeds.h"
#include "dense/patchmatch/view_patch_match.h"
#include "dense/testing/plane_scene.h"

namespace varelto::mvs::test {
namespace {

// The pointer refers into scene.reference_views and holds as long as that vector is not changed;
// null means that the image has no view.
const ReferenceView *reference_of(const Scene &scene, int image)
{
    for (const ReferenceView &v : scene.reference_views)
        if (v.image_index == image) return &v;
    return nullptr;
}

// Sized like the full image, with the id and depth limits that the estimate reads from the map it
// is given. A test with a sample step has to resize it afterwards.
DepthMap sized_map(const Scene &scene, const ReferenceView &view)
{
    DepthMap map;
    map.id = view.image_index;
    map.min_depth = view.min_depth;
    map.max_depth = view.max_depth;
    map.sparse_count = view.sparse_depth_count;
    map.resize(scene.images[view.image_index].width, scene.images[view.image_index].height);
    return map;
}

// An empty map of image 0 with a depth interval.
DepthMap empty_map(int width, int height, double lo, double hi)
{
    DepthMap map;
    map.id = 0;
    map.min_depth = lo, map.max_depth = hi;
    map.resize(width, height);
    return map;
}

// valid_share is relative to the interior pixels with a known depth, the other two shares to the
// valid ones among them. The medians stay 0 when nothing is valid, so a test needs the shares as
// well.
struct Quality {
    double valid_share = 0, within_1pc = 0, median_signed = 0, normals_within_10deg = 0, median_angle_deg = 0;
};

// Against the ray-cast truth over pixels at least 4 from the border.
Quality measure(const PlaneScene &ps, const DepthMap &map)
{
    Quality q;
    std::vector<double> signed_errors, angles;
    int interior = 0, valid = 0, good = 0, normal_ok = 0;
    const SceneImage &im = ps.scene.images[map.id];
    for (int y = 4; y < map.height - 4; ++y)
        for (int x = 4; x < map.width - 4; ++x) {
            const double u = map_to_image(x, map.width, im.width), v = map_to_image(y, map.height, im.height);
            const double truth = ps.true_depth(map.id, u, v);
            // Rays without a true surface are left out of the count altogether, so they do not
            // lower valid_share.
            if (!(truth > 0)) continue;
            ++interior;
            const DepthPixel &p = map.at(x, y);
            if (!p.valid || !(p.depth > 0)) continue;
            ++valid;
            // Relative to the true depth and signed: positive means too far, and a consistent
            // scale error shows up in the median.
            const double rel = (p.depth - truth) / truth;
            signed_errors.push_back(rel);
            if (std::fabs(rel) < 0.01) ++good;
            double n[3];
            ps.true_normal(map.id, u, v, n);
            const double c = n[0] * p.normal[0] + n[1] * p.normal[1] + n[2] * p.normal[2];
            // The cosine falls as the angle grows, so a larger cosine means an angle below 10
            // degrees.
            if (c > std::cos(10 * 3.14159265358979 / 180)) ++normal_ok;
            // Rounding may carry the product of two unit normals just past 1, where acos would
            // give NaN.
            angles.push_back(std::acos(std::clamp(c, -1.0, 1.0)) * 180 / 3.14159265358979);
        }
    q.valid_share = interior ? double(valid) / interior : 0;
    q.within_1pc = valid ? double(good) / valid : 0;
    q.normals_within_10deg = valid ? double(normal_ok) / valid : 0;
    // The angles are collected together with the errors, so one test for emptiness covers both
    // lists.
    if (!signed_errors.empty()) {
        std::nth_element(signed_errors.begin(), signed_errors.begin() + signed_errors.size() / 2,
                         signed_errors.end());
        q.median_signed = signed_errors[signed_errors.size() / 2];
        std::nth_element(angles.begin(), angles.begin() + angles.size() / 2, angles.end());
        q.median_angle_deg = angles[angles.size() / 2];
    }
    return q;
}

TEST(ViewPatchMatch, RecoversPlaneAndRoof)
{
    PlaneScene ps(5, 128, 96, true, 9.0);
    const ReferenceView *view = reference_of(ps.scene, 1);
    ASSERT_NE(view, nullptr);
    ASSERT_GE(view->neighbors.size(), 3u);
    DepthOptions options;
    // The pyramid gets the same number of levels as the options, since the estimate starts at
    // level pyramid_levels - 1 and works down.
    const ViewPyramids pyramids = ps.view_pyramids(*view, options.pyramid_levels);
    DepthMap map = sized_map(ps.scene, *view);
    estimate_view_depth(ps.scene, *view, pyramids, &map, options, nullptr);
    ASSERT_EQ(map.width, 128);
    ASSERT_EQ(map.height, 96);
    const Quality q = measure(ps, map);
    std::printf("full map: valid %.3f, within 1%% %.3f, median signed %.5f, normals within 10 deg %.3f\n",
                q.valid_share, q.within_1pc, q.median_signed, q.normals_within_10deg);
    EXPECT_GE(q.valid_share, 0.90);
    EXPECT_GE(q.within_1pc, 0.95);
    EXPECT_LT(std::fabs(q.median_signed), 0.002);
    EXPECT_GE(q.normals_within_10deg, 0.90);
    EXPECT_LT(q.median_angle_deg, 5.0);

    // A second run from a fresh map must match bit for bit, because the generators are seeded from
    // the id, the random seed and the level and the sweep is sequential.
    DepthMap again = sized_map(ps.scene, *view);
    estimate_view_depth(ps.scene, *view, pyramids, &again, options, nullptr);
    ASSERT_EQ(again.pixels.size(), map.pixels.size());
    for (size_t i = 0; i < map.pixels.size(); ++i) {
        const DepthPixel &a = map.pixels[i], &b = again.pixels[i];
        // Comparing the floats' bytes tells 0 from -0 and accepts equal NaN patterns. The fields
        // are compared one by one, since padding bytes of the struct need not match.
        ASSERT_TRUE(std::memcmp(&a.depth, &b.depth, sizeof a.depth) == 0 && a.normal == b.normal &&
                    std::memcmp(&a.cost, &b.cost, sizeof a.cost) == 0 && a.valid == b.valid)
            << i;
    }
}

// With a sample step the maps and the pyramid halve an image whose sides do
// not divide by the step (dropping the last column or row): every map pixel
// must still cast its ray through the centre of the image pixels it stands
// for, or the depths come out scaled.
TEST(ViewPatchMatch, ReducedMapOfAnUnevenImageHasNoBias)
{
    PlaneScene ps(5, 131, 99, false, 9.0);
    const ReferenceView *view = reference_of(ps.scene, 1);
    ASSERT_NE(view, nullptr);
    DepthOptions options;
    const ViewPyramids pyramids = ps.view_pyramids(*view, options.pyramid_levels, 1);
    DepthMap map = sized_map(ps.scene, *view);
    // Replaces the full size from sized_map by that of a sample step of 2: 131 x 99 becomes 65 x
    // 49, without the last column and row.
    map.resize(map_extent(131, 2), map_extent(99, 2));
    estimate_view_depth(ps.scene, *view, pyramids, &map, options, nullptr);
    ASSERT_EQ(map.width, 65);
    ASSERT_EQ(map.height, 49);
    const Quality q = measure(ps, map);
    EXPECT_GE(q.valid_share, 0.95);
    EXPECT_GE(q.within_1pc, 0.95);
    // Rays through the wrong image positions (a scale of 131 / 65 instead of
    // 2) put the ground nearly 1 % nearer.
    EXPECT_LT(std::fabs(q.median_signed), 0.0005);
    std::printf("reduced map: valid %.3f, within 1%% %.3f, median signed %.5f, median normal %.1f deg\n",
                q.valid_share, q.within_1pc, q.median_signed, q.median_angle_deg);
}

TEST(SparseSeeds, StampsBlocksClippedAtTheBorder)
{
    // A 64 x 48 image over a 16 x 12 map: the point at image (14.3, 0.3)
    // lies at map position (3.7, 0.2).
    PlaneScene ps(2, 64, 48, false);
    Scene &scene = ps.scene;
    ReferenceView view;
    view.image_index = 0;
    DepthMap map = empty_map(16, 12, 10, 30);
    scene.points.clear();
    // Image positions map to (u + 0.5) / 4: the first target gives (14.3 + 0.5) / 4 = 3.7 and (0.3
    // + 0.5) / 4 = 0.2. The other two land near (12.6, 7.6) and (7.6, 10.1), far enough away that
    // their blocks do not touch the first one.
    const double targets[3][2] = {{14.3, 0.3}, {50, 30}, {30, 40}};
    for (const auto &t : targets) {
        double o[3], d[3], dist;
        ps.cameras[0].ray(t, o, d);
        ASSERT_TRUE(hit_surface(o, d, false, &dist));
        SparsePoint p;
        // The point is put where the target's ray meets the surface, so projecting it back has to
        // return the target.
        p.x = o[0] + dist * d[0], p.y = o[1] + dist * d[1], p.z = o[2] + dist * d[2];
        SparseObservation ob;
        ob.image_index = 0;
        p.observations = {ob};
        scene.points.push_back(p);
    }
    std::vector<DepthSeed> seeds;
    double mean = 0;
    ASSERT_TRUE(collect_sparse_seeds(scene, view, map, &seeds, &mean));
    EXPECT_NEAR(seeds[0].position[0], 3.7, 1e-6);
    EXPECT_NEAR(seeds[0].position[1], 0.2, 1e-6);

    DepthOptions options;
    init_depth_from_sparse(scene, view, &map, options);
    int stamped_first = 0;
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) {
            // The first seed falls into pixel (3, 0) and its block reaches 4 pixels to each side.
            // Columns -1 to 7 and rows -4 to 4 are clipped to 0 to 7 and 0 to 4, which leaves 8 x
            // 5 pixels.
            const bool in_first = x <= 7 && y <= 4;
            if (in_first) {
                EXPECT_TRUE(map.at(x, y).valid) << x << "," << y;
            }
            if (in_first && map.at(x, y).valid) ++stamped_first;
            EXPECT_EQ(map.at(x, y).cost, 1e30f);  // stamping leaves the cost
        }
    EXPECT_EQ(stamped_first, 8 * 5);
    EXPECT_GT(map.at(0, 0).normal[2], 0.8);  // facing the camera above

    // Two seeds are not enough: nothing is stamped.
    scene.points.resize(2);
    // The map still holds the stamps of the first call, so this also checks that seeding clears
    // old pixels when it has too few points.
    init_depth_from_sparse(scene, view, &map, options);
    EXPECT_TRUE(std::none_of(map.pixels.begin(), map.pixels.end(), [](const DepthPixel &p) { return p.valid; }));
}

TEST(SparseSeeds, TriangulatedSeedsKeepTheNearerPlane)
{
    PlaneScene ps(2, 64, 48, false);
    ReferenceView view;
    view.image_index = 0;
    DepthMap map = empty_map(32, 24, 5, 30);
    // Two overlapping triangles over the same pixels: one at height 0, one at 4.
    auto seed = [&](double u, double v, double height) {
        double o[3], d[3];
        const double px[2] = {u, v};
        ps.cameras[0].ray(px, o, d);
        // Solves o + t d for the given height. Since t also serves as the depth, the ray direction
        // must have unit length.
        const double t = (height - o[2]) / d[2];
        DepthSeed s;
        for (int k = 0; k < 3; ++k) s.point[k] = o[k] + t * d[k];
        // The same half-pixel rule as for real seeds: u = 5 on a 64 wide image lies at 5.5 / 2 =
        // 2.75 on the 32 wide map.
        s.position[0] = (u + 0.5) * 32 / 64, s.position[1] = (v + 0.5) * 24 / 48;
        s.depth = float(t);
        return s;
    };
    // The second three seeds lie on the same rays as the first three, so both triangles cover
    // identical map pixels and differ in depth alone.
    std::vector<DepthSeed> seeds = {seed(5, 5, 0), seed(60, 5, 0), seed(5, 44, 0),
                                    seed(5, 5, 4), seed(60, 5, 4), seed(5, 44, 4)};
    const std::vector<SeedTriangle> tris = {{0, 1, 2}, {3, 4, 5}};
    rasterize_seed_triangles(ps.scene, view, seeds, tris, &map);
    // The centre of this pixel, (8.5, 6.5), lies well inside the triangle with corners (2.75,
    // 2.75), (30.25, 2.75) and (2.75, 22.25).
    const DepthPixel &p = map.at(8, 6);
    ASSERT_TRUE(p.valid);
    // The camera is 20 above the ground and 16 above the upper plane, so along one ray the upper
    // plane lies at 16/20 of the ground distance. The farther triangle would miss this by a fifth
    // of the depth.
    EXPECT_NEAR(p.depth, ps.true_depth(0, map_to_image(8, 32, 64), map_to_image(6, 24, 48)) * 16.0 / 20.0, 0.05);
    EXPECT_NEAR(p.normal[2], 1.0, 1e-9);

    // Collinear seeds give no triangle: the seeds are stamped instead.
    std::vector<DepthSeed> line = {seed(10, 20, 0), seed(30, 20, 0), seed(50, 20, 0)};
    std::vector<SeedTriangle> none;
    EXPECT_FALSE(triangulate_seeds(line, &none));
    // The scene's own points are replaced by the three collinear ones, so that
    // init_depth_from_sparse has nothing else to triangulate.
    ps.scene.points.clear();
    for (const DepthSeed &s : line) {
        SparsePoint sp;
        sp.x = s.point[0], sp.y = s.point[1], sp.z = s.point[2];
        SparseObservation ob;
        ob.image_index = 0;
        sp.observations = {ob};
        ps.scene.points.push_back(sp);
    }
    DepthOptions options;
    options.init_splat_only = false;
    options.init_corner_seeds = false;
    init_depth_from_sparse(ps.scene, view, &map, options);
    // The seed at image (10, 20) lies at map position (5.25, 10.25) and marks pixel (5, 10). Row 0
    // is ten rows away, beyond the reach of a stamp.
    EXPECT_TRUE(map.at(5, 10).valid);
    EXPECT_FALSE(map.at(5, 0).valid);
}

TEST(GapFill, BridgesShortInnerGapsOnly)
{
    // One row: a good pixel, a gap, a good pixel, then a run at the end.
    struct Case {
        // In order: a gap of exactly max_gap is bridged, one pixel more is not, a gap without a
        // left end stays open, an empty gap changes nothing, and max_gap = 0 switches the filling
        // off.
        int lead, gap, max_gap;
        bool bridged;
    } cases[] = {{1, 7, 7, true}, {1, 8, 7, false}, {0, 3, 7, false}, {1, 0, 7, true}, {1, 2, 0, false}};
    for (const Case &c : cases) {
        DepthMap m;
        // One good pixel after the gap and two invalid ones at the end. With a height of 1 the
        // column pass finds no inner gaps, so the result comes from the row pass alone.
        m.resize(c.lead + c.gap + 3, 1);
        for (int x = 0; x < m.width; ++x) {
            DepthPixel &p = m.at(x, 0);
            const bool good = x < c.lead || (x >= c.lead + c.gap && x < c.lead + c.gap + 1);
            p.valid = good;
            // The slope stays far inside the tolerance: for a gap of 7 the ends differ by 0.08,
            // while 2.5 * 0.01 * 10 allows 0.25. The length of the gap alone decides the outcome.
            p.depth = good ? 10.0f + 0.01f * x : 0;
            p.cost = good ? 0.2f + 0.1f * x : 2;
        }
        fill_depth_gaps(&m, 0.01f, c.max_gap);
        if (c.gap > 0) {
            const DepthPixel &mid = m.at(c.lead + c.gap / 2, 0);
            EXPECT_EQ(mid.valid, c.bridged) << c.lead << " " << c.gap << " " << c.max_gap;
            if (c.bridged) {
                // The ends cost 0.2 and 1.0 here, and filled pixels take the lower cost instead of
                // a blend.
                EXPECT_FLOAT_EQ(mid.cost, 0.2f);
            }
        }
        // The run at the end of the row is never bridged.
        EXPECT_FALSE(m.at(m.width - 1, 0).valid);
    }
}

TEST(RandomHypotheses, StayInTheIntervalAndFaceTheCamera)
{
    std::mt19937 rng(7);
    // The camera looks down, so a normal facing it has a z component of zero or more.
    const double d[3] = {0, 0, -1};
    for (int i = 0; i < 1000; ++i) {
        const float z = random_depth(10, 20, rng);
        EXPECT_TRUE(z >= 10 && z <= 20);
        double n[3];
        random_normal(d, rng, n);
        // Zero is allowed, because random_normal flips a normal just when it points along d and
        // leaves an edge-on one alone.
        EXPECT_LE(n[2] * d[2], 0.0);
        EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0, 1e-9);
    }
    // Exact equality holds because a zero radius returns the value before any arithmetic.
    EXPECT_EQ(perturb_uniform(3.0, 0.0, rng), 3.0);
}

}  // namespace
}  // namespace varelto::mvs::test
