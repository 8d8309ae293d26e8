// The fundamental matrix on block-small's real matches: for each pair of
// photos taken one after the other (27 pairs on block-small, strip turns included), the
// matches the oriented chain step stored, freed from the true lens
// distortion, give F through the consensus estimator; the relative pose
// taken from F with the true camera is compared with the true relative pose,
// and the refitted model with the best seven-point sample's model.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain.h"
#include "core/testing/store_fixture.h"
#include "features/matching/pair_matching.h"
#include "geometry/estimators/two_view.h"
#include "geometry/testing/synthetic_pair.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/geometry.h"
#include "vexamath.h"

namespace {

namespace truth = varelto::truth;
using varelto::geometry::test::baseline_error_deg;
using varelto::geometry::test::rotation_error_deg;

constexpr double kThreshold = 2.0;  // pixels, as the pair orientation takes it

// The true pose of image j relative to image i: photo i at the origin with
// zero angles, as fund2ext gives photo j's.
exori_t true_relative_pose(const truth::Block &block, size_t i, size_t j)
{
    const truth::Image &a = block.images[i], &b = block.images[j];
    double Ra[9], Rb[9], R[9];
    direction_cos(a.phi, a.omega, a.kapa, Ra);
    direction_cos(b.phi, b.omega, b.kapa, Rb);
    matrix_transpose_product(3, 3, 3, 3, Ra, Rb, R);  // Ra^T Rb
    exori_t rel{};
    rotation_angles(R, &rel.phi, &rel.omega, &rel.kapa);
    const double d[3] = {b.centre[0] - a.centre[0], b.centre[1] - a.centre[1], b.centre[2] - a.centre[2]};
    double Rat[9], c[3];
    matrix_transpose(Ra, Rat, 3, 3);
    matrix_product331(Rat, d, c);
    rel.xs = c[0], rel.ys = c[1], rel.zs = c[2];
    return rel;
}

struct ModelFigures {
    int inliers = 0;
    double mean_sampson = 0;  // px^2, over its own inliers
    double rotation = NAN, baseline = NAN;  // degrees from the truth
};

ModelFigures judge(const double *F, const std::vector<xpt_t> &o1, const std::vector<xpt_t> &o2,
                   const cam_param_t &cam, const exori_t &truth_pose)
{
    ModelFigures m;
    std::vector<xpt_t> s1, s2;
    for (size_t i = 0; i < o1.size(); ++i) {
        const double e = sampson_error(&o1[i], &o2[i], F);
        if (e < kThreshold * kThreshold) m.mean_sampson += e, ++m.inliers, s1.push_back(o1[i]), s2.push_back(o2[i]);
    }
    if (m.inliers) m.mean_sampson /= m.inliers;
    exori_t ro{};
    if (fund2ext(&cam, &cam, F, int(s1.size()), s1.data(), s2.data(), &ro, nullptr) > 0) {
        m.rotation = rotation_error_deg(ro, truth_pose);
        m.baseline = baseline_error_deg(ro, truth_pose);
    }
    return m;
}

double median(std::vector<double> v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

TEST(FundamentalPoseBlockSmall, RefitOnStoredMatchesOfStripNeighbours)
{
    namespace chain = varelto::test::chain;
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    truth::Block block;
    std::string error;
    ASSERT_TRUE(truth::load_block(varelto::test::shared_data_dir() / "block-small", block, error)) << error;
    const cam_t camera = truth::camera_record(block, truth::PixelOrigin::centre);

    varelto::test::Context ctx;
    vexa_t *c = ctx.get();
    ASSERT_GT(vexa_import(c, chain::project(chain::kOriented, "local").c_str(), 0), 0);
    ASSERT_EQ(c->npht, int(block.images.size()));
    ASSERT_EQ(vexa_begin_import_match(c), 1);

    std::vector<double> rot7, base7, rot, base;
    int with_matches = 0, refitted = 0;
    std::printf("pair  matches | seven-point: inl  sampson  rot  base | refit: inl  sampson  rot  base\n");
    for (size_t i = 0; i + 1 < block.images.size(); ++i) {
        const int id1 = c->pht[i].id, id2 = c->pht[i + 1].id;
        int index = -1;
        bool swapped = false;
        for (int k = 0; k < c->npair && index < 0; ++k)
            if (c->pair[k].left == id1 && c->pair[k].right == id2)
                index = k;
            else if (c->pair[k].left == id2 && c->pair[k].right == id1)
                index = k, swapped = true;
        std::vector<mpt_t> matches;
        if (index >= 0) varelto::sift_load_stored_matches(c, index, matches);
        if (matches.size() < 8) {
            std::printf("%2zu-%-2zu %4zu  (too few stored matches)\n", i + 1, i + 2, matches.size());
            continue;
        }
        ++with_matches;
        // Both photos' pixels freed from the true distortion, the principal
        // point moved to the image centre: the pinhole the kernels assume.
        std::vector<xpt_t> o1(matches.size()), o2(matches.size());
        for (size_t k = 0; k < matches.size(); ++k) {
            const mpt_t &m = matches[k];
            xpt_t a{}, b{};
            a.u = m.u1, a.v = m.v1, b.u = m.u2, b.v = m.v2;
            if (swapped) std::swap(a, b);
            inner_orientation(&camera.calib, &a, &o1[k], 4);
            inner_orientation(&camera.calib, &b, &o2[k], 4);
        }
        const exori_t want = true_relative_pose(block, i, i + 1);
        const int n = int(o1.size());
        double F7[9] = {}, F[9] = {};
        ASSERT_GT(varelto::geometry::seven_point_consensus(n, o1.data(), o2.data(), kThreshold, F7), 0);
        const int k = getfnpt(n, o1.data(), o2.data(), 0.65, kThreshold, F, nullptr);
        const ModelFigures a = judge(F7, o1, o2, camera.calib, want), b = judge(F, o1, o2, camera.calib, want);
        std::printf("%2zu-%-2zu %4d  | %4d  %.3f  %6.3f  %6.3f | %4d  %.3f  %6.3f  %6.3f\n", i + 1, i + 2, n,
                    a.inliers, a.mean_sampson, a.rotation, a.baseline, b.inliers, b.mean_sampson, b.rotation,
                    b.baseline);
        refitted += std::memcmp(F, F7, sizeof F) != 0;
        EXPECT_EQ(k, b.inliers) << "pair " << i + 1 << "-" << i + 2;
        EXPECT_GE(b.inliers, a.inliers) << "pair " << i + 1 << "-" << i + 2;
        EXPECT_LE(b.mean_sampson, a.mean_sampson) << "pair " << i + 1 << "-" << i + 2;
        rot7.push_back(a.rotation), base7.push_back(a.baseline);
        rot.push_back(b.rotation), base.push_back(b.baseline);
    }
    vexa_end_import_match(c);
    std::printf("%d pairs with matches, %d refitted; median rotation %.3f -> %.3f deg, baseline %.3f -> %.3f deg\n",
                with_matches, refitted, median(rot7), median(rot), median(base7), median(base));
    // Consecutive photos at strip turns may share too little (2 of
    // block-small's 27 pairs at most).
    const int consecutive = int(block.images.size()) - 1;
    EXPECT_GE(with_matches, consecutive - std::max(2, consecutive / 12));
    // The scenes are nearly flat (depth varies by a few per cent), so the
    // baseline direction from F stays degrees off on several pairs; the
    // seven-point model alone was several times further off (medians
    // 0.8 deg rotation, 7.5 deg baseline).
    EXPECT_LT(median(rot), 0.15);
    EXPECT_LT(median(base), 3.0);
}

}  // namespace
