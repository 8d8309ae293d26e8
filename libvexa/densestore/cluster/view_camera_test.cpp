// The camera of a dense-stage view against OpenCV's projection of block-small's
// true cameras, the back-projection through the inverse projection matrix, the
// depth box of a tie-point depth map, and the nearest depth of a pixel that
// two tie points share.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <map>
#include <opencv2/calib3d.hpp>
#include <vector>

#include "densestore/testing/dense_views_fixture.h"

namespace varelto::test {
namespace {

using ViewCamera = SmallBlockViews;

// Carries the same points through two cameras. OpenCV takes project coordinates with the true R
// and centre, while the view's float K, R and T take grid coordinates. Both steps into the grid
// and the camera scale alike on all axes, so the scale cancels in c[0] / c[2] and the pixels must
// agree.
TEST_F(ViewCamera, TruePointsLandWhereOpenCvProjectsThemAndComeBack)
{
    const truth::Block &b = block();
    const double s = 0.5;  // level 1
    double worst_px = 0, worst_back = 0;
    for (size_t i = 0; i < b.images.size(); i += 3) {
        // Photo ids run one above the index into b.images, so image 0 is photo 1 and image 3 is
        // photo 4.
        const int id = static_cast<int>(i) + 1;
        const dense_image_t im = view(id);
        ASSERT_EQ(im.width, b.pixel.width / 2);
        // OpenCV: the undistorted true camera at half size, pixel centres at
        // integers (half a pixel from the data set's corner convention).
        const truth::Image &t = b.images[i];
        const cv::Matx33d R(t.R.data());
        const cv::Vec3d C(t.centre[0], t.centre[1], t.centre[2]);
        // OpenCV maps X to R X + t. The camera centre has to land on zero, which gives t = -R C.
        const cv::Vec3d tvec = -(R * C);
        cv::Vec3d rvec;
        cv::Rodrigues(R, rvec);
        const cv::Matx33d K(b.pixel.fx * s, 0, b.pixel.cx * s - 0.5, 0, b.pixel.fy * s, b.pixel.cy * s - 0.5, 0, 0,
                            1);
        std::vector<cv::Point3d> X;
        // The stride of 97 thins the points, and those that b.project rejects for this image are
        // left out. The count asserted below keeps the worst errors from being taken over next to
        // nothing.
        for (size_t k = 0; k < b.points.size(); k += 97) {
            double u, v;
            const double p[3] = {b.points[k].x, b.points[k].y, b.points[k].z};
            if (b.project(i, p, u, v)) X.emplace_back(p[0], p[1], p[2]);
        }
        ASSERT_GT(X.size(), 50u);
        std::vector<cv::Point2d> uv;
        cv::projectPoints(X, rvec, tvec, K, cv::noArray(), uv);
        float P[12];
        ASSERT_NE(ComposeInverseProjectionMatrix(im.K, im.R, im.T, P), 0);
        for (size_t k = 0; k < X.size(); ++k) {
            const auto g = grid(X[k].x, X[k].y, X[k].z);
            const auto c = camera(im, g);
            const double u = im.K[0] * c[0] / c[2] + im.K[2], v = im.K[4] * c[1] / c[2] + im.K[5];
            // u and v count from the pixel corner, so 0.5 comes off before they meet OpenCV's
            // centre convention: 100.5 here is 100.0 there.
            worst_px = std::max({worst_px, std::fabs(u - 0.5 - uv[k].x), std::fabs(v - 0.5 - uv[k].y)});
            const float d = static_cast<float>(c[2]);
            // The inverse matrix takes the pixel already multiplied by its depth. Undoing K on (u
            // d, v d, d) gives the camera point, and the trailing 1 brings in the translation.
            const float h[4] = {static_cast<float>(u) * d, static_cast<float>(v) * d, d, 1};
            float G[3];
            Mat34DotVec4(P, h, G);
            // The error is divided by the point's distance from the grid origin, because float
            // rounding grows with the size of the coordinates.
            const double len = std::hypot(g[0], g[1], g[2]);
            for (int a = 0; a < 3; ++a) worst_back = std::max(worst_back, std::fabs(G[a] - g[a]) / len);
        }
    }
    EXPECT_LT(worst_px, 1e-3);
    EXPECT_LT(worst_back, 1e-5);
}

TEST_F(ViewCamera, DepthBoxOfATiePointMapIsTheBoxOfTheNearestPoints)
{
    const int id = 10;
    dense_image_t im = view(id);
    cal_depth_map(ctx(), id, &im);
    ASSERT_NE(im.depth, nullptr);
    // The tie points that win their pixel (nearest), computed here.
    std::map<int64_t, std::pair<double, std::array<double, 3>>> best;
    const pht_t *p = vexa_get_pht(ctx(), id);
    for (int k = 0; k < p->nvis; ++k) {
        const wpt_t *w = vexa_get_wpt(ctx(), p->vis[k]);
        const auto g = grid(w->x, w->y, w->z);
        const auto c = camera(im, g);
        const double u = std::floor(im.K[0] * c[0] / c[2] + im.K[2] + 0.5);
        const double v = std::floor(im.K[4] * c[1] / c[2] + im.K[5] + 0.5);
        if (u < 0 || v < 0 || u >= im.width || v >= im.height) continue;
        // Row-major pixel index, the same one cal_depth_map uses, so a key of best can index
        // im.depth directly.
        const int64_t at = static_cast<int64_t>(v) * im.width + static_cast<int64_t>(u);
        auto it = best.find(at);
        if (it == best.end() || c[2] < it->second.first) best[at] = {c[2], g};
    }
    ASSERT_GT(best.size(), 300u);
    double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX}, dlo = DBL_MAX, dhi = 0;
    int64_t filled = 0;
    for (int64_t i = 0; i < int64_t(im.width) * im.height; ++i) filled += im.depth[i] > 0;
    // Empty pixels hold 0. Equal counts, together with the depth check of each winner below, show
    // that no pixel is filled without a point.
    EXPECT_EQ(filled, static_cast<int64_t>(best.size()));
    for (const auto &[at, e] : best) {
        EXPECT_FLOAT_EQ(im.depth[at], static_cast<float>(e.first));
        // The normals are stored in planes, all x, then all y, then all z. The offset of two
        // planes reaches z, and a filled pixel gets the normal (0, 0, 1).
        EXPECT_EQ(im.normal[2 * int64_t(im.width) * im.height + at], 1.0f);
        dlo = std::min(dlo, e.first);
        dhi = std::max(dhi, e.first);
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], e.second[a]);
            hi[a] = std::max(hi[a], e.second[a]);
        }
    }
    cluster_t c{};
    cal_depth_box(&im, &c);
    EXPECT_FLOAT_EQ(static_cast<float>(c.mind), static_cast<float>(dlo));
    EXPECT_FLOAT_EQ(static_cast<float>(c.maxd), static_cast<float>(dhi));
    // Rounding to the pixel moves a point by at most half a pixel diagonal.
    const double tol = 0.75 * dhi / im.K[0];
    const double got_lo[3] = {c.minx, c.miny, c.minz}, got_hi[3] = {c.maxx, c.maxy, c.maxz};
    // The box comes from whole pixels, so a point can shift sideways by up to 0.707 pixel. One
    // pixel at depth d spans d / fx: at depth 10 with fx 1000 the tolerance of 0.75 pixel is
    // 0.0075 grid units.
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(got_lo[a], lo[a], tol) << a;
        EXPECT_NEAR(got_hi[a], hi[a], tol) << a;
    }

    // A map without usable pixels keeps the float limits; a pixel under the
    // grid's floor does not widen the box.
    std::fill(im.depth, im.depth + int64_t(im.width) * im.height, 0.0f);
    // The box is written even when no pixel counts, so the values of the first call are replaced
    // by the starting limits rather than kept.
    cal_depth_box(&im, &c);
    EXPECT_EQ(c.mind, FLT_MAX);
    EXPECT_EQ(c.maxz, -FLT_MAX);
    const auto under = grid(p->ori.xs, p->ori.ys, ctx()->minz - 5.0);  // straight below the camera
    const auto cu = camera(im, under);
    const int64_t u = std::lround(im.K[0] * cu[0] / cu[2] + im.K[2]), v = std::lround(im.K[4] * cu[1] / cu[2] + im.K[5]);
    ASSERT_TRUE(u >= 0 && v >= 0 && u < im.width && v < im.height);
    // This is now the one positive depth of the map. It back-projects to a negative grid z and is
    // skipped before the depth limits are updated, so mind stays at FLT_MAX too.
    im.depth[v * im.width + u] = static_cast<float>(cu[2]);
    cal_depth_box(&im, &c);
    EXPECT_EQ(c.mind, FLT_MAX);
    vexa_free_dense_image(&im);
}

// Makes near and far points compete for the same pixels in both list orders, then repeats the
// parallel run to show that the result does not depend on which thread comes first.
TEST_F(ViewCamera, TwoTiePointsOnOnePixelLeaveTheNearerDepth)
{
    const int id = 12;
    pht_t *p = vexa_get_pht(ctx(), id);
    const int n = p->nvis;
    ASSERT_GT(n, 500);
    // A twin on the same ray of every tie point, half again as far, listed
    // before its original for odd points and after it for even ones.
    std::vector<int> vis;
    for (int k = 0; k < n; ++k) {
        // Taken as a copy, so its id and coordinates stay usable after the insert below.
        const wpt_t w0 = *vexa_get_wpt(ctx(), p->vis[k]);
        wpt_t twin{};
        twin.type = 5;
        twin.coord = 1;
        // Scaling the offset from the camera centre by 1.5 keeps the direction and multiplies the
        // depth: an original at depth 8 gets a twin at depth 12 that projects to the same place.
        twin.x = p->ori.xs + 1.5 * (w0.x - p->ori.xs);
        twin.y = p->ori.ys + 1.5 * (w0.y - p->ori.ys);
        twin.z = p->ori.zs + 1.5 * (w0.z - p->ori.zs);
        const int tid = vexa_insert_wpt(ctx(), &twin);
        // Looked up again after the insert, so the loop does not depend on the old pointer staying
        // valid.
        p = vexa_get_pht(ctx(), id);
        if (k % 2) {
            vis.push_back(tid);
            vis.push_back(w0.id);
        } else {
            vis.push_back(w0.id);
            vis.push_back(tid);
        }
    }
    p->vis = static_cast<int *>(safe_realloc(p->vis, vis.size() * sizeof(int)));
    std::copy(vis.begin(), vis.end(), p->vis);
    p->nvis = static_cast<int>(vis.size());

    dense_image_t im = view(id);
    dense_image_t once = view(id);
    // The nearest depth per pixel, serially.
    cal_depth_map(ctx(), id, &once);
    {
        const pht_t *q = vexa_get_pht(ctx(), id);
        for (int k = 0; k < q->nvis; k += 2) {
            // The list runs original, twin, twin, original and then repeats. For k = 0, 2, 4, 6
            // the originals therefore sit at 0, 3, 4 and 7.
            const wpt_t *w = vexa_get_wpt(ctx(), q->vis[k % 4 == 0 ? k : k + 1]);  // the original
            const auto c = camera(once, grid(w->x, w->y, w->z));
            const double u = std::floor(once.K[0] * c[0] / c[2] + once.K[2] + 0.5);
            const double v = std::floor(once.K[4] * c[1] / c[2] + once.K[5] + 0.5);
            if (u < 0 || v < 0 || u >= once.width || v >= once.height) continue;
            // Another tie point may be nearer still, hence at most and not equal. A twin that had
            // won would be 1.5 times too deep, far beyond the rounding slack.
            ASSERT_LE(once.depth[int64_t(v) * once.width + int64_t(u)], static_cast<float>(c[2]) * 1.0001f);
        }
    }
    int same = 0;
    for (int run = 0; run < 20; ++run) {
        // cal_depth_map zeroes the buffers first, so no run inherits depths from the one before,
        // and the maps can be compared for exact equality.
        cal_depth_map(ctx(), id, &im);
        same += std::equal(im.depth, im.depth + int64_t(im.width) * im.height, once.depth);
    }
    EXPECT_EQ(same, 20);
    vexa_free_dense_image(&im);
    vexa_free_dense_image(&once);
}

TEST_F(ViewCamera, DepthListAppendsTheTiePointDepthsInOrder)
{
    const int id = 3;
    const dense_image_t im = view(id);
    const pht_t *p = vexa_get_pht(ctx(), id);
    float *list = nullptr;
    int count = 0, cap = 0;
    cal_depth_range(ctx(), id, &im, &count, &cap, &list);
    // The second call starts at the count left by the first and has to grow the list, which the
    // first call sized for exactly its own points.
    cal_depth_range(ctx(), id, &im, &count, &cap, &list);
    // Holds when all tie points of the photo have coordinates, since cal_depth_range skips those
    // without.
    ASSERT_EQ(count, 2 * p->nvis);
    EXPECT_GE(cap, count);
    for (int k = 0; k < p->nvis; ++k) {
        const wpt_t *w = vexa_get_wpt(ctx(), p->vis[k]);
        const float d = static_cast<float>(camera(im, grid(w->x, w->y, w->z))[2]);
        EXPECT_FLOAT_EQ(list[k], d);
        EXPECT_FLOAT_EQ(list[p->nvis + k], d);
    }
    safe_free(list);
}

}  // namespace
}  // namespace varelto::test
