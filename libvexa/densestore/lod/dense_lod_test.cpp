// The dense point LOD stage: real terrain from block-small's DEM with noise
// and lifted points, the tile-size limit, the neighbour rules of the filter
// and the cell search, the octree levels and the failure of the stage.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "densestore/lod/cell_map.h"
#include "densestore/lod/dense_lod.h"
#include "vexamath.h"

namespace varelto::test {
namespace {

dpoint_t cell_point(uint32_t x, uint32_t y, uint32_t z, double px = 0, double py = 0, double pz = 0)
{
    dpoint_t p{};
    p.x = px;
    p.y = py;
    p.z = pz;
    p.nz = 1;
    p.code = encode_morton3d(x, y, z);
    return p;
}

// Writes the tile's points and one view record per point (image_index = the
// point's `support`, which the test sets to the original id).
void store_tile(vexa_t *ctx, int t, const std::vector<dpoint_t> &points)
{
    vexa_begin_export_dpt(ctx);  // 0 in the folder layout
    vexa_free_dpt(ctx, t);
    ASSERT_EQ(vexa_reserve_dpt(ctx, t, static_cast<int32_t>(points.size())), 1);
    std::copy(points.begin(), points.end(), ctx->tile[t].dpt);
    ctx->tile[t].ndpt = static_cast<int32_t>(points.size());
    ASSERT_EQ(vexa_export_dpt(ctx, t), 1);
    std::vector<vexa_dpoint_view_t> views;
    for (const dpoint_t &p : points) views.push_back({p.id, p.support, 0.5f});
    ASSERT_EQ(vexa_clear_export_dpt_views(ctx, t), 1);
    ASSERT_EQ(vexa_append_export_dpt_views(ctx, t, views.data(), static_cast<int32_t>(views.size())), 1);
    vexa_free_dpt(ctx, t);
    vexa_end_export_dpt(ctx);
}

struct Loaded {
    std::vector<dpoint_t> points;
    std::vector<vexa_dpoint_view_t> views;
};

Loaded load_tile(vexa_t *ctx, int t)
{
    Loaded out;
    vexa_begin_import_dpt(ctx);
    EXPECT_EQ(vexa_import_dpt(ctx, t), 1);
    out.points.assign(ctx->tile[t].dpt, ctx->tile[t].dpt + ctx->tile[t].ndpt);
    vexa_dpoint_view_t *views = nullptr;
    int32_t n = 0;
    EXPECT_EQ(vexa_import_dpt_views(ctx, t, &views, &n), 1);
    out.views.assign(views, views + n);
    safe_free(views);
    vexa_free_dpt(ctx, t);
    vexa_end_import_dpt(ctx);
    return out;
}

double bilinear(const truth::Raster &r, double x, double y)
{
    const auto &g = r.geotransform;
    const double c = (x - g[0]) / g[1] - 0.5, l = (y - g[3]) / g[5] - 0.5;
    const int c0 = static_cast<int>(std::floor(c)), l0 = static_cast<int>(std::floor(l));
    const double fc = c - c0, fl = l - l0;
    auto at = [&](int cc, int ll) { return r.values[static_cast<size_t>(ll) * r.width + cc]; };
    return (1 - fl) * ((1 - fc) * at(c0, l0) + fc * at(c0 + 1, l0)) +
           fl * ((1 - fc) * at(c0, l0 + 1) + fc * at(c0 + 1, l0 + 1));
}

// A 40 m x 40 m window of the DEM, one point per 0.2 m cell, vertical noise of
// two cells and 1 % of the points lifted by 5 m, as one tile.
TEST(DenseLod, SmoothsRealTerrainAndStoresLevels)
{
    const auto dir = shared_data_dir();
    truth::Raster dem;
    std::string error;
    if (dir.empty() || !truth::read_raster(dir / "block-small" / "dem.tif", dem, error))
        GTEST_SKIP() << "shared data set 'block-small' is absent: " << error;
    Project pr(1, 0);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    const double res = 0.2;
    const auto &g = dem.geotransform;
    ASSERT_NEAR(g[1], res, 1e-9);
    const int c0 = dem.width / 2 - 100, l0 = dem.height / 2 - 100;
    const double ox = g[0] + c0 * res, oy = g[3] - (l0 + 200) * res;
    double zmin = 1e9;
    for (int l = l0; l < l0 + 200; ++l)
        for (int c = c0; c < c0 + 200; ++c) zmin = std::min<double>(zmin, dem.values[l * dem.width + c]);
    lay_grid(ctx, 1, 1, 1, 1024 * res, ox, oy, zmin - 20);
    ASSERT_EQ(ctx->res, res);

    std::mt19937 rng(37);
    std::normal_distribution<double> noise(0, 2 * res);
    std::uniform_real_distribution<double> pick(0, 1);
    std::vector<dpoint_t> points;
    double rms_before = 0;
    int lifted = 0;
    const tile_t &t = ctx->tile[0];
    for (int l = l0; l < l0 + 200; ++l)
        for (int c = c0; c < c0 + 200; ++c) {
            dpoint_t p{};
            p.x = g[0] + (c + 0.5) * res;
            p.y = g[3] - (l + 0.5) * res;
            const double e = noise(rng);
            p.z = dem.values[l * dem.width + c] + e;
            if (pick(rng) < 0.01) {
                p.z += 5;
                p.red = 255;
                ++lifted;
            } else {
                rms_before += e * e;
            }
            p.nz = 1;
            p.id = static_cast<int32_t>(points.size()) + 1;
            p.support = p.id;
            auto cell = [&](double v, double lo) {
                return static_cast<uint32_t>(std::clamp<double>(std::floor((v - lo) / res), 0, 1023));
            };
            p.code = encode_morton3d(cell(p.x, t.minx), cell(p.y, t.miny), cell(p.z, t.minz));
            points.push_back(p);
        }
    rms_before = std::sqrt(rms_before / (points.size() - lifted));
    store_tile(ctx, 0, points);

    vexa_gen_dense_lod(ctx);
    EXPECT_EQ(ctx->prog.cancel, 0);
    const Loaded after = load_tile(ctx, 0);
    ASSERT_GT(after.points.size(), points.size() * 9 / 10);

    double rms_after = 0;
    for (size_t i = 0; i < after.points.size(); ++i) {
        const dpoint_t &p = after.points[i];
        EXPECT_NE(p.red, 255) << "a lifted point survived";
        EXPECT_EQ(p.id, static_cast<int32_t>(i) + 1);
        if (i > 0) {
            EXPECT_LE(p.level, after.points[i - 1].level);
        }
        const double dz = p.z - bilinear(dem, p.x, p.y);
        rms_after += dz * dz;
        // Normals keep their side; away from the window's edge, where the
        // fits see one side only, they are the terrain's.
        EXPECT_GT(p.nz, 0);
        const bool inner = std::min({p.x - ox, p.y - oy, ox + 40 - p.x, oy + 40 - p.y}) > 1.0;
        if (inner) {
            EXPECT_GT(p.nz, 0.7);
        }
    }
    rms_after = std::sqrt(rms_after / after.points.size());
    EXPECT_LT(rms_after * 3, rms_before) << "RMS " << rms_before << " -> " << rms_after;
    std::printf("RMS %.4f -> %.4f\n", rms_before, rms_after);
    EXPECT_EQ(after.points.front().level, 9);
    EXPECT_EQ(after.points.back().level, 0);

    // Every view record follows its point; the removed points' records are gone.
    EXPECT_EQ(after.views.size(), after.points.size());
    for (const vexa_dpoint_view_t &v : after.views) {
        ASSERT_GE(v.point_id, 1);
        ASSERT_LE(v.point_id, static_cast<int32_t>(after.points.size()));
        EXPECT_EQ(after.points[v.point_id - 1].support, v.image_index);
    }
}

// 256 points empty the tile and its views; 257 are processed.
TEST(DenseLod, SmallTilesAreEmptied)
{
    Project pr(2, 0);  // the folder layout: every call opens the tile's file
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    lay_grid(ctx, 2, 1, 1, 102.4);
    for (int n : {256, 257}) {
        const int t = n - 256;
        std::vector<dpoint_t> points;
        for (int k = 0; k < n; ++k) {
            dpoint_t p = cell_point(k % 17, k / 17, 5, t * 102.4 + (k % 17) * 0.1, (k / 17) * 0.1, 0.5);
            p.id = k + 1;
            p.support = k + 1;
            points.push_back(p);
        }
        store_tile(ctx, t, points);
    }
    vexa_gen_dense_lod(ctx);
    const Loaded small = load_tile(ctx, 0), kept = load_tile(ctx, 1);
    EXPECT_TRUE(small.points.empty());
    EXPECT_TRUE(small.views.empty());
    EXPECT_EQ(vexa_dpt_count(ctx, 0), 0);
    EXPECT_EQ(kept.points.size(), 257u);
    EXPECT_EQ(kept.views.size(), 257u);
}

// The cell search and the filter on hand-made neighbourhoods.
TEST(DenseLod, NeighbourRules)
{
    // Cell search: shells nearest first, the corner cell, two points in one cell.
    {
        std::vector<dpoint_t> pts = {cell_point(0, 0, 0), cell_point(1, 0, 0), cell_point(0, 1, 0),
                                     cell_point(0, 0, 1), cell_point(3, 3, 3), cell_point(3, 3, 3)};
        const CellMap map(pts.data(), static_cast<int32_t>(pts.size()));
        int32_t out[8];
        struct Case {
            const char *name;
            uint64_t code;
            int capacity, radius;
            std::vector<int32_t> expect;
        } cases[] = {
            {"corner cell sees every axis", pts[0].code, 8, 16, {1, 2, 3, 5}},
            {"nearest shell first", pts[0].code, 1, 16, {1}},
            {"radius limit excludes shell 3", pts[0].code, 8, 3, {1, 2, 3}},
            {"later point of a shared cell", encode_morton3d(3, 3, 4), 8, 2, {5}},
            {"radius below 2 finds nothing", pts[0].code, 8, 1, {}},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(k.name);
            const int n = cell_neighbors(map, k.code, k.capacity, k.radius, out);
            std::vector<int32_t> got(out, out + n);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, k.expect);
            if (n < k.capacity) {
                EXPECT_EQ(out[n], -1);
            }
        }
    }
    // A box too large for the occupancy bits: every cell is looked up.
    {
        std::vector<dpoint_t> pts = {cell_point(0, 0, 0), cell_point(1, 0, 0), cell_point(65535, 65535, 65535),
                                     cell_point(0, 0, 2)};
        const CellMap map(pts.data(), static_cast<int32_t>(pts.size()));
        int32_t out[4];
        ASSERT_EQ(cell_neighbors(map, pts[0].code, 4, 16, out), 2);
        EXPECT_EQ(out[0], 1);
        EXPECT_EQ(out[1], 3);
    }
    // Filter: groups of cells far apart. A group of 9 points has 8 neighbours
    // each and goes; one of 10 is measured. In a measured group of nine
    // coincident points and one at distance D the far point's value is D and
    // the others' D/3; with a second group at D = 3 the mean is 1.5 when
    // D = 4.5, so 4.5 is exactly 3 x mean and goes, 4.4 stays.
    auto group = [](std::vector<dpoint_t> &pts, int n, uint32_t base, double far, int tag) {
        for (int k = 0; k < n; ++k) {
            dpoint_t p = cell_point(base + k % 3, base + (k / 3) % 3, base + k / 9, k == n - 1 ? far : 0, 0, 0);
            p.id = tag * 100 + k + 1;
            pts.push_back(p);
        }
    };
    struct Case {
        const char *name;
        int size;
        double far;
        int expect_kept;
    } cases[] = {
        {"nine points: eight neighbours each", 9, 3.0, 10},
        {"ten points: nine neighbours each", 10, 3.0, 20},
        {"exactly three times the mean", 10, 4.5, 19},
        {"just below three times the mean", 10, 4.4, 20},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<dpoint_t> pts;
        group(pts, 10, 0, 3.0, 1);
        group(pts, k.size, 40, k.far, 2);
        tile_t t{};
        t.dpt = pts.data();
        t.ndpt = static_cast<int32_t>(pts.size());
        tile_remove_outliers(t);
        EXPECT_EQ(t.ndpt, k.expect_kept);
        for (int i = 0; i < t.ndpt; ++i) EXPECT_GT(pts[i].id, 0);  // ids unchanged
    }
    // No point with nine neighbours: the filter keeps all, smoothing drops all.
    {
        std::vector<dpoint_t> pts;
        group(pts, 5, 0, 1.0, 1);
        tile_t t{};
        t.dpt = static_cast<dpoint_t *>(safe_malloc(pts.size() * sizeof(dpoint_t)));
        std::copy(pts.begin(), pts.end(), t.dpt);
        t.ndpt = t.dpt_cap = static_cast<int32_t>(pts.size());
        tile_remove_outliers(t);
        EXPECT_EQ(t.ndpt, 5);
        Context ctx;
        ctx->res = 0.1;
        tile_smooth(ctx.get(), &t);
        EXPECT_EQ(t.ndpt, 0);
        safe_free(t.dpt);
    }
}

// Octree levels on a full 1024-cell tile: root level 10, levels 9..0, sorted
// and renumbered, with the id translation.
TEST(DenseLod, OctreeLevels)
{
    Context ctx;
    ctx->unit = 1024;
    std::vector<dpoint_t> pts;
    for (uint32_t x = 0; x < 1024; ++x)
        for (uint32_t y = 0; y < 1024; y += 9) {
            dpoint_t p = cell_point(x, y, 512);
            p.id = static_cast<int32_t>(pts.size()) + 1;
            pts.push_back(p);
        }
    tile_t t{};
    t.dpt = pts.data();
    t.ndpt = static_cast<int32_t>(pts.size());
    std::vector<int32_t> old_ids, new_ids;
    tile_assign_lod(ctx.get(), t, &old_ids, &new_ids);
    ASSERT_EQ(old_ids.size(), pts.size());
    EXPECT_EQ(pts.front().level, 9);
    EXPECT_EQ(pts.back().level, 0);
    std::vector<int> per_level(10, 0);
    std::vector<uint8_t> seen(pts.size() + 1, 0);
    for (size_t i = 0; i < pts.size(); ++i) {
        EXPECT_EQ(pts[i].id, static_cast<int32_t>(i) + 1);
        EXPECT_EQ(new_ids[i], pts[i].id);
        if (i > 0) {
            EXPECT_LE(pts[i].level, pts[i - 1].level);
        }
        ASSERT_GE(pts[i].level, 0);
        ++per_level[pts[i].level];
        seen[old_ids[i]]++;
    }
    EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), 1), static_cast<long>(pts.size()));
    // A z = const layer: at most four nodes per parent on each level.
    for (int L = 9; L >= 1; --L) EXPECT_LE(per_level[L], 1 << (2 * (10 - L))) << "level " << L;
}

// A stage without tiles only reports; one whose data file cannot be opened
// sets the cancel flag and touches nothing.
TEST(DenseLod, StageFailures)
{
    Context bare;
    vexa_gen_dense_lod(bare.get());
    EXPECT_EQ(bare->prog.cancel, 0);
    lay_grid(bare.get(), 1, 1, 1);  // no project path: no dense.qvb
    bare->edition = 1;
    vexa_gen_dense_lod(bare.get());
    EXPECT_EQ(bare->prog.cancel, 1);
}

}  // namespace
}  // namespace varelto::test
