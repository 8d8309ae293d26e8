// The whole-cloud outlier removal: the kd-tree measure against a brute-force
// search, a regular tile kept whole, the 16-point limit and the view records
// of removed points.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "densestore/lod/outlier_removal.h"
#include "vexamath.h"

namespace varelto::test {
namespace {

dpoint_t at_cell(uint32_t x, uint32_t y, uint32_t z, int32_t id)
{
    dpoint_t p{};
    p.id = id;
    p.x = x;
    p.y = y;
    p.z = z;
    p.code = encode_morton3d(x, y, z);
    return p;
}

// The measure by brute force: integer mean of the 15 smallest squared cell
// distances to the other points.
std::vector<int32_t> brute_force(const std::vector<dpoint_t> &pts)
{
    std::vector<int32_t> out;
    for (const dpoint_t &p : pts) {
        std::vector<int64_t> d;
        for (const dpoint_t &q : pts) {
            if (&q == &p) continue;
            const double dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
            d.push_back(static_cast<int64_t>(dx * dx + dy * dy + dz * dz));
        }
        std::partial_sort(d.begin(), d.begin() + 15, d.end());
        int64_t sum = 0;
        for (int k = 0; k < 15; ++k) sum += d[k];
        out.push_back(static_cast<int32_t>(sum / 15));
    }
    return out;
}

TEST(OutlierRemoval, KdTreeMeasureMatchesBruteForce)
{
    // A rough terrain layer of cells with a few stray points, distinct cells.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> bump(0, 2), stray(0, 200);
    std::vector<dpoint_t> pts;
    for (uint32_t x = 0; x < 30; ++x)
        for (uint32_t y = 0; y < 20; ++y) pts.push_back(at_cell(x, y, 50 + bump(rng), static_cast<int32_t>(pts.size()) + 1));
    for (int k = 0; k < 10; ++k)
        pts.push_back(at_cell(stray(rng), stray(rng), 150 + k, static_cast<int32_t>(pts.size()) + 1));
    const std::vector<int32_t> got = cell_distance_values(pts.data(), static_cast<int32_t>(pts.size()));
    const std::vector<int32_t> want = brute_force(pts);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
    // Sixteen points: every other point is a neighbour; fifteen are not measured.
    std::vector<dpoint_t> sixteen(pts.begin(), pts.begin() + 16);
    EXPECT_EQ(cell_distance_values(sixteen.data(), 16), brute_force(sixteen));
    EXPECT_TRUE(cell_distance_values(sixteen.data(), 15).empty());
}

class OutlierStore : public testing::Test {
protected:
    OutlierStore() : pr(1, 0) { lay_grid(pr.ctx.get(), 3, 1, 1); }

    void store(int t, const std::vector<dpoint_t> &pts)
    {
        vexa_t *ctx = pr.ctx.get();
        ASSERT_EQ(vexa_begin_export_dpt(ctx), 1);
        ASSERT_EQ(vexa_reserve_dpt(ctx, t, static_cast<int32_t>(pts.size())), 1);
        std::copy(pts.begin(), pts.end(), ctx->tile[t].dpt);
        ctx->tile[t].ndpt = static_cast<int32_t>(pts.size());
        ASSERT_EQ(vexa_export_dpt(ctx, t), 1);
        std::vector<vexa_dpoint_view_t> views;
        for (const dpoint_t &p : pts) views.push_back({p.id, 1, 1.0f});
        ASSERT_EQ(vexa_clear_export_dpt_views(ctx, t), 1);
        ASSERT_EQ(vexa_append_export_dpt_views(ctx, t, views.data(), static_cast<int32_t>(views.size())), 1);
        vexa_free_dpt(ctx, t);
        vexa_end_export_dpt(ctx);
    }

    std::vector<int32_t> ids(int t)
    {
        vexa_t *ctx = pr.ctx.get();
        vexa_begin_import_dpt(ctx);
        std::vector<int32_t> out;
        if (vexa_import_dpt(ctx, t))
            for (int i = 0; i < ctx->tile[t].ndpt; ++i) out.push_back(ctx->tile[t].dpt[i].id);
        vexa_free_dpt(ctx, t);
        vexa_end_import_dpt(ctx);
        return out;
    }

    std::vector<int32_t> view_ids(int t)
    {
        vexa_t *ctx = pr.ctx.get();
        vexa_begin_import_dpt(ctx);
        vexa_dpoint_view_t *v = nullptr;
        int32_t n = 0;
        vexa_import_dpt_views(ctx, t, &v, &n);
        std::vector<int32_t> out;
        for (int i = 0; i < n; ++i) out.push_back(v[i].point_id);
        safe_free(v);
        vexa_end_import_dpt(ctx);
        return out;
    }

    Project pr;
};

// Tile 0: sixteen points on one sphere about their centroid, so that every
// point's measure is the same (deviation 0), are kept whole. Tile 1: 15 points with a far one are left as stored. Tile 2: the
// same 15 and one more: the far point goes with its view record.
TEST_F(OutlierStore, FiltersTilesOfSixteenOrMore)
{
    ASSERT_TRUE(pr.ok);
    std::vector<dpoint_t> grid, fifteen;
    const int sphere[16][3] = {{3, 0, 0},  {-3, 0, 0},  {0, 3, 0},  {0, -3, 0},  {0, 0, 3},   {0, 0, -3},
                               {2, 2, 1},  {-2, -2, -1}, {2, -2, 1}, {-2, 2, -1}, {2, 1, 2},   {-2, -1, -2},
                               {1, 2, 2},  {-1, -2, -2}, {2, 1, -2}, {-2, -1, 2}};
    for (const auto &c : sphere)
        grid.push_back(at_cell(10 + c[0], 10 + c[1], 10 + c[2], static_cast<int32_t>(grid.size()) + 1));
    for (int k = 0; k < 14; ++k) fifteen.push_back(at_cell(k % 4, k / 4, 0, k + 1));
    fifteen.push_back(at_cell(500, 500, 500, 15));
    std::vector<dpoint_t> sixteen = fifteen;
    sixteen.insert(sixteen.begin(), at_cell(3, 3, 0, 16));
    store(0, grid);
    store(1, fifteen);
    store(2, sixteen);

    EXPECT_EQ(vexa_remove_outlier_dpt(pr.ctx.get()), 0);
    EXPECT_EQ(ids(0).size(), grid.size());
    EXPECT_EQ(ids(1).size(), 15u);
    const std::vector<int32_t> left = ids(2);
    EXPECT_EQ(left.size(), 15u);
    EXPECT_EQ(std::count(left.begin(), left.end(), 15), 0);
    const std::vector<int32_t> views = view_ids(2);
    EXPECT_EQ(views.size(), 15u);
    EXPECT_EQ(std::count(views.begin(), views.end(), 15), 0);
}

}  // namespace
}  // namespace varelto::test
