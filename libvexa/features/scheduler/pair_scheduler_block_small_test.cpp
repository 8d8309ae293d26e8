// The matching stage on block-small with the processor matcher: candidates
// scored by the true footprint overlap, results checked against the true
// cameras.

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "features/testing/footprint_overlap.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/cameras.h"
#include "vexa/features.h"
#include "vexa/orientation.h"

namespace varelto {
namespace {

// Low feature settings keep the run short under the sanitizers.
constexpr int kFeatures = 1200;
constexpr double kPeakThreshold = 0.04;

// Linear triangulation from undistorted normalised observations.
cv::Vec3d triangulate(const truth::Block &b, const std::vector<int> &photos, const std::vector<cv::Point2d> &obs)
{
    // A and rhs gather the normal equations, so the system stays 3 by 3 however many photos see
    // the point.
    cv::Matx33d A = cv::Matx33d::zeros();
    cv::Vec3d rhs(0, 0, 0);
    for (size_t k = 0; k < photos.size(); ++k) {
        const auto &im = b.images[static_cast<size_t>(photos[k])];
        const cv::Matx33d R(im.R.data());
        const cv::Vec3d C(im.centre[0], im.centre[1], im.centre[2]);
        for (int axis = 0; axis < 2; ++axis) {
            const double m = axis == 0 ? obs[k].x : obs[k].y;
            // From m = R_axis(X - C) / R_2(X - C) follows (m R_2 - R_axis)(X - C) = 0, one linear
            // equation in X. Each photo gives two, so two photos already give four equations for
            // three unknowns.
            const cv::Vec3d row(m * R(2, 0) - R(axis, 0), m * R(2, 1) - R(axis, 1), m * R(2, 2) - R(axis, 2));
            A += row * row.t();
            rhs += row * row.dot(C);
        }
    }
    cv::Vec3d X;
    // SVD still returns a least-squares answer when nearly parallel rays leave A close to
    // singular.
    cv::solve(A, rhs, X, cv::DECOMP_SVD);
    return X;
}

TEST(MatchSchedulerBlockSmall, BudgetBoundConnectedAndTrueToTheCameras)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto data = varelto::test::shared_data_dir() / "block-small";
    truth::Block block;
    std::string error;
    ASSERT_TRUE(truth::load_block(data, block, error)) << error;
    const int n = static_cast<int>(block.images.size());
    ASSERT_EQ(n, 28);

    varelto::test::ScratchDir dir;
    varelto::test::Context ctx;
    // Photos are added in block order, and the checks below rely on it: photo id k belongs to
    // block image k - 1 and to row k - 1 of the overlap table.
    for (const auto &im : block.images) ASSERT_GT(ctx.add_photo((data / "images" / im.name).string().c_str()), 0);
    ASSERT_EQ(vexa_export(ctx.get(), dir.file("block.qva").c_str()), 1);
    ctx->featcfg.nfeat = kFeatures;
    ctx->featcfg.peakThreshold = kPeakThreshold;
    ASSERT_EQ(vexa_feat_all(ctx.get()), 1);
    cam_t cam = truth::camera_record(block);
    const int cam_id = vexa_insert_cam_direct(ctx.get(), &cam);
    for (int i = 0; i < n; ++i) {
        ctx->pht[i].icam = cam_id;
        ASSERT_GT(ctx->pht[i].nf, 100) << i;
    }

    const auto ov = varelto::test::truth_footprint_overlaps(block);
    int candidates = 0, above30 = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            if (ov[i][j] <= 0) continue;
            above30 += ov[i][j] > 0.3;
            ASSERT_GE(vexa_insert_pair_test(ctx.get(), ctx->pht[i].id, ctx->pht[j].id,
                                            static_cast<int>(1000 * ov[i][j])),
                      0);
            ++candidates;
        }
    // With 28 photos the budget is 84 pairs, so at least 85 good candidates are required; with
    // fewer, the upper bound below could hold without the budget doing anything.
    EXPECT_GT(above30, 3 * n);  // the budget, not the overlap, bounds the result

    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(vexa_sift_match_ortho_mst(ctx.get()), 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // At most three pairs per photo, one connected block, only true overlaps.
    std::vector<int> root(static_cast<size_t>(n));
    std::iota(root.begin(), root.end(), 0);
    // Union-find lookup that points each visited entry at its grandparent, which keeps the chains
    // short as pairs are joined.
    auto find = [&](int a) {
        while (root[a] != a) a = root[a] = root[root[a]];
        return a;
    };
    int accepted = 0;
    for (int k = 0; k < ctx->npair; ++k) {
        const pair_t &p = ctx->pair[k];
        // Rejected candidates stay in the list with fewer than 32 matches; they must neither count
        // against the budget nor join photos.
        if (p.nfeat < 32) continue;
        ++accepted;
        const int i = p.left - 1, j = p.right - 1;
        EXPECT_GT(ov[i][j], 0.0) << p.left << "-" << p.right;
        root[find(i)] = find(j);
    }
    EXPECT_LE(accepted, 3 * n);
    // Joining 28 photos takes at least 27 pairs, so the accepted count must lie between 27 and 84.
    EXPECT_GE(accepted, n - 1);
    for (int i = 1; i < n; ++i) EXPECT_EQ(find(i), find(0)) << "photo " << i + 1 << " is not joined";

    // Tie points: observations near the projection of the point triangulated
    // with the true cameras, and no point joining photos that share no ground.
    ASSERT_GT(ctx->nwpt, 1000);
    int64_t observations = 0, close = 0, mixing = 0;
    for (int w = 0; w < ctx->nwpt; ++w) {
        const wpt_t &pt = ctx->wpt[w];
        // A single observation fixes only a ray, so there is nothing to triangulate.
        if (pt.nxpt < 2) continue;
        std::vector<int> photos;
        std::vector<cv::Point2d> pixels;
        for (int k = 0; k < pt.nxpt; ++k) {
            photos.push_back(pt.xpt[k].iphoto - 1);
            pixels.emplace_back(pt.xpt[k].u, pt.xpt[k].v);
        }
        bool mixes = false;
        // One pair of photos without common ground is enough to mark the whole track as mixed,
        // even if its other pairs overlap.
        for (size_t a = 0; a < photos.size(); ++a)
            for (size_t b = a + 1; b < photos.size(); ++b) mixes |= ov[photos[a]][photos[b]] <= 0;
        mixing += mixes;
        const cv::Vec3d X = triangulate(block, photos, varelto::test::truth_normalised(block.pixel, pixels));
        const double Xa[3] = {X[0], X[1], X[2]};
        for (size_t k = 0; k < photos.size(); ++k) {
            ++observations;
            double u = 0, v = 0;
            // The observation is already counted, so a failed projection lowers the share of close
            // ones instead of dropping out.
            if (!block.project(static_cast<size_t>(photos[k]), Xa, u, v)) continue;
            // Stored coordinates put pixel centres at whole numbers, the projection at halves: a
            // stored 100.0 is compared with 100.5. Without the shift each axis would be half a
            // pixel off.
            close += std::hypot(u - (pixels[k].x + 0.5), v - (pixels[k].y + 0.5)) <= 2.0;
        }
    }
    // Printed ahead of the final checks so the figures are there when one fails; the lower limit
    // of 1 avoids dividing by zero when no track has two observations.
    std::fprintf(stderr,
                 "block-small: %d candidates (%d above 30 %% overlap), %d accepted, %.1f s matching, %d points, "
                 "%.1f %% of %lld observations within 2 px\n",
                 candidates, above30, accepted, seconds, ctx->nwpt, 100.0 * close / std::max<int64_t>(observations, 1),
                 static_cast<long long>(observations));
    EXPECT_EQ(mixing, 0);
    EXPECT_GE(static_cast<double>(close), 0.95 * static_cast<double>(observations))
        << close << " of " << observations << " observations within 2 px";

    // The tie points were written.
    const int points = ctx->nwpt;
    // Emptying the points in memory first means the count compared below can only come from what
    // the run wrote to disk.
    vexa_clear_wpt(ctx.get());
    ASSERT_EQ(vexa_import_wpt(ctx.get()), 1);
    EXPECT_EQ(ctx->nwpt, points);
}

}  // namespace
}  // namespace varelto
