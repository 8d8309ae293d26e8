#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "contour_square.h"
#include "core/store/sqlite_db.h"
#include "core/testing/project_fixture.h"
#include "dem.h"
#include "testing/contour_judge.h"
#include "testing/dsm_fixture.h"
#include "testing/progress_hook.h"

namespace varelto::dem {
namespace {

using test::Polyline;
using varelto::test::Project;

constexpr double kCell = 0.5;
constexpr int kRows = 64;

// A cone of slope 0.2 per cell whose top (height 20) stands on the seam of a
// 2 x 1-tile DSM: 4096 + 64 cells wide, kRows high; levels from 0 up.
dsm_t seam_dsm()
{
    dsm_t d = cone_dsm(2, 1, 64, kRows, kCell, 20.0, 0.2, 4096.0, 32.0);
    d.minh = 0;
    return d;
}

// The grid of both tiles in one raster, south row first.
std::vector<float> whole(const dsm_t &d)
{
    int nx = 0, ny = 0;
    return whole_grid(d, nx, ny);
}

std::vector<Polyline> square_lines(vexa_t *ctx, dsm_t &d, int h, double base, double interval)
{
    contour_tile_t tile{};
    EXPECT_EQ(contour::contour_tile_square(ctx, &d, h, base, interval, &tile), contour::TileOutcome::contoured);
    auto out = test::tile_lines(tile);
    vexa_free_contour_tile(&tile);
    return out;
}

TEST(ContourSquare, TilesMeetAtTheSeamAndMatchGdalContourOnTheWholeRaster)
{
    Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    dsm_t d = seam_dsm();
    std::vector<Polyline> ours = square_lines(ctx, d, 0, 0, 1);
    const std::vector<Polyline> east = square_lines(ctx, d, 1, 0, 1);

    // Every line end on the seam (the east tile's first cell centres) is the
    // end of a line of the east tile.
    const double seam = d.x0 + (4096 + 0.5) * kCell;
    int on_seam = 0;
    for (const Polyline &l : ours)
        for (size_t e : {size_t(0), l.x.size() - 1}) {
            if (std::fabs(l.x[e] - seam) > 1e-9) continue;
            ++on_seam;
            double best = INFINITY;
            for (const Polyline &m : east)
                if (m.level == l.level)
                    for (size_t f : {size_t(0), m.x.size() - 1})
                        best = std::min(best, std::hypot(m.x[f] - l.x[e], m.y[f] - l.y[e]));
            EXPECT_LT(best, 1e-9 * kCell) << l.level;
        }
    EXPECT_EQ(on_seam, 2 * 6);  // levels 14 .. 19 cross the seam inside the raster
    ours.insert(ours.end(), east.begin(), east.end());

    varelto::test::ScratchDir dir;
    const std::string tif = dir.file("seam.tif");
    ASSERT_TRUE(test::write_grid_tiff(tif, whole(d), 4096 + 64, kRows, d.x0, d.y0, kCell));
    std::vector<Polyline> judge;
    ASSERT_TRUE(test::gdal_contour_lines(tif, 1, 0, dir.path().string(), judge));
    ASSERT_FALSE(judge.empty());
    for (const auto &[a, b] : {std::pair{&ours, &judge}, std::pair{&judge, &ours}}) {
        const std::vector<double> dist = test::vertex_distances(*a, *b);
        EXPECT_LT(*std::max_element(dist.begin(), dist.end()) / kCell, 1e-6);
    }
    vexa_free_dsm(&d);
}

TEST(ContourSquare, TheJobsGeneratorStoresSmoothedTilesAndItsHeader)
{
    Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    dsm_t d = seam_dsm();
    // A third tile row: all without data, still written (empty).
    contour_block_t block{};
    d.minh = -3.2f;
    vexa_gen_contour_square(ctx, 2.5, &d, &block, 0.25, 0.5);
    EXPECT_EQ(ctx->prog.cancel, 0);
    EXPECT_EQ(block.nx, 2);
    EXPECT_EQ(block.ny, 1);
    EXPECT_EQ(block.base, -2.5);
    EXPECT_EQ(block.merge_threshold, 0.25);
    EXPECT_EQ(block.simp_threshold, 0.5);
    ASSERT_NE(block.tiles, nullptr);
    EXPECT_EQ(block.tiles[1].col, 1);
    EXPECT_EQ(block.tiles[1].nlevel, 0);  // the lines live in the file
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_CONTOUR], nullptr);

    ASSERT_EQ(vexa_begin_import_contour(ctx), 1);
    for (int h = 0; h < 2; ++h) {
        contour_tile_t stored{};
        stored.col = h;
        ASSERT_EQ(vexa_import_contour_tile(ctx, &stored), 1);
        const std::vector<Polyline> smooth = test::tile_lines(stored);
        const std::vector<Polyline> raw = square_lines(ctx, d, h, -2.5, 2.5);
        ASSERT_EQ(smooth.size(), raw.size());
        ASSERT_FALSE(raw.empty());
        for (size_t i = 0; i < raw.size(); ++i) {
            EXPECT_EQ(smooth[i].level, raw[i].level);
            EXPECT_EQ(smooth[i].x, raw[i].x);  // smoothing moves y only
            ASSERT_EQ(smooth[i].y.size(), raw[i].y.size());
        }
        for (int i = 1; i < stored.nlevel; ++i) EXPECT_LT(stored.levels[i - 1].height, stored.levels[i].height);
        vexa_free_contour_tile(&stored);
    }
    vexa_end_import_contour(ctx);
    contour_block_t back{};
    EXPECT_EQ(vexa_import_contour(ctx, &back), 2);
    EXPECT_EQ(back.base, -2.5);
    vexa_free_contour(&back);
    vexa_free_contour(&block);

    // Interval 1 from the same minimum: base -3.
    vexa_gen_contour_square(ctx, 1.0, &d, &block, 0, 0);
    EXPECT_EQ(block.base, -3.0);
    vexa_free_contour(&block);
    vexa_free_dsm(&d);
}

TEST(ContourSquare, EmptyTilesCancelAndUnwritableFiles)
{
    Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();

    // A tile without data is rewritten empty.
    dsm_t empty = make_dsm(1, 1, 16, 16, 1.0, [](int, int, int) { return DEM_NO_DATA; });
    contour_block_t block{};
    ASSERT_EQ(vexa_begin_export_contour(ctx), 1);
    contour_tile_t old{};
    contour_insert_item(contour_insert_level(&old, 4.0), 0);
    ASSERT_EQ(vexa_export_contour_tile(ctx, &old), 1);
    vexa_end_export_contour(ctx);
    vexa_free_contour_tile(&old);
    vexa_gen_contour_square(ctx, 1.0, &empty, &block, 0, 0);
    EXPECT_EQ(ctx->prog.cancel, 0);
    {
        auto db = pr.data_file(pr.dat_path(VEXA_DAT_CONTOUR));
        EXPECT_EQ(varelto::test::query_int(db.get(), "select count(*) from contour_level_0_0"), 0);
    }
    vexa_free_contour(&block);
    vexa_free_dsm(&empty);

    // Cancelled while the first tile is fed: no later tile is written, the
    // files are closed and the progress ended.
    dsm_t d = seam_dsm();
    test::ProgressHook hook;
    hook.on_step = [](vexa_t *c) {
        if (test::ProgressHook::in_phase(c, "Generating contour")) c->prog.cancel = 1;  // as the user's cancel does
    };
    vexa_gen_contour_square(ctx, 1.0, &d, &block, 0, 0);
    EXPECT_EQ(ctx->prog.cancel, 1);
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_CONTOUR], nullptr);
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_DSM], nullptr);
    {
        auto db = pr.data_file(pr.dat_path(VEXA_DAT_CONTOUR));
        EXPECT_EQ(varelto::test::query_int(db.get(), "select count(*) from sqlite_master where name='contour_level_1_0'"), 0);
        EXPECT_EQ(varelto::test::query_int(db.get(), "select count(*) from sqlite_master where name='contour_level_0_0'"), 1);
    }
    vexa_free_contour(&block);

    // The folder layout keeps no contour file: the stage fails.
    Project folders(2);
    ASSERT_TRUE(folders.ok);
    testing::internal::CaptureStderr();
    vexa_gen_contour_square(folders.ctx.get(), 1.0, &d, &block, 0, 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be written"), std::string::npos);
    EXPECT_EQ(folders.ctx->prog.cancel, 1);
    vexa_free_contour(&block);
    vexa_free_dsm(&d);
}

}  // namespace
}  // namespace varelto::dem
