// The rules of reference-view selection: point weights, ranking and
// filtering, the least numbers of seen and shared points, depth ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>

#include "dense/testing/ring_scene.h"
#include "dense/views/reference_views.h"

namespace varelto::mvs {
namespace {

constexpr double kDegree = 3.14159265358979323846 / 180;

TEST(ReferenceViews, PointWeights)
{
    struct Case {
        double angle_deg, ratio, weight;
    };
    const Case cases[] = {
        {12, 1, 1},                                                  // optimal angle, equal footprints
        {90, 1, 0.1},                                                // floor of the angle weight
        {12, 0.5, 0.25},                                             // neighbour twice as coarse
        {12, 2, 0.64},                                               // neighbour twice as fine
        {12, 1.6, 1},
        {6, 1, std::exp(-0.5 * std::pow(6 / (0.38 * 12), 2))},      // narrower below 12 degrees
        {24, 1, std::exp(-0.5 * std::pow(12 / (0.7 * 12), 2))},     // wider above
        {24, 0.5, 0.25 * std::exp(-0.5 * std::pow(12 / (0.7 * 12), 2))},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(neighbor_point_weight(c.angle_deg * kDegree, c.ratio), c.weight, 1e-12)
            << c.angle_deg << " deg, ratio " << c.ratio;
}

NeighborView candidate(int image, double score, int shared = 10, double coverage = 0.5)
{
    NeighborView v;
    v.image_index = image;
    v.score = score;
    v.shared_count = shared;
    v.coverage = coverage;
    v.mean_angle_deg = 20;
    v.mean_footprint_ratio = 1;
    return v;
}

// Candidates 0 .. n-1, the last one failing the quality filter (coverage).
std::vector<NeighborView> candidates_with_one_poor(int n)
{
    std::vector<NeighborView> list;
    for (int k = 0; k < n - 1; ++k) list.push_back(candidate(k, 100 - k));
    list.push_back(candidate(n - 1, 50, 10, 0.04));
    return list;
}

TEST(ReferenceViews, RankingAndFiltering)
{
    // Cap 32 keeps 24: a list of 24 is never filtered, one of 25 is.
    EXPECT_EQ(rank_neighbor_views(candidates_with_one_poor(24), 32).size(), 24u);
    EXPECT_EQ(rank_neighbor_views(candidates_with_one_poor(25), 32).size(), 24u);
    // Without a cap the list's own length decides; below 5 the keep is 4.
    EXPECT_EQ(rank_neighbor_views(candidates_with_one_poor(4), 0).size(), 4u);
    EXPECT_EQ(rank_neighbor_views(candidates_with_one_poor(5), 0).size(), 4u);
    EXPECT_EQ(rank_neighbor_views(candidates_with_one_poor(40), 12).size(), 12u);

    struct Quality {
        double coverage, ratio, angle;
        bool kept;
    };
    for (const Quality &q : {Quality{0.05, 1, 20, true}, Quality{0.049, 1, 20, false}, Quality{0.5, 0.19, 20, false},
                             Quality{0.5, 3.2, 20, true}, Quality{0.5, 3.3, 20, false}, Quality{0.5, 1, 2.9, false},
                             Quality{0.5, 1, 3.1, true}, Quality{0.5, 1, 65.1, false}}) {
        std::vector<NeighborView> list = candidates_with_one_poor(6);
        list.back().coverage = q.coverage;
        list.back().mean_footprint_ratio = q.ratio;
        list.back().mean_angle_deg = q.angle;
        EXPECT_EQ(rank_neighbor_views(list, 4).size(), 4u);  // truncated to the cap after filtering
        EXPECT_EQ(rank_neighbor_views(list, 0).size(), q.kept ? 6u : 5u)
            << q.coverage << " " << q.ratio << " " << q.angle;
    }

    // Best first, equal scores by shared count; below max(2, 3 % of the best) out.
    const auto ranked = rank_neighbor_views(
        {candidate(1, 2.5, 3), candidate(2, 100, 5), candidate(3, 2.99), candidate(4, 2.5, 9), candidate(5, 3)}, 0);
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0].image_index, 2);
    EXPECT_EQ(ranked[1].image_index, 5);
    const auto ties = rank_neighbor_views({candidate(1, 2.5, 3), candidate(4, 2.5, 9), candidate(6, 7, 1)}, 0);
    ASSERT_EQ(ties.size(), 3u);
    EXPECT_EQ(ties[1].image_index, 4);
    EXPECT_EQ(ties[2].image_index, 1);

    EXPECT_TRUE(rank_neighbor_views({candidate(1, 1.5)}, 12).empty());  // alone below 2: no reference view
    EXPECT_TRUE(rank_neighbor_views({}, 12).empty());
}

TEST(ReferenceViews, DepthRangeOfDistances)
{
    const DepthRange one = depth_range_of({10});
    EXPECT_DOUBLE_EQ(one.min_depth, 9);
    EXPECT_DOUBLE_EQ(one.max_depth, 11);
    EXPECT_EQ(one.count, 1);
    std::vector<double> many;
    for (int k = 101; k >= 1; --k) many.push_back(k);
    const DepthRange r = depth_range_of(many);
    EXPECT_DOUBLE_EQ(r.min_depth, 3 * 0.9);   // index trunc(0.02 * 100)
    EXPECT_DOUBLE_EQ(r.max_depth, 99 * 1.1);  // index trunc(0.98 * 100)
    EXPECT_EQ(r.count, 101);
    EXPECT_EQ(depth_range_of({}).count, 0);
}

// Points near the box centre seen by the listed ring images.
void add_points(Scene &scene, int count, std::initializer_list<int> images)
{
    for (int k = 0; k < count; ++k) {
        SparsePoint p;
        p.id = int(scene.points.size()) + 1;
        p.x = 0.1 * (k % 5) - 0.2, p.y = 0.13 * (k / 5 % 5) - 0.2, p.z = 0.07 * k / 25.0;
        for (int i : images) p.observations.push_back({i + 1, i, k, 0, 0});
        scene.points.push_back(p);
    }
}

const NeighborView *find(const std::vector<NeighborView> &list, int image)
{
    for (const NeighborView &v : list)
        if (v.image_index == image) return &v;
    return nullptr;
}

TEST(ReferenceViews, SeenAndSharedPoints)
{
    Scene scene = test::ring_scene();
    const auto cameras = make_view_cameras(scene);
    add_points(scene, 3, {0, 1});
    EXPECT_TRUE(neighbor_candidates(scene, cameras, 0).empty());  // three seen points are too few
    add_points(scene, 1, {0, 1});
    auto list = neighbor_candidates(scene, cameras, 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].image_index, 1);
    EXPECT_EQ(list[0].shared_count, 4);
    EXPECT_NEAR(list[0].mean_angle_deg, 45, 3);
    EXPECT_GT(list[0].coverage, 0);
    EXPECT_NEAR(list[0].mean_footprint_ratio, 1, 0.1);

    scene.points.clear();
    add_points(scene, 3, {0, 2});
    add_points(scene, 2, {0, 2, 3});  // image 3 shares two points only
    list = neighbor_candidates(scene, cameras, 0);
    EXPECT_TRUE(find(list, 2));
    EXPECT_FALSE(find(list, 3));
    add_points(scene, 1, {3, 0});
    EXPECT_TRUE(find(neighbor_candidates(scene, cameras, 0), 3));
    EXPECT_TRUE(neighbor_candidates(scene, cameras, 8).empty());
    EXPECT_TRUE(neighbor_candidates(scene, cameras, -1).empty());
}

TEST(ReferenceViews, DepthRangeFromSparsePoints)
{
    Scene scene = test::ring_scene();
    const SceneImage &im = scene.images[0];
    SparsePoint p;
    // 10 along the ray to the origin, seen by three images.
    const double d = std::sqrt(im.xs * im.xs + im.ys * im.ys + im.zs * im.zs);
    p.x = im.xs * (1 - 10 / d), p.y = im.ys * (1 - 10 / d), p.z = im.zs * (1 - 10 / d);
    p.observations = {{1, 0, 0, 0, 0}, {2, 1, 0, 0, 0}, {3, 2, 0, 0, 0}};
    scene.points.push_back(p);
    p.x = p.y = p.z = 0;
    p.observations.pop_back();  // two observations: no distance
    scene.points.push_back(p);
    const DepthRange r = compute_depth_range(scene, 0);
    EXPECT_EQ(r.count, 1);
    EXPECT_NEAR(r.min_depth, 9, 1e-9);
    EXPECT_NEAR(r.max_depth, 11, 1e-9);
    EXPECT_EQ(compute_depth_range(scene, 3).count, 0);  // no observation there
    EXPECT_EQ(compute_depth_range(scene, 99).count, 0);
}

TEST(ReferenceViews, BuildAndCap)
{
    Scene scene = test::ring_scene();
    const auto cameras = make_view_cameras(scene);
    // A grid of points on the ground below the box, observed wherever it
    // projects into the image.
    for (int k = 0; k < 1600; ++k) {
        SparsePoint p;
        p.id = k + 1;
        p.x = -6 + 12.0 * (k % 40) / 39, p.y = -6 + 12.0 * (k / 40) / 39, p.z = -0.8;
        const double X[3] = {p.x, p.y, p.z};
        for (int i = 0; i < 8; ++i) {
            double px[2], dist;
            if (cameras[size_t(i)].project(X, px, &dist) && px[0] >= 0 && px[1] >= 0 && px[0] < 640 && px[1] < 480)
                p.observations.push_back({i + 1, i, k, px[0], px[1]});
        }
        if (p.observations.size() >= 2) scene.points.push_back(p);
    }
    // Neighbours 45 degrees round the ring pass the quality filter; those
    // further round see the ground at too wide an angle.
    build_reference_views(&scene, 2);
    ASSERT_EQ(scene.reference_views.size(), 8u);
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        const ReferenceView &v = scene.reference_views[size_t(k)];
        EXPECT_EQ(v.image_index, k);
        ASSERT_EQ(v.neighbors.size(), 2u);
        EXPECT_TRUE(find(v.neighbors, (k + 1) % 8));
        EXPECT_TRUE(find(v.neighbors, (k + 7) % 8));
        EXPECT_GE(v.neighbors[0].score, v.neighbors[1].score);
        EXPECT_GT(v.min_depth, 4);
        EXPECT_LT(v.max_depth, 25);
        EXPECT_LT(v.min_depth, v.max_depth);
        EXPECT_GT(v.sparse_depth_count, 100);
    }
    cap_reference_views(&scene, 0);
    cap_reference_views(&scene, 8);
    EXPECT_EQ(scene.reference_views.size(), 8u);
    cap_reference_views(&scene, 3);
    ASSERT_EQ(scene.reference_views.size(), 3u);
    EXPECT_EQ(scene.reference_views[2].image_index, 2);
    build_reference_views(nullptr, 3);
    cap_reference_views(nullptr, 3);
}

}  // namespace
}  // namespace varelto::mvs
