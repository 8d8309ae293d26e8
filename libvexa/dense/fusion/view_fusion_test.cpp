// Seed expansion and point fusion on the true depth maps of a box seen by a
// ring of eight cameras: exact maps give points on the surface, noisy maps
// points within the noise; the limits of the worker at their boundaries.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "dense/depthmap/map_pixels.h"
#include "dense/fusion/depth_fusion.h"
#include "dense/fusion/view_fusion.h"
#include "dense/testing/box_depth_maps.h"
#include "densestore/testing/densestore_fixture.h"
#include "vexamath.h"

namespace varelto::mvs {
namespace {

using test::BoxViews;

// The in-memory side of a fusion run over the box: claims, cache, tiles.
struct BoxRun {
    BoxViews &views;
    varelto::test::Context ctx;
    ClaimMap claims;
    std::unordered_map<int, ReferenceView> references;
    std::unique_ptr<FusionViewCache> cache;
    FusionLimits limits;

    explicit BoxRun(BoxViews &v, int capacity = 10) : views(v)
    {
        varelto::test::lay_grid(ctx.get(), 2, 2, 1, 2.0, -2, -2, -1);
        for (const DepthMap &m : views.maps) claims.emplace(m.id, PixelClaims(m.id, m.width, m.height));
        for (const ReferenceView &r : views.scene.reference_views) references.emplace(r.image_index, r);
        cache = std::make_unique<FusionViewCache>(
            capacity, 0,
            [this](int image, DepthMap &out) {
                out = views.maps[size_t(image)];
                return true;
            },
            nullptr, nullptr, nullptr, 0, 0, 0);
        limits.min_support = 3;
        limits.cos_max_angle = std::cos(25 * M_PI / 180);
    }

    FusionViewStats fuse(int image, PendingMap &pending, const ReferenceView *view = nullptr)
    {
        FusionViewStats stats;
        const TileLocator tiles(ctx.get());
        fuse_reference_view(views.scene, cache.get(), &claims, view ? *view : references.at(image), references,
                            limits, ctx.get(), tiles, &pending, &stats, image % 2 == 1);
        return stats;
    }

    std::vector<FusedCandidate> fuse_all()
    {
        std::vector<FusedCandidate> all;
        for (size_t k = 0; k < views.maps.size(); ++k) {
            PendingMap pending;
            fuse(int(k), pending);
            for (auto &item : pending) all.insert(all.end(), item.second.begin(), item.second.end());
        }
        return all;
    }
};

// The largest cosine between n and the outward normal of a face within
// `near` of p (near an edge, either face).
double face_cosine(const test::Box &box, const double p[3], const double n[3], double near)
{
    double best = -1;
    for (int k = 0; k < 3; ++k)
        if (std::fabs(std::fabs(p[k]) - box.half[k]) <= near) best = std::max(best, p[k] < 0 ? -n[k] : n[k]);
    return best;
}

TEST(ViewFusion, ExactAndNoisyBoxMapsFuseOntoTheSurface)
{
    struct Case {
        double noise;
        double max_rms, max_p99;  // relative to the mean depth
    } cases[] = {{0.0, 1e-4, 1e-4}, {0.003, 0.005, 0.02}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.noise);
        BoxViews views(320, 240, c.noise);
        BoxRun run(views);
        const std::vector<FusedCandidate> points = run.fuse_all();
        ASSERT_GT(points.size(), 800u);
        std::vector<double> dist;
        double sq = 0;
        for (const FusedCandidate &p : points) {
            const double X[3] = {p.x, p.y, p.z};
            const double d = std::fabs(test::box_distance(views.box, X));
            dist.push_back(d);
            sq += d * d;
            EXPECT_GE(p.view_count, 3);
            EXPECT_LE(p.view_count, kMaxPointViews);
            const double n[3] = {p.nx, p.ny, p.nz};
            EXPECT_GT(face_cosine(views.box, X, n, 0.02 * views.mean_depth), std::cos(15 * M_PI / 180));
        }
        std::sort(dist.begin(), dist.end());
        const double rms = std::sqrt(sq / double(points.size()));
        EXPECT_LE(rms / views.mean_depth, c.max_rms);
        EXPECT_LE(dist[dist.size() * 99 / 100] / views.mean_depth, c.max_p99);
        if (c.noise == 0) {
            EXPECT_LE(dist.back() / views.mean_depth, 1e-4);
        }
    }
}

TEST(ViewFusion, ClaimedPixelsServeOnePointAndNeverSeedAgain)
{
    BoxViews views(80, 60);
    BoxRun run(views);
    PendingMap first;
    const FusionViewStats a = run.fuse(0, first);
    EXPECT_GT(a.committed, 0u);
    EXPECT_EQ(a.scan[0], 80u * 60u);
    EXPECT_EQ(a.neighbors, 7);
    // Fusing the same view again finds every pixel that served a point (or a
    // rejected traversal) claimed.
    PendingMap second;
    const FusionViewStats b = run.fuse(0, second);
    EXPECT_EQ(b.scan[3], 0u);
    EXPECT_TRUE(second.empty());
    size_t samples = 0;
    for (auto &item : first) samples += item.second.size();
    EXPECT_EQ(samples, a.committed);
}

TEST(ViewFusion, SeedStrideSupportAndSampleCaps)
{
    BoxViews views(100, 100);
    {
        BoxRun run(views);
        run.limits.max_ref_seeds_per_view = 4;  // stride 2500: pixels 0, 2500, 5000, 7500
        PendingMap pending;
        EXPECT_EQ(run.fuse(0, pending).scan[0], 4u);
    }
    {
        // One neighbour only: every traversal has two views, below 3.
        BoxRun run(views);
        ReferenceView lonely = run.references.at(0);
        lonely.neighbors.resize(1);
        run.references[lonely.image_index] = lonely;
        PendingMap pending;
        const FusionViewStats s = run.fuse(0, pending, &lonely);
        EXPECT_GT(s.rejected_support, 0u);
        EXPECT_EQ(s.candidates, 0u);
        // Its pixels stay claimed: no seed of view 0 remains.
        PendingMap again;
        EXPECT_EQ(run.fuse(0, again, &lonely).scan[3], 0u);
    }
    {
        BoxRun run(views);
        run.limits.max_points_fuse = 3;
        run.limits.min_samples = 3;
        PendingMap pending;
        const FusionViewStats s = run.fuse(0, pending);
        EXPECT_GT(s.committed, 0u);
        for (auto &item : pending)
            for (const FusedCandidate &c : item.second) EXPECT_LE(c.view_count, 3);
        EXPECT_LE(s.accepted_samples, 3 * (s.scan[3]));
    }
}

// One seed of view 0 (all its other pixels claimed) and its sample in view
// 1: the reprojection distance and normal angle at their limits.
TEST(ViewFusion, ReprojectionAndNormalLimitsAtTheBoundary)
{
    BoxViews views(80, 60);
    const int col = 40, row = 30;
    const DepthMap &m0 = views.maps[0];
    ASSERT_TRUE(m0.at(col, row).valid);
    const SceneImage &i0 = views.scene.images[0], &i1 = views.scene.images[1];
    ViewCamera c0, c1;
    make_view_camera(c0, views.scene.cameras[size_t(i0.camera_index)], i0);
    make_view_camera(c1, views.scene.cameras[size_t(i1.camera_index)], i1);
    const double px[2] = {map_to_image(col, 80, i0.width), map_to_image(row, 60, i0.height)};
    double X[3], uv[2], distance;
    ASSERT_TRUE(c0.backproject(px, m0.at(col, row).depth, X));
    ASSERT_TRUE(c1.project(X, uv, &distance));
    const int c2 = int(nearest_map_pixel(uv[0], 80, i1.width)), r2 = int(nearest_map_pixel(uv[1], 60, i1.height));
    const double ex = image_to_map(uv[0], 80, i1.width) - c2, ey = image_to_map(uv[1], 60, i1.height) - r2;
    const double e2 = ex * ex + ey * ey;
    ASSERT_GT(e2, 0.0);

    struct Case {
        const char *what;
        double reproj_sq;
        bool tilt;  // neighbour normal tilted; the cosine limit set to exactly its cosine
        bool accepted;
    } cases[] = {
        {"reprojection exactly at the limit", e2, false, true},
        {"reprojection just past the limit", std::nextafter(e2, 0.0), false, false},
        {"normal exactly at the angle limit", 4.0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BoxViews v = views;
        std::array<double, 3> n0 = v.maps[0].at(col, row).normal;
        if (c.tilt) {
            std::array<double, 3> &n1 = v.maps[1].at(c2, r2).normal;
            n1 = {n1[0] + 0.3, n1[1] - 0.2, n1[2] + 0.1};
        }
        BoxRun run(v);
        run.limits.min_support = 2;
        run.limits.min_samples = 2;
        run.limits.reproj_err_sq = c.reproj_sq;
        if (c.tilt) {
            const auto a = unit_normal(n0), b = unit_normal(v.maps[1].at(c2, r2).normal);
            run.limits.cos_max_angle = b[0] * a[0] + b[1] * a[1] + b[2] * a[2];
        }
        PixelClaims &claims0 = run.claims.at(0);
        for (size_t i = 0; i < claims0.count(); ++i)
            if (i != v.maps[0].index(col, row)) claims0.set(i);
        ReferenceView pair = run.references.at(0);
        pair.neighbors = {NeighborView{1}};
        PendingMap pending;
        const FusionViewStats s = run.fuse(0, pending, &pair);
        EXPECT_EQ(s.ref_seeds, 1u);
        EXPECT_EQ(s.committed, c.accepted ? 1u : 0u);
        EXPECT_EQ(run.claims.at(1).test(v.maps[1].index(c2, r2)), c.accepted);
    }
}

TEST(ViewFusion, SmallFunctions)
{
    const double two[] = {0, 0, 1, 5, 5, 3};
    EXPECT_EQ(median_position(two, 2)[2], 2.0);
    const double three[] = {0, 0, 1, 0, 0, 3, 0, 0, 10};
    EXPECT_EQ(median_position(three, 3)[2], 3.0);
    EXPECT_EQ(median_position(nullptr, 0)[0], 0.0);
    EXPECT_FLOAT_EQ(sample_weight(0.01f, 10), 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(sample_weight(0.5f, 0), 1.0f);
    EXPECT_TRUE(depth_consistent(100, 101, 0.01));
    EXPECT_FALSE(depth_consistent(100, 101.01, 0.01));
    EXPECT_EQ(unit_normal({0, 0, 1e-9}), (std::array<double, 3>{0, 0, 1}));

    FusionColorImage src{2, 1, {10, 20, 30, 40, 50, 60}};
    const FusionColorImage up = resample_color(src, 4, 2);
    ASSERT_EQ(up.bytes.size(), 24u);
    EXPECT_EQ(up.bytes[0], 10);
    EXPECT_EQ(up.bytes[3 * 3], 40);
    EXPECT_TRUE(resample_color(FusionColorImage{}, 4, 2).bytes.empty());
    // Down to a map that dropped the last two columns: 3 over 14 take every
    // fourth column, the last from columns 8 to 11.
    FusionColorImage wide{14, 1, {}};
    for (int i = 0; i < 42; ++i) wide.bytes.push_back(uint8_t(i));
    EXPECT_EQ(resample_color(wide, 3, 1).bytes[2 * 3], 30);
}

TEST(ViewFusion, TileLocatorAndDensePointRecord)
{
    varelto::test::Context ctx;
    varelto::test::lay_grid(ctx.get(), 2, 1, 1, 10.0);  // res 10/1024, unit 1024
    const TileLocator tiles(ctx.get());
    const double inside[3] = {12, 3, 4}, face[3] = {10, 3, 4}, outside[3] = {25, 3, 4};
    EXPECT_EQ(tiles.locate(inside), 1);
    EXPECT_EQ(tiles.locate(face), 1);  // the cell's tile holds its lower face
    EXPECT_EQ(tiles.locate(outside), -1);

    FusedCandidate c;
    c.x = 10, c.y = 10, c.z = 10;  // the upper faces of tile 0
    c.red = 255.7, c.green = -3, c.blue = 12.9;
    c.view_count = 4;
    const dpoint_t p = make_dense_point(ctx.get(), ctx->tile[0], c, 7);
    EXPECT_EQ(p.id, 7);
    EXPECT_EQ(p.red, 255);
    EXPECT_EQ(p.green, 0);
    EXPECT_EQ(p.blue, 12);
    EXPECT_EQ(p.support, 4);
    EXPECT_EQ(p.level, 0);
    uint32_t cx, cy, cz;
    decode_morton3d(p.code, &cx, &cy, &cz);
    EXPECT_EQ(cx, 1023u);
    EXPECT_EQ(cy, 1023u);
    EXPECT_EQ(cz, 1023u);
    c.x = 0.05, c.y = 0, c.z = 9.99;
    decode_morton3d(make_dense_point(ctx.get(), ctx->tile[0], c, 1).code, &cx, &cy, &cz);
    EXPECT_EQ(cx, 5u);
    EXPECT_EQ(cy, 0u);
    EXPECT_EQ(cz, 1022u);
}

// The digest of one candidate, as bytes fed to FNV-1a by hand.
TEST(ViewFusion, DigestOfOnePoint)
{
    PendingMap pending;
    EXPECT_EQ(pending_digest(pending), 14695981039346656037ull);
    FusedCandidate c;
    c.x = 1, c.y = 2, c.z = 3, c.nx = 0, c.ny = 0, c.nz = 1, c.red = 10, c.green = 20, c.blue = 30;
    c.view_count = 2;
    c.view[0] = 4, c.view[1] = 9;
    c.weight[0] = 0.5f, c.weight[1] = 2.0f;
    pending[3].push_back(c);
    // FNV-1a over LE32 3, nine LE doubles, LE32 2, LE32 4, float 0.5, LE32 9, float 2.0.
    EXPECT_EQ(pending_digest(pending), 4297303647875709086ull);
}

}  // namespace
}  // namespace varelto::mvs
