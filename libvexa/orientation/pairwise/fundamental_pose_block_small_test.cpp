// The relative pose taken from the fundamental matrix of the engine's own
// matches, on every pair of consecutive photos of block-small, against the
// true cameras: the consensus model refitted on its inliers fits its inliers
// at least as well as the best seven-point sample's model and gives a pose
// far nearer the truth on these flat aerial pairs, where the sample's model
// alone tilts the baseline by up to tens of degrees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "features/matching/pair_matching.h"
#include "geometry/estimators/two_view.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/features.h"
#include "vexa/geometry.h"
#include "vexa/store.h"
#include "vexamath.h"

namespace {

using varelto::test::Context;
using varelto::test::ScratchDir;

constexpr double kThreshold = 2.0;  // pixels, as the pair orientation uses

cam_param_t true_camera(const varelto::truth::Camera &t)
{
    cam_param_t c{};
    c.width = t.width, c.height = t.height;
    c.fx = t.fx, c.fy = t.fy, c.cx = t.cx, c.cy = t.cy;
    c.k1 = t.k1, c.k2 = t.k2, c.k3 = t.k3, c.p1 = t.p1, c.p2 = t.p2;
    return c;
}

// Angle in degrees of the rotation between two rotation matrices.
double rotation_angle_deg(const double *A, const double *B)
{
    double D[9];
    matrix_transpose_product(3, 3, 3, 3, A, B, D);
    const double c = std::fmax(-1.0, std::fmin(1.0, (D[0] + D[4] + D[8] - 1.0) / 2.0));
    return std::acos(c) * 180.0 / M_PI;
}

double angle_deg(const double *a, const double *b)
{
    const double c = vector_dot(a, b) / (vector_norm(a) * vector_norm(b));
    return std::acos(std::fmax(-1.0, std::fmin(1.0, c))) * 180.0 / M_PI;
}

double mean_sampson(const std::vector<xpt_t> &a, const std::vector<xpt_t> &b, const std::vector<uint8_t> &mask,
                    const double *F)
{
    double sum = 0;
    int n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (mask[i]) sum += std::sqrt(sampson_error(&a[i], &b[i], F)), ++n;
    return n ? sum / n : 0.0;
}

TEST(FundamentalPoseBlockSmall, RefittedModelGivesTheTruePoseOnEveryStripPair)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto data = varelto::test::shared_data_dir() / "block-small";
    varelto::truth::Block truth;
    std::string error;
    ASSERT_TRUE(varelto::truth::load_block(data, truth, error)) << error;
    ASSERT_EQ(truth.images.size(), 28u);

    ScratchDir dir;
    Context ctx;
    vexa_t *c = ctx.get();
    for (const auto &image : truth.images) ctx.add_photo((data / "images" / image.name).string().c_str());
    c->featcfg.peakThreshold = static_cast<double>(0.12f);
    c->featcfg.nfeat = 4096;
    ASSERT_EQ(vexa_export(c, dir.file("pairs.qva").c_str()), 1);
    ASSERT_EQ(vexa_feat_all(c), 1);
    ASSERT_EQ(vexa_begin_import_fpt(c), 1);

    const cam_param_t cam = true_camera(truth.engine);
    cam_param_t ideal = cam;
    ideal.cx = ideal.cy = ideal.k1 = ideal.k2 = ideal.k3 = ideal.p1 = ideal.p2 = 0.0;
    int worse = 0;
    std::vector<double> baselines, baselines7, rotations, rotations7;
    for (size_t i = 0; i + 1 < truth.images.size(); ++i) {
        const size_t j = i + 1;
        pair_t pair{};
        pair.left = c->pht[i].id, pair.right = c->pht[j].id;
        std::vector<mpt_t> matches;
        ASSERT_GE(varelto::sift_match_pair(c, &pair, -1, nullptr, -1, matches, nullptr, nullptr), 32) << i + 1;
        // The matched positions without the lens distortion, the principal
        // point at the image centre: the pixels of `ideal`.
        std::vector<xpt_t> a(matches.size()), b(matches.size());
        for (size_t k = 0; k < matches.size(); ++k) {
            a[k].u = matches[k].u1, a[k].v = matches[k].v1;
            b[k].u = matches[k].u2, b[k].v = matches[k].v2;
            inner_orientation(&cam, &a[k], &a[k], 4);
            inner_orientation(&cam, &b[k], &b[k], 4);
        }
        const int n = int(a.size());

        double F[9], F7[9];
        std::vector<uint8_t> mask(a.size()), mask7(a.size());
        ASSERT_GT(getfnpt(n, a.data(), b.data(), 0.65, kThreshold, F, mask.data()), 30);
        ASSERT_GT(varelto::geometry::seven_point_consensus(n, a.data(), b.data(), kThreshold, F7), 7);
        for (int k = 0; k < n; ++k)
            mask7[size_t(k)] = kThreshold * kThreshold > sampson_error(&a[size_t(k)], &b[size_t(k)], F7);
        const double refit_error = mean_sampson(a, b, mask, F), raw_error = mean_sampson(a, b, mask7, F7);
        worse += refit_error > raw_error;
        EXPECT_LE(refit_error, raw_error) << "photos " << i + 1 << "-" << j + 1;

        exori_t ro{}, ro7{};
        ASSERT_GT(fund2ext(&ideal, &ideal, F, n, a.data(), b.data(), &ro, nullptr), 0);
        ASSERT_GT(fund2ext(&ideal, &ideal, F7, n, a.data(), b.data(), &ro7, nullptr), 0);
        const auto &t1 = truth.images[i], &t2 = truth.images[j];
        double R1[9], R2[9], Rro[9], Rrel[9];
        direction_cos(t1.phi, t1.omega, t1.kapa, R1);
        direction_cos(t2.phi, t2.omega, t2.kapa, R2);
        direction_cos(ro.phi, ro.omega, ro.kapa, Rro);
        matrix_transpose_product(3, 3, 3, 3, R1, R2, Rrel);
        const double dC[3] = {t2.centre[0] - t1.centre[0], t2.centre[1] - t1.centre[1], t2.centre[2] - t1.centre[2]};
        double base[3];
        matrix_transpose_product(3, 3, 3, 1, R1, dC, base);
        const double got[3] = {ro.xs, ro.ys, ro.zs};
        const double rotation = rotation_angle_deg(Rro, Rrel), baseline = angle_deg(got, base);
        double R7[9];
        direction_cos(ro7.phi, ro7.omega, ro7.kapa, R7);
        const double got7[3] = {ro7.xs, ro7.ys, ro7.zs};
        const double rotation7 = rotation_angle_deg(R7, Rrel), baseline7 = angle_deg(got7, base);
        std::printf("photos %2zu-%2zu: %4d matches, %4d inliers; rotation %.4f deg, baseline %.4f deg, "
                    "Sampson %.4f px; seven-point model: rotation %.4f deg, baseline %.4f deg, Sampson %.4f px\n",
                    i + 1, j + 1, n, int(std::count(mask.begin(), mask.end(), 1)), rotation, baseline,
                    refit_error, rotation7, baseline7, raw_error);
        // Both poses are only starts for the calibrated refinement: from
        // 80-300 matches on gently rolling ground the fundamental matrix fixes
        // the baseline direction to a degree or a few at best.
        EXPECT_LE(rotation, 2.0) << "photos " << i + 1 << "-" << j + 1;
        EXPECT_LE(baseline, 20.0) << "photos " << i + 1 << "-" << j + 1;
        baselines.push_back(baseline), baselines7.push_back(baseline7);
        rotations.push_back(rotation), rotations7.push_back(rotation7);
    }
    EXPECT_EQ(worse, 0);
    // The refit halves the typical error of the seven-point model or better.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    EXPECT_LE(median(baselines), 0.5 * median(baselines7));
    EXPECT_LE(median(rotations), 0.5 * median(rotations7));
    std::printf("median errors: rotation %.4f deg (seven-point %.4f), baseline %.4f deg (seven-point %.4f)\n",
                median(rotations), median(rotations7), median(baselines), median(baselines7));
    vexa_end_import_fpt(c);
}

}  // namespace
