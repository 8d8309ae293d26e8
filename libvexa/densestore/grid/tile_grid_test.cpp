// The tile grid: laid over block-small's true tie points, the sizing rule's
// cases, the tables' round trip and the failures that must leave the grid and
// the tables as they were.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "densestore/densestore_fixture.h"
#include "tile_grid.h"

namespace varelto::test {
namespace {

using densestore::GridShape;

TEST(TileGrid, SizingRule)
{
    struct Case {
        const char *name;
        double lo[3], hi[3];
        double res;
        bool ok;
        int nx, ny, nz;
        int64_t count;
    };
    const double wide = 999.5 * 40.96 / 1.2;  // 1000 tiles along x at res 0.04
    const Case cases[] = {
        {"block 100x50x10", {0, 0, 0}, {100, 50, 10}, 0.04, true, 3, 2, 1, 6},
        {"flat block", {0, 0, 7.5}, {100, 50, 7.5}, 0.04, true, 3, 2, 1, 6},
        {"a million tiles", {0, 0, 0}, {wide, wide, 0}, 0.04, true, 1000, 1000, 1, 1000000},
        {"a million and one", {0, 0, 0}, {100.5 * 40.96 / 1.2, 9900.5 * 40.96 / 1.2, 0}, 0.04, false, 101, 9901, 1,
         1000001},
        {"empty box", {1, 1, 1}, {-1, 1, 1}, 0.04, false, 0, 0, 0, 0},
        {"not finite", {0, 0, 0}, {NAN, 1, 1}, 0.04, false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GridShape s;
        int64_t count = 0;
        EXPECT_EQ(densestore::plan_tile_grid(c.lo, c.hi, c.res, 1024, s, count), c.ok);
        EXPECT_EQ(count, c.count);
        if (c.count == 0) continue;
        EXPECT_EQ(s.nx, c.nx);
        EXPECT_EQ(s.ny, c.ny);
        EXPECT_EQ(s.nz, c.nz);
        EXPECT_DOUBLE_EQ(s.unit * s.res, 40.96);
    }
    // A flat block's single layer starts at its height; x keeps a tenth of
    // margin on each side.
    GridShape s;
    int64_t count = 0;
    const double lo[3] = {0, 0, 7.5}, hi[3] = {100, 50, 7.5};
    ASSERT_TRUE(densestore::plan_tile_grid(lo, hi, 0.04, 1024, s, count));
    EXPECT_EQ(s.minz, 7.5);
    EXPECT_DOUBLE_EQ(s.minx, -10);
}

// block-small as an oriented project with its true tie points.
class TruthGrid : public testing::Test {
protected:
    void SetUp() override
    {
        VARELTO_REQUIRE(small_block(), "shared data set 'block-small' is absent");
        ASSERT_TRUE(pr.ok);
        points = truth::fill_oriented_project(ctx(), *small_block(), 3);
        ASSERT_GT(points, 1000);
    }
    vexa_t *ctx() { return pr.ctx.get(); }
    // The mean over photos of each photo's mean d / fx over its used points.
    double mean_scale()
    {
        const truth::Block &b = *small_block();
        double sum = 0;
        int photos = 0;
        for (int i = 0; i < ctx()->npht; ++i) {
            const pht_t &p = ctx()->pht[i];
            double s = 0;
            for (int k = 0; k < p.nvis; ++k) {
                const wpt_t *w = vexa_get_wpt(ctx(), p.vis[k]);
                s += std::hypot(w->x - p.ori.xs, w->y - p.ori.ys, w->z - p.ori.zs) / b.engine.fx;
            }
            if (p.nvis > 0) {
                sum += s / p.nvis;
                ++photos;
            }
        }
        return sum / photos;
    }
    Project pr{1, 0};
    int points = 0;
};

TEST_F(TruthGrid, LevelsZeroAndTwo)
{
    ctx()->featcfg.level = 0;
    ASSERT_EQ(vexa_gen_tile(ctx()), 6);
    EXPECT_NEAR(ctx()->res, mean_scale(), 1e-12);
    EXPECT_NEAR(ctx()->res, 0.103, 0.005);
    EXPECT_EQ(ctx()->unit, 1024);
    EXPECT_EQ(ctx()->nx, 3);
    EXPECT_EQ(ctx()->ny, 2);
    EXPECT_EQ(ctx()->nz, 1);
    // Every used point lies inside the tile its grid coordinates name.
    const double edge = ctx()->unit * ctx()->res;
    for (int k = 0; k < ctx()->nwpt; ++k) {
        const wpt_t &w = ctx()->wpt[k];
        const int ix = static_cast<int>(std::floor((w.x - ctx()->minx) / edge));
        const int iy = static_cast<int>(std::floor((w.y - ctx()->miny) / edge));
        const int iz = static_cast<int>(std::floor((w.z - ctx()->minz) / edge));
        ASSERT_TRUE(ix >= 0 && ix < 3 && iy >= 0 && iy < 2 && iz == 0) << k;
        const tile_t &t = ctx()->tile[ix + 3 * iy];
        EXPECT_TRUE(w.x >= t.minx && w.x <= t.maxx && w.y >= t.miny && w.y <= t.maxy && w.z >= t.minz &&
                    w.z <= t.maxz);
    }
    ctx()->featcfg.level = 2;
    ASSERT_EQ(vexa_gen_tile(ctx()), 1);
    EXPECT_NEAR(ctx()->res, 4 * mean_scale(), 1e-12);
}

TEST_F(TruthGrid, TablesRoundTrip)
{
    ctx()->featcfg.level = 0;
    ASSERT_EQ(vexa_gen_tile(ctx()), 6);
    Context back;
    std::snprintf(back->path, sizeof back->path, "%s", pr.path.c_str());
    ASSERT_EQ(vexa_import_tile(back.get()), 1);
    ASSERT_EQ(back->ntile, 6);
    EXPECT_EQ(back->unit, 1024);
    EXPECT_EQ(back->res, std::round(ctx()->res * 1e6) / 1e6);
    EXPECT_NEAR(back->minx, ctx()->minx, 5e-7);
    EXPECT_NEAR(back->miny, ctx()->miny, 5e-7);
    EXPECT_NEAR(back->minz, ctx()->minz, 5e-7);
    EXPECT_EQ(back->nx, 3);
    EXPECT_EQ(back->ny, 2);
    EXPECT_EQ(back->nz, 1);
    for (int i = 0; i < 6; ++i) {
        const tile_t &a = ctx()->tile[i], &b = back->tile[i];
        EXPECT_EQ(b.id, i + 1);
        EXPECT_EQ(b.ix, a.ix);
        EXPECT_EQ(b.iy, a.iy);
        EXPECT_EQ(b.iz, a.iz);
        EXPECT_EQ(std::memcmp(&a.minx, &b.minx, 6 * sizeof(double)), 0) << i;
        EXPECT_EQ(b.dpt, nullptr);
        EXPECT_EQ(b.ndpt, 0);
    }
}

TEST_F(TruthGrid, FailuresKeepGridAndTables)
{
    ctx()->featcfg.level = 0;
    ASSERT_EQ(vexa_gen_tile(ctx()), 6);
    tile_t before[6];
    std::memcpy(before, ctx()->tile, sizeof before);
    const double res = ctx()->res, minx = ctx()->minx;

    // A cell size that is not finite: nothing changes.
    ctx()->featcfg.level = 5000;
    EXPECT_EQ(vexa_gen_tile(ctx()), 0);
    EXPECT_EQ(ctx()->res, res);
    EXPECT_EQ(ctx()->minx, minx);
    ASSERT_EQ(ctx()->ntile, 6);
    EXPECT_EQ(std::memcmp(before, ctx()->tile, sizeof before), 0);

    // An export whose third row fails leaves the stored grid as it was.
    ctx()->tile[2].id = ctx()->tile[0].id;
    ctx()->res = 99;
    EXPECT_EQ(vexa_export_tile(ctx()), 0);
    Context back;
    std::snprintf(back->path, sizeof back->path, "%s", pr.path.c_str());
    ASSERT_EQ(vexa_import_tile(back.get()), 1);
    EXPECT_EQ(back->ntile, 6);
    EXPECT_EQ(back->res, std::round(res * 1e6) / 1e6);
    EXPECT_EQ(back->tile[2].id, 3);

    // No photo with a usable point: 0, grid kept.
    for (int i = 0; i < ctx()->npht; ++i) ctx()->pht[i].scale = 0;
    ctx()->featcfg.level = 0;
    EXPECT_EQ(vexa_gen_tile(ctx()), 0);
    EXPECT_EQ(ctx()->ntile, 6);

    // A project database that cannot be opened.
    Context none;
    std::snprintf(none->path, sizeof none->path, "%s", pr.dir.file("missing/none.qva").c_str());
    EXPECT_EQ(vexa_import_tile(none.get()), 0);
    EXPECT_EQ(vexa_import_tile(nullptr), 0);
}

TEST(TileGridImport, ProjectWithoutGridAndReleaseOfTileArrays)
{
    Project pr(1, 0);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    lay_grid(ctx, 2, 1, 1);
    ctx->tile[0].dpt = static_cast<dpoint_t *>(safe_malloc(64));
    ctx->tile[1].vertex_view = static_cast<vexa_vertex_view_t *>(safe_malloc(64));
    ctx->tile[1].textri = static_cast<vexa_textri_t *>(safe_malloc(64));
    // No grid tables yet: an empty grid, every old array released (the
    // sanitizer would report a leak).
    ASSERT_EQ(vexa_import_tile(ctx), 1);
    EXPECT_EQ(ctx->ntile, 0);
    EXPECT_EQ(ctx->tile, nullptr);
    EXPECT_EQ(ctx->unit, 0);

    lay_grid(ctx, 2, 2, 1);
    ctx->tile[3].texvert = static_cast<vertex_t *>(safe_malloc(64));
    vexa_clear_tile(ctx);
    EXPECT_EQ(ctx->ntile, 0);
    EXPECT_EQ(ctx->tile, nullptr);
    lay_grid(ctx, 1, 1, 1);
    ctx->tile[0].tri = static_cast<tri_t *>(safe_malloc(64));  // released by vexa_final
}

// The project-loading job finds every stage it calls and loads the grid.
TEST_F(TruthGrid, ReloadJobLoadsTheGrid)
{
    ctx()->featcfg.level = 0;
    ASSERT_EQ(vexa_gen_tile(ctx()), 6);
    Context job;
    std::snprintf(job->path, sizeof job->path, "%s", pr.path.c_str());
    job->edition = 1;
    std::memcpy(job->data_key, ctx()->data_key, 128);
    job->type = 2;
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_thread(job.get(), VEXA_JOB_RELOAD, nullptr, nullptr), 1);
    for (int i = 0; i < 3000 && vexa_thread_finish(job.get()); ++i) sleepms(10);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(vexa_thread_finish(job.get()), 0);
    EXPECT_EQ(err.find("STAGE_UNAVAILABLE"), std::string::npos) << err;
    EXPECT_EQ(job->prog.cancel, 0);
    EXPECT_EQ(job->ntile, 6);
    EXPECT_EQ(job->nx, 3);
}

}  // namespace
}  // namespace varelto::test
