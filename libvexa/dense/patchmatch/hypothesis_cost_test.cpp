// The hypothesis cost: the smoothness reward, the forward-backward error
// through a neighbour's depths and which neighbour depth views count.

#include <gtest/gtest.h>

#include <cmath>

#include "dense/depthmap/map_pixels.h"
#include "dense/patchmatch/hypothesis_cost.h"
#include "dense/testing/plane_scene.h"

namespace varelto::mvs::test {
namespace {

// The true map of image k of a ground-plane scene at full size.
DepthMap truth_map(const PlaneScene &ps, int k)
{
    DepthMap m;
    m.id = k;
    m.min_depth = 10, m.max_depth = 30;
    const SceneImage &im = ps.scene.images[k];
    m.resize(im.width, im.height);
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) {
            DepthPixel &p = m.at(x, y);
            p.depth = float(ps.true_depth(k, x, y));
            p.normal = {0, 0, 1};
            p.valid = p.depth > 0;
            p.cost = 0.1f;
        }
    return m;
}

TEST(HypothesisCost, FourAgreeingNeighboursLowerTheCost)
{
    PlaneScene ps(2, 64, 48, false);
    ReferenceView view;
    view.image_index = 0;
    const DepthMap map = truth_map(ps, 0);
    const double up[3] = {0, 0, 1};
    // Without pyramids the correlation part is 2; the four neighbours on
    // the same plane with the same normal each take 7 % and 6.72 %.
    const ViewPyramids none;
    const float cost = score_hypothesis(ps.scene, view, none, map, 10, 10, map.at(10, 10).depth, up, 0, nullptr,
                                        nullptr, 0.9f);
    EXPECT_NEAR(cost / 2, std::pow(0.93 * 0.9328, 4), 1e-4);  // 1.0 -> 0.566
    // At a corner only two neighbours count.
    const float corner = score_hypothesis(ps.scene, view, none, map, 0, 0, map.at(0, 0).depth, up, 0, nullptr,
                                          nullptr, 0.9f);
    EXPECT_NEAR(corner / 2, std::pow(0.93 * 0.9328, 2), 1e-4);
    // Outside the map: 2.
    EXPECT_EQ(score_hypothesis(ps.scene, view, none, map, 64, 0, 20, up, 0, nullptr, nullptr, 0.9f), 2.0f);
}

TEST(HypothesisCost, PriorPullsOnlyWeakTexture)
{
    PlaneScene ps(2, 64, 48, false);
    ReferenceView view;
    view.image_index = 0;
    DepthMap map = truth_map(ps, 0);
    for (DepthPixel &p : map.pixels) p.valid = false;  // no smoothness term
    DepthMap prior = truth_map(ps, 0);
    for (DepthPixel &p : prior.pixels) p.depth *= 3;  // off by more than 50 %: r = 0.5
    const double up[3] = {0, 0, 1};
    // The textured photo, and a faint ramp whose patch variance lies
    // between 0.0004 and 0.0025.
    ImageLevel ramp = ps.images[0];
    for (int y = 0; y < ramp.height; ++y)
        for (int x = 0; x < ramp.width; ++x) ramp.pixels[size_t(y) * ramp.width + x] = uint8_t(100 + x);
    for (bool weak : {false, true}) {
        SCOPED_TRACE(weak);
        ViewPyramids vp;
        vp.image_index = 0;
        auto ref = std::make_shared<ImagePyramid>();
        ref->image_index = 0;
        ref->levels = {weak ? ramp : ps.images[0]};
        vp.reference = ref;
        vp.neighbors = {std::make_shared<ImagePyramid>(ps.pyramid(1, 1))};
        ReferencePatch patch;
        ASSERT_TRUE(compute_reference_patch(ref->levels[0], 30, 20, &patch));
        EXPECT_EQ(patch.variance < 0.0025f, weak) << patch.variance;
        const float depth = map.at(30, 20).depth;
        const float plain = score_hypothesis(ps.scene, view, vp, map, 30, 20, depth, up, 0, nullptr, nullptr, 0.9f);
        const float pulled = score_hypothesis(ps.scene, view, vp, map, 30, 20, depth, up, 0, nullptr, &prior, 0.9f);
        const float w = std::exp(-patch.variance / 0.02f);
        EXPECT_NEAR(pulled, weak ? plain * (1 - w) + 0.5f * w : plain, 1e-5);
    }
    EXPECT_NEAR(std::exp(-0.0004f / 0.02f), 0.980, 1e-3);
}

TEST(HypothesisCost, ForwardBackwardErrorThroughTheNeighbour)
{
    PlaneScene ps(2, 64, 48, false);
    ReferenceView view;
    view.image_index = 0;
    const DepthMap ref = truth_map(ps, 0);
    DepthMap nb = truth_map(ps, 1);
    GeometricContext context;
    context.full_maps[1] = nb;
    const DepthMapView depths = find_neighbor_depth_map(&context, 1);
    ASSERT_TRUE(depths.is_valid());
    // The true depth comes back to the same pixel.
    EXPECT_LT(geometric_error(ps.scene, view, ref, 30, 20, ref.at(30, 20).depth, depths, 1), 0.05f);
    // 10 % too deep lands several pixels away: sqrt(e (e + 2)).
    const float off = geometric_error(ps.scene, view, ref, 30, 20, ref.at(30, 20).depth * 1.1f, depths, 1);
    EXPECT_GT(off, 1.0f);
    EXPECT_LT(off, 4.0f);
    // Nothing valid where the point lands: the error is 4 (0.4 at weight 0.1).
    for (DepthPixel &p : context.full_maps[1].pixels) p.valid = false;
    EXPECT_EQ(geometric_error(ps.scene, view, ref, 30, 20, ref.at(30, 20).depth, find_neighbor_depth_map(&context, 1),
                              1),
              4.0f);

    // A reduced map is preferred over the full one; one whose valid plane is
    // shorter than its depth plane is not usable; an absent one is empty.
    auto g = std::make_shared<GeometricDepthMap>();
    g->width = nb.width, g->height = nb.height;
    g->depths.assign(nb.pixels.size(), 20.0f);
    g->valid.assign(nb.pixels.size() - 1, 1);
    context.geometric_maps[1] = g;
    const DepthMapView short_valid = find_neighbor_depth_map(&context, 1);
    EXPECT_EQ(short_valid.geometric, g.get());
    EXPECT_FALSE(short_valid.is_valid());
    EXPECT_EQ(find_neighbor_depth_map(&context, 7).width, 0);
    EXPECT_EQ(find_neighbor_depth_map(nullptr, 1).width, 0);
}

// The scorer projects through the linear cameras' matrices instead of the
// ray and projection functions: the same error, at reduced maps too.
TEST(HypothesisCost, ScorerForwardBackwardErrorFollowsTheCameras)
{
    PlaneScene ps(2, 64, 48, false);
    ASSERT_TRUE(linear_camera(ps.cameras[0], 64, 48).linear);
    ReferenceView view;
    view.image_index = 0;
    // Half-size maps: the reference's at a step of 2, the neighbour's a
    // third of the image.
    const auto reduced = [&](int k, int w, int h) {
        DepthMap m;
        m.id = k;
        m.min_depth = 10, m.max_depth = 30;
        m.resize(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                DepthPixel &p = m.at(x, y);
                p.depth = float(ps.true_depth(k, map_to_image(x, w, 64), map_to_image(y, h, 48)));
                p.normal = {0, 0, 1};
                p.valid = p.depth > 0;
            }
        return m;
    };
    const DepthMap ref = reduced(0, 32, 24);
    GeometricContext context;
    context.full_maps[1] = reduced(1, 21, 16);
    const DepthMapView depths = find_neighbor_depth_map(&context, 1);
    ViewPyramids vp;
    vp.image_index = 0;
    vp.reference = std::make_shared<ImagePyramid>(ps.pyramid(0, 2));
    vp.neighbors = {std::make_shared<ImagePyramid>(ps.pyramid(1, 2))};
    HypothesisScorer scorer(ps.scene, view, vp, 1, &context, nullptr, 0.9f);
    int compared = 0;
    for (int y = 0; y < 24; y += 3)
        for (int x = 0; x < 32; x += 3)
            for (float f : {0.8f, 0.97f, 1.0f, 1.02f, 1.3f}) {
                const float d = ref.at(x, y).depth * f;
                const float chain = geometric_error(ps.scene, view, ref, x, y, d, depths, 1);
                EXPECT_NEAR(scorer.forward_backward_error(ref, x, y, d, 0), chain, 1e-4f) << x << "," << y << "," << f;
                compared += chain < 4.0f;
            }
    EXPECT_GT(compared, 200);
    EXPECT_EQ(scorer.forward_backward_error(ref, 5, 5, ref.at(5, 5).depth, 1), 4.0f);  // no such neighbour
}

}  // namespace
}  // namespace varelto::mvs::test
