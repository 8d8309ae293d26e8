// Voxel points: block-small's true surface seen through z-buffered depth
// maps of the true cameras comes back onto dsm.tif; a hand-made map shows the
// sample threshold, the key order and the averaging; cluster boxes reach the
// tiles they overlap.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "densestore/testing/dense_views_fixture.h"
#include "densestore/voxel/voxel_points.h"
#include "mathlib/vexamath.h"

namespace varelto::test {
namespace {

// The box runs from 1.2 to 4.0 in x. Tile 0 ends at 1, short of 1.2, so it is missed; tile 4 only
// touches the box at 4.0 and still counts, because both comparisons are inclusive. In y and z the
// box stays inside tile 0, so x alone decides the loop.
TEST(VoxelReach, ABoxReachesTheTilesItOverlaps)
{
    cluster_t c{};
    c.minx = 1.2;
    c.maxx = 4.0;
    c.miny = c.minz = 0.5;
    c.maxy = c.maxz = 0.7;
    for (int ix = 0; ix <= 5; ++ix) {
        tile_t t{};
        t.ix = ix;
        EXPECT_EQ(densestore::cluster_reaches_tile(c, t), ix >= 1 && ix <= 4) << ix;
    }
    tile_t above{};
    above.iz = 1;
    // Widened to take in tile 0 on x, so that z alone can reject: the tile starts at 1 and the box
    // ends at 0.7.
    c.minx = 0;
    EXPECT_FALSE(densestore::cluster_reaches_tile(c, above));
}

// One nadir photo 99 m above the ground point (500.5, 500.5, 50.5) of a grid
// of one tile with 1 m cells. Two pixels of its final map fall into cell
// (500, 500, 50), three into (501, 500, 50).
class HandMadeVoxels : public testing::Test {
protected:
    void SetUp() override
    {
        vexa_t *ctx = ph.ctx();
        lay_grid(ctx, 1, 1, 1, 1024.0);
        ctx->featcfg.level = 0;
        const int w = SyntheticPhotos::kWidth, h = SyntheticPhotos::kHeight;
        std::vector<float> depth(size_t(w) * h, 0.0f), normal(3 * size_t(w) * h, 0.0f);
        // Depths are in grid units, metres over the 1024 m tile edge, as for_each_sample
        // multiplies by that edge to get project metres.
        const float d = 49.5f / 1024;
        // At this depth neighbouring pixels lie 0.0495 m apart and pixel 32 sits at x = 500.5.
        // Pixels 32 and 33 therefore stay in cell 500, while 44 to 46 land at about 501.09 to
        // 501.19, in cell 501.
        for (int x : {32, 33, 44, 45, 46}) {
            depth[24 * w + x] = d;
            // Normals are stored as three whole planes, x then y then z, so the z component starts
            // at 2 * w * h.
            normal[2 * w * h + 24 * w + x] = -1;  // towards the camera
        }
        dense_image_t m{};
        m.width = w;
        m.height = h;
        m.depth = depth.data();
        m.normal = normal.data();
        ASSERT_EQ(vexa_begin_export_fdepth(ctx), 1);
        ASSERT_EQ(vexa_export_fdepth(ctx, 1, &m), 1);
        vexa_end_export_fdepth(ctx);
        ctx->cluster = static_cast<cluster_t *>(safe_calloc(1, sizeof(cluster_t)));
        ctx->ncluster = 1;
        ctx->cluster[0].id = 1;
        // Must follow the export of the map: the expected box comes from its depths, and
        // vexa_gen_dpt skips clusters whose box misses the tile.
        ASSERT_EQ(vexa_update_cluster(ctx), 1);
        EXPECT_NEAR(ctx->cluster[0].minx, 500.5 / 1024, 1e-6);
        EXPECT_NEAR(ctx->cluster[0].maxz, 50.5 / 1024, 1e-6);
    }
    // Runs the generator with the given threshold and returns what reached the store. vexa_gen_dpt
    // exports its points and frees them, so they have to be imported again before they can be
    // checked.
    std::vector<dpoint_t> points(int minimg)
    {
        vexa_t *ctx = ph.ctx();
        ctx->featcfg.minimg = minimg;
        EXPECT_EQ(vexa_begin_export_dpt(ctx), 1);
        const int made = vexa_gen_dpt(ctx, 0);
        vexa_end_export_dpt(ctx);
        EXPECT_EQ(ctx->tile[0].ndpt, 0);  // released after storing
        EXPECT_EQ(vexa_begin_import_dpt(ctx), 1);
        EXPECT_EQ(vexa_import_dpt(ctx, 0), 1);
        vexa_end_import_dpt(ctx);
        // Copied out before vexa_free_dpt releases the tile's array.
        std::vector<dpoint_t> out(ctx->tile[0].dpt, ctx->tile[0].dpt + ctx->tile[0].ndpt);
        EXPECT_EQ(made, static_cast<int>(out.size()));
        vexa_free_dpt(ctx, 0);
        return out;
    }
    SyntheticPhotos ph{1};
};

TEST_F(HandMadeVoxels, OnlyVoxelsWithEnoughSamplesBecomePointsInKeyOrder)
{
    const std::vector<dpoint_t> three = points(3);
    ASSERT_EQ(three.size(), 1u);
    const dpoint_t &p = three[0];
    EXPECT_EQ(p.support, 3);
    EXPECT_EQ(p.code, encode_morton3d(501, 500, 50));
    EXPECT_EQ(p.level, 0);
    EXPECT_NEAR(p.x, 500.5 + 0.0495 * 13, 1e-3);  // the mean of pixels 44 to 46
    EXPECT_NEAR(p.y, 500.5, 1e-3);
    EXPECT_NEAR(p.z, 50.5, 1e-3);
    // The camera-frame normal (0, 0, -1) comes out pointing up once the transposed rotation has
    // turned it into the grid frame.
    EXPECT_NEAR(p.nz, 1.0, 1e-6);
    // The exported map carried no colour, so these values come from the view that
    // load_matched_image fills.
    EXPECT_EQ(p.red, 25);
    EXPECT_EQ(p.blue, 25);

    const std::vector<dpoint_t> two = points(2);
    ASSERT_EQ(two.size(), 2u);
    // The two cells differ only in the lowest bit of x, which is set in 501, so the key of cell
    // 500 is the smaller one and comes first.
    EXPECT_EQ(two[0].code, encode_morton3d(500, 500, 50));
    EXPECT_EQ(two[0].support, 2);
    EXPECT_EQ(two[1].support, 3);
    EXPECT_LT(two[0].code, two[1].code);
}

// block-small: final maps at level 1 made by projecting every dsm.tif cell
// through the true cameras into a z-buffer.
class SurfaceVoxels : public SmallBlockViews {};

TEST_F(SurfaceVoxels, PointsLieOnTheTrueSurfaceInsideTheirTiles)
{
    const truth::Block &b = block();
    truth::Raster dsm;
    std::string error;
    ASSERT_TRUE(truth::read_raster(b.dir / "dsm.tif", dsm, error)) << error;
    const auto &g = dsm.geotransform;
    ASSERT_EQ(vexa_gen_cluster(ctx()), 1);

    ASSERT_EQ(vexa_begin_export_fdepth(ctx()), 1);
    for (int id = 1; id <= ctx()->npht; ++id) {
        dense_image_t im = view(id);
        const int64_t n = int64_t(im.width) * im.height;
        std::vector<float> depth(size_t(n), 0.0f), normal(3 * size_t(n), 0.0f);
        const pht_t *p = vexa_get_pht(ctx(), id);
        // Only the cells under the photo's footprint (nadir views).
        const double reach = 1.15 * std::max(im.width, im.height) / 2 / im.K[0] * (p->ori.zs - ctx()->minz);
        // Rows run against y: g[5] is negative here, so the largest y gives the first row and the
        // smallest y the last.
        const int c0 = std::max(0, int((p->ori.xs - reach - g[0]) / g[1]));
        const int c1 = std::min(dsm.width - 1, int((p->ori.xs + reach - g[0]) / g[1]));
        const int r0 = std::max(0, int((p->ori.ys + reach - g[3]) / g[5]));
        const int r1 = std::min(dsm.height - 1, int((p->ori.ys - reach - g[3]) / g[5]));
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c) {
                const float z = dsm.values[size_t(r) * dsm.width + c];
                if (dsm.has_nodata && z == dsm.nodata) continue;
                const auto cam = camera(im, grid(g[0] + (c + 0.5) * g[1], g[3] + (r + 0.5) * g[5], z));
                if (cam[2] <= 0) continue;
                // Rounds to the nearest pixel, since whole coordinates are pixel centres:
                // for_each_sample lifts pixel x back with x * d, without a half-pixel shift.
                const double u = std::floor(im.K[0] * cam[0] / cam[2] + im.K[2] + 0.5);
                const double v = std::floor(im.K[4] * cam[1] / cam[2] + im.K[5] + 0.5);
                // Tested while still double, because converting a negative value to size_t for the
                // index would be undefined.
                if (u < 0 || v < 0 || u >= im.width || v >= im.height) continue;
                float &d = depth[size_t(v) * im.width + size_t(u)];
                // Zero means no surface yet; otherwise the nearest cell wins, so a roof hides the
                // ground behind it. Pixels left at zero are skipped by the generator.
                if (d == 0 || cam[2] < d) d = static_cast<float>(cam[2]);
            }
        for (int64_t i = 0; i < n; ++i) normal[2 * n + i] = -1;
        im.depth = depth.data();
        im.normal = normal.data();
        ASSERT_EQ(vexa_export_fdepth(ctx(), id, &im), 1);
    }
    vexa_end_export_fdepth(ctx());
    // Renews the cluster boxes now that the maps are stored, as the generator picks each tile's
    // views by them.
    ASSERT_EQ(vexa_update_cluster(ctx()), 1);

    const double res = ctx()->res;
    std::vector<double> dz;
    int64_t outside = 0, weak = 0;
    for (int t = 0; t < ctx()->ntile; ++t) {
        ASSERT_EQ(vexa_begin_export_dpt(ctx()), 1);
        vexa_gen_dpt(ctx(), t);
        vexa_end_export_dpt(ctx());
        ASSERT_EQ(vexa_begin_import_dpt(ctx()), 1);
        ASSERT_EQ(vexa_import_dpt(ctx(), t), 1);
        vexa_end_import_dpt(ctx());
        const tile_t &tile = ctx()->tile[t];
        for (int32_t i = 0; i < tile.ndpt; ++i) {
            const dpoint_t &p = tile.dpt[i];
            // A point is the mean of its samples, so it should stay within the bounds of the tile
            // that collected them.
            outside += p.x < tile.minx || p.x > tile.maxx || p.y < tile.miny || p.y > tile.maxy || p.z < tile.minz ||
                       p.z > tile.maxz;
            weak += p.support < ctx()->featcfg.minimg;
            // Finds the raster cell under the point, the inverse of the cell-centre formula used
            // for projection. Points beyond the raster have no reference height and are left out.
            const int c = int(std::floor((p.x - g[0]) / g[1])), r = int(std::floor((p.y - g[3]) / g[5]));
            if (c < 0 || r < 0 || c >= dsm.width || r >= dsm.height) continue;
            dz.push_back(std::fabs(p.z - dsm.values[size_t(r) * dsm.width + c]));
        }
        vexa_free_dpt(ctx(), t);
    }
    // Enough points for the statistics to mean something, and a stop before dz[dz.size() / 2]
    // could read an empty vector.
    ASSERT_GT(dz.size(), 100000u);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(weak, 0);
    std::sort(dz.begin(), dz.end());
    const double median = dz[dz.size() / 2];
    // Share of points at most one cell size off in height; upper_bound needs the sorted order and
    // counts errors equal to res as within.
    const double within = double(std::upper_bound(dz.begin(), dz.end(), res) - dz.begin()) / dz.size();
    EXPECT_LT(median, 0.25 * res);
    EXPECT_GT(within, 0.85);
    RecordProperty("points", static_cast<int>(dz.size()));
    RecordProperty("median_dz", std::to_string(median));
    RecordProperty("within_res", std::to_string(within));
}

}  // namespace
}  // namespace varelto::test
