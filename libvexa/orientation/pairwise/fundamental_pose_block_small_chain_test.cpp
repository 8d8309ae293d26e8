// The relative pose taken from the fundamental matrix of the matches that the
// aerial triangulation of block-small stored, on every pair of consecutive
// photos, against the true cameras. The refitted model fits its inliers at
// least as closely as the best seven-point sample's model on every pair. On
// these flat pairs (the depth of the ground varies by 3-8 % about the flying
// height) a fundamental matrix fits the matches as closely as the true one
// does while its baseline is off by a tenth of a degree to several degrees:
// the pair orientation takes it only as the start of the calibrated
// refinement, whose result is held to the truth here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "chain.h"
#include "core/testing/store_fixture.h"
#include "features/matching/pair_matching.h"
#include "geometry/estimators/two_view.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/geometry.h"
#include "vexa/store.h"
#include "vexamath.h"

namespace {

using varelto::test::Context;
namespace chain = varelto::test::chain;

constexpr double kThreshold = 2.0;  // pixels, as the pair orientation uses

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

exori_t true_orientation(const varelto::truth::Image &t)
{
    exori_t e{};
    e.xs = t.centre[0], e.ys = t.centre[1], e.zs = t.centre[2];
    e.phi = t.phi, e.omega = t.omega, e.kapa = t.kapa;
    return e;
}

// Relative standard deviation of the depths (along photo i's axis) of the
// true surface points that both photos see.
double depth_spread(const varelto::truth::Block &truth, size_t i, size_t j)
{
    const auto &R = truth.images[i].R;
    const auto &C = truth.images[i].centre;
    double sum = 0, sum2 = 0;
    int n = 0;
    for (const auto &p : truth.points) {
        const double X[3] = {p.x, p.y, p.z};
        double u, v;
        if (!truth.project(i, X, u, v) || !truth.project(j, X, u, v)) continue;
        const double d = R[6] * (p.x - C[0]) + R[7] * (p.y - C[1]) + R[8] * (p.z - C[2]);
        sum += d, sum2 += d * d, ++n;
    }
    if (n < 2) return 0.0;
    const double mean = sum / n;
    return std::sqrt(std::fmax(0.0, sum2 / n - mean * mean)) / mean;
}

struct Fit {
    int inliers = 0;
    double sampson = 0;                 // mean over the inliers, pixels
    double rotation = 0, baseline = 0;  // of the pose from F, degrees from the truth
    double refined_rotation = 0, refined_baseline = 0;
};

TEST(FundamentalPoseBlockSmall, StoredMatchesOfEveryConsecutivePair)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    const auto data = varelto::test::shared_data_dir() / "block-small";
    varelto::truth::Block truth;
    std::string error;
    ASSERT_TRUE(varelto::truth::load_block(data, truth, error)) << error;
    ASSERT_EQ(truth.images.size(), 28u);

    Context ctx;
    vexa_t *c = ctx.get();
    const std::string project = chain::project(chain::kOriented, "local");
    ASSERT_GT(vexa_import(c, project.c_str(), 0), 0) << project;
    ASSERT_EQ(c->npht, 28);
    ASSERT_EQ(vexa_begin_import_match(c), 1);

    // The true camera in the engine's pixels (the centre of the top-left
    // pixel at (0, 0)).
    const cam_param_t cam = varelto::truth::camera_record(truth, varelto::truth::PixelOrigin::centre).calib;
    // The matched positions without the lens distortion, the principal point
    // at the image centre: the pixels of `ideal`.
    cam_param_t ideal = cam;
    ideal.cx = ideal.cy = ideal.k1 = ideal.k2 = ideal.k3 = ideal.p1 = ideal.p2 = 0.0;

    int npairs = 0;
    std::vector<double> baselines, baselines7;
    for (size_t i = 0; i + 1 < truth.images.size(); ++i) {
        const size_t j = i + 1;
        const int left = c->pht[i].id, right = c->pht[j].id;
        int index = -1;
        bool swapped = false;
        for (int k = 0; k < c->npair; ++k) {
            const pair_t &p = c->pair[k];
            if (p.left == left && p.right == right) index = k, swapped = false;
            if (p.left == right && p.right == left) index = k, swapped = true;
        }
        std::vector<mpt_t> matches;
        if (index >= 0) varelto::sift_load_stored_matches(c, index, matches);
        if (matches.size() < 32) {
            std::printf("photos %2zu-%2zu: %zu matches stored\n", i + 1, j + 1, matches.size());
            continue;
        }
        std::vector<xpt_t> a(matches.size()), b(matches.size());
        for (size_t k = 0; k < matches.size(); ++k) {
            a[k].u = matches[k].u1, a[k].v = matches[k].v1;
            b[k].u = matches[k].u2, b[k].v = matches[k].v2;
            if (swapped) std::swap(a[k], b[k]);
            inner_orientation(&cam, &a[k], &a[k], 4);
            inner_orientation(&cam, &b[k], &b[k], 4);
        }
        const int n = int(a.size());

        const exori_t e1 = true_orientation(truth.images[i]), e2 = true_orientation(truth.images[j]);
        double R1[9], R2[9], Rrel[9];
        direction_cos(e1.phi, e1.omega, e1.kapa, R1);
        direction_cos(e2.phi, e2.omega, e2.kapa, R2);
        matrix_transpose_product(3, 3, 3, 3, R1, R2, Rrel);
        const double dC[3] = {e2.xs - e1.xs, e2.ys - e1.ys, e2.zs - e1.zs};
        double base[3];
        matrix_transpose_product(3, 3, 3, 1, R1, dC, base);
        auto pose_errors = [&](const exori_t &ro, double &rotation, double &baseline) {
            double R[9];
            direction_cos(ro.phi, ro.omega, ro.kapa, R);
            const double got[3] = {ro.xs, ro.ys, ro.zs};
            rotation = rotation_angle_deg(R, Rrel), baseline = angle_deg(got, base);
        };

        auto evaluate = [&](const double *F) {
            Fit f;
            double sum = 0;
            std::vector<xpt_t> ia, ib;
            for (int k = 0; k < n; ++k) {
                const double e = sampson_error(&a[size_t(k)], &b[size_t(k)], F);
                if (!(kThreshold * kThreshold > e)) continue;
                sum += std::sqrt(e), ++f.inliers;
                ia.push_back(a[size_t(k)]), ib.push_back(b[size_t(k)]);
            }
            f.sampson = f.inliers ? sum / f.inliers : 0.0;
            exori_t ro{};
            EXPECT_GT(fund2ext(&ideal, &ideal, F, f.inliers, ia.data(), ib.data(), &ro, nullptr), 0);
            pose_errors(ro, f.rotation, f.baseline);
            // The calibrated refinement the pair orientation runs from it.
            for (int round = 0; round < 10; ++round) {
                const exori_t before = ro;
                if (relative_orientation(&ideal, &ideal, &ro, f.inliers, ia.data(), ib.data(), nullptr) != 1) break;
                if (ro.xs * before.xs + ro.ys * before.ys + ro.zs * before.zs < 0.0)
                    ro.xs = -ro.xs, ro.ys = -ro.ys, ro.zs = -ro.zs;
                const double change = std::fabs(ro.phi - before.phi) + std::fabs(ro.omega - before.omega) +
                                      std::fabs(ro.kapa - before.kapa) + std::fabs(ro.xs - before.xs) +
                                      std::fabs(ro.ys - before.ys) + std::fabs(ro.zs - before.zs);
                if (change < 1e-10) break;
            }
            pose_errors(ro, f.refined_rotation, f.refined_baseline);
            return f;
        };
        double F[9], F7[9], Ft[9];
        ASSERT_GT(getfnpt(n, a.data(), b.data(), 0.65, kThreshold, F, nullptr), 30);
        ASSERT_GT(varelto::geometry::seven_point_consensus(n, a.data(), b.data(), kThreshold, F7), 7);
        ext2fund(&ideal, &ideal, &e1, &e2, Ft);
        const Fit refit = evaluate(F), raw = evaluate(F7), truef = evaluate(Ft);
        std::printf("photos %2zu-%2zu: %3d matches, depth spread %4.1f %% | refit: %3d inliers, Sampson %.3f px, "
                    "rotation %.3f, baseline %6.3f deg, refined %.4f, %.4f deg | seven-point: %3d, %.3f px, %.3f, "
                    "%6.3f deg | true F: %3d, %.3f px, refined %.4f, %.4f deg\n",
                    i + 1, j + 1, n, 100.0 * depth_spread(truth, i, j), refit.inliers, refit.sampson, refit.rotation,
                    refit.baseline, refit.refined_rotation, refit.refined_baseline, raw.inliers, raw.sampson,
                    raw.rotation, raw.baseline, truef.inliers, truef.sampson, truef.refined_rotation,
                    truef.refined_baseline);
        const std::string where = "photos " + std::to_string(i + 1) + "-" + std::to_string(j + 1);
        EXPECT_LE(refit.sampson, raw.sampson) << where;
        // As close as the true model fits them: the refit is not held off by
        // the false matches that the sample's model let in.
        EXPECT_LE(refit.sampson, truef.sampson + 0.02) << where;
        EXPECT_GE(refit.inliers, truef.inliers - 2) << where;
        // The calibrated refinement from the refit's pose ends near the truth
        // (from the true pose itself it ends 0.002-0.3 deg off, the limit of
        // what the matches of a flat pair fix).
        EXPECT_LE(refit.refined_rotation, 1.0) << where;
        EXPECT_LE(refit.refined_baseline, 1.0) << where;
        baselines.push_back(refit.baseline), baselines7.push_back(raw.baseline);
        ++npairs;
    }
    vexa_end_import_match(c);
    EXPECT_GE(npairs, 26);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::printf("median baseline error of the pose from F: %.3f deg refitted, %.3f deg seven-point model\n",
                median(baselines), median(baselines7));
    EXPECT_LE(median(baselines), 0.5 * median(baselines7));
}

}  // namespace
