#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "testing/progress_hook.h"
#include "testing/truth_terrain.h"

namespace varelto::dem {
namespace {

using varelto::test::Project;

// Stores a DSM of one tile of w x h cells with heights from `height`
// (centre coordinates) and returns its record.
dsm_t store_dsm(vexa_t *ctx, int w, int h, double cell, double x0, double y0,
                const std::function<float(int, int)> &height)
{
    dsm_t rec{};
    rec.type = 9;
    rec.x0 = x0;
    rec.y0 = y0;
    rec.cell = cell;
    rec.proj3 = 1;
    rec.proj5 = 1;
    rec.nx = rec.ny = 1;
    rec.minh = FLT_MAX;
    rec.maxh = -FLT_MAX;
    rec.tiles = static_cast<dsm_tile_t *>(safe_calloc(1, sizeof(dsm_tile_t)));
    dsm_tile_t &t = rec.tiles[0];
    t.x0 = x0;
    t.y0 = y0;
    t.cell = cell;
    t.nx = w;
    t.ny = h;
    t.minh = FLT_MAX;
    t.maxh = -FLT_MAX;
    EXPECT_EQ(vexa_export_dsm_info(ctx, &rec), 1);
    std::vector<float> data(static_cast<size_t>(w) * h);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) data[static_cast<size_t>(i) + static_cast<size_t>(j) * w] = height(i, j);
    t.data = data.data();
    int size = 0;
    void *buf = nullptr;
    vexa_begin_export_dsm(ctx);
    EXPECT_EQ(vexa_export_dsm(ctx, &rec, 0, &size, &buf), 1);
    vexa_end_import_dsm(ctx);
    safe_free(buf);
    t.data = nullptr;
    return rec;
}

std::vector<float> read_tile(vexa_t *ctx, dsm_t &rec, int w, int h)
{
    std::vector<float> out(static_cast<size_t>(w) * h, -1e9f);
    if (rec.type == 10)
        vexa_begin_import_dem(ctx);
    else
        vexa_begin_import_dsm(ctx);
    dsm_import_index_data(ctx, &rec, 0, out.data());
    vexa_end_import_dem(ctx);
    vexa_end_import_dsm(ctx);
    return out;
}

struct FilterRun {
    Project pr{1, 0};
    dsm_t dsm{}, dem{};
    ~FilterRun()
    {
        vexa_free_dsm(&dsm);
        vexa_free_dsm(&dem);
    }
    int filter()
    {
        prd_job_t job{};
        job.ctx = pr.ctx.get();
        job.dsm = &dsm;
        job.dem = &dem;
        return vexa_filter_dem(pr.ctx.get(), &job);
    }
};

TEST(DemFilter, Parameters)
{
    ASSERT_EQ(vexa_set_filter_param(1.0, 0.7, 2.9, 65), 1);
    double cell, slope, dist;
    int window;
    EXPECT_EQ(vexa_get_filter_param(&cell, &slope, &dist, &window), 65);
    EXPECT_EQ(dist, 2.0);
    struct Refused {
        double cell, slope, dist;
        int window;
    } refused[] = {{1.0, 0.7, 2.0, 4}, {0.0, 0.7, 2.0, 65}, {1.0, -1, 2.0, 65}, {1.0, 0.7, 0.0, 65}, {NAN, 0.7, 2, 65}};
    for (const Refused &r : refused) EXPECT_EQ(vexa_set_filter_param(r.cell, r.slope, r.dist, r.window), 0);
    vexa_get_filter_param(&cell, &slope, &dist, &window);
    EXPECT_EQ(cell, 1.0);
    EXPECT_EQ(slope, 0.7);
    EXPECT_EQ(window, 65);
}

TEST(DemFilter, CurveFittingRecoversAQuadraticAndRefusesASingularSet)
{
    std::vector<double> x, y, z;
    const double c[6] = {3, -0.5, 0.25, 0.01, -0.02, 0.03};
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) {
            x.push_back(i * 3.0);
            y.push_back(j * 2.0);
            const double dx = i * 3.0 - 5, dy = j * 2.0 - 2;
            z.push_back(c[0] + c[1] * dx + c[2] * dy + c[3] * dx * dy + c[4] * dx * dx + c[5] * dy * dy);
        }
    double coef[6];
    ASSERT_EQ(CurveFitting(x.data(), y.data(), z.data(), 20, 5, 2, coef), 1);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(coef[k], c[k], 1e-9) << k;
    // All points on one line: the quadratic is not determined.
    std::vector<double> line(20, 1.0);
    EXPECT_EQ(CurveFitting(x.data(), line.data(), z.data(), 20, 0, 0, coef), 0);
}

TEST(DemFilter, FlatDsmGivesTheSameHeights)
{
    ASSERT_EQ(vexa_set_filter_param(1.0, 0.7, 2, 65), 1);
    FilterRun run;
    vexa_t *ctx = run.pr.ctx.get();
    run.dsm = store_dsm(ctx, 300, 200, 0.25, 100, 200, [](int i, int j) { return 12.5f + 1e-3f * ((i * 7 + j) % 3); });
    EXPECT_EQ(run.filter(), 1);
    EXPECT_EQ(read_tile(ctx, run.dem, 300, 200), read_tile(ctx, run.dsm, 300, 200));
}

TEST(DemFilter, BuildingOnQuadraticGroundIsReplacedByTheGround)
{
    ASSERT_EQ(vexa_set_filter_param(1.0, 0.7, 2, 65), 1);
    FilterRun run;
    vexa_t *ctx = run.pr.ctx.get();
    const double cell = 0.25;
    const auto ground = [&](int i, int j) {
        const double x = (i + 0.5) * cell - 50, y = (j + 0.5) * cell - 50;
        return 100 + 0.002 * x * x + 0.001 * y * y + 0.01 * x;
    };
    const auto in_building = [&](int i, int j) {
        return std::fabs((i + 0.5) * cell - 50) < 10 && std::fabs((j + 0.5) * cell - 50) < 10;
    };
    run.dsm = store_dsm(ctx, 400, 400, cell, 0, 0, [&](int i, int j) {
        return static_cast<float>(ground(i, j) + (in_building(i, j) ? 10 : 0));
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(run.filter(), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("nb="), std::string::npos);
    EXPECT_NE(out.find("ne="), std::string::npos);
    const std::vector<float> dem = read_tile(ctx, run.dem, 400, 400);
    double worst = 0;
    for (int j = 0; j < 400; ++j)
        for (int i = 0; i < 400; ++i)
            if (in_building(i, j)) worst = std::max(worst, std::fabs(dem[i + 400 * j] - ground(i, j)));
    EXPECT_LT(worst, 0.3);
}

// A 2 x 2 m tower on flat ground is a region of 2 x 2 filter cells with 8
// boundary entries: too few for a fit, it keeps the opened heights (the
// ground's).
TEST(DemFilter, SmallRegionKeepsTheOpenedHeights)
{
    ASSERT_EQ(vexa_set_filter_param(1.0, 0.7, 2, 65), 1);
    FilterRun run;
    vexa_t *ctx = run.pr.ctx.get();
    const auto tower = [](int i, int j) { return i >= 40 && i < 48 && j >= 40 && j < 48; };
    run.dsm = store_dsm(ctx, 100, 100, 0.25, 0, 0, [&](int i, int j) { return tower(i, j) ? 13.0f : 3.0f; });
    testing::internal::CaptureStdout();
    ASSERT_EQ(run.filter(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "nb=4\nne=8\n");
    const std::vector<float> dem = read_tile(ctx, run.dem, 100, 100);
    for (int j = 40; j < 48; ++j)
        for (int i = 40; i < 48; ++i) EXPECT_EQ(dem[i + 100 * j], 3.0f) << i << ", " << j;
}

// A bare dome whose crest the largest windows cut deeper than the height
// cap: the crest is flagged as an object and must come back as the dome, not
// as a surface sunk to the opening.
TEST(DemFilter, BareCrestKeepsItsHeight)
{
    ASSERT_EQ(vexa_set_filter_param(1.0, 0.7, 2, 65), 1);
    FilterRun run;
    vexa_t *ctx = run.pr.ctx.get();
    const double cell = 0.25;
    const auto dome = [&](int i, int j) {
        const double x = (i + 0.5) * cell - 50, y = (j + 0.5) * cell - 50;
        return 100 - 0.01 * (x * x + y * y);
    };
    run.dsm = store_dsm(ctx, 400, 400, cell, 0, 0, [&](int i, int j) { return static_cast<float>(dome(i, j)); });
    testing::internal::CaptureStdout();
    ASSERT_EQ(run.filter(), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(out.find("nb="), std::string::npos) << "the crest was not flagged: the case shows nothing";
    const std::vector<float> dem = read_tile(ctx, run.dem, 400, 400);
    double worst = 0;
    for (int j = 0; j < 400; ++j)
        for (int i = 0; i < 400; ++i)
            if (std::hypot(i - 200, j - 200) * cell < 15) worst = std::max(worst, std::fabs(dem[i + 400 * j] - dome(i, j)));
    // Within the replaced surface's steps of one filter cell on the slope.
    EXPECT_LT(worst, 0.5);
}

TEST(DemFilter, RefusesWithoutDsmTilesAndReportsAFailedWrite)
{
    {
        FilterRun run;
        EXPECT_EQ(run.filter(), 0);
    }
    ASSERT_EQ(vexa_set_filter_param(4.0, 0.7, 2, 5), 1);  // a small filter grid
    // A DEM tile that cannot be written: the stage fails, sets the cancel
    // flag and names the tile. A read-only file in the single-file layout
    // (which a superuser writes all the same: skipped then), and in the
    // folder layout a folder where the tile's file belongs.
    for (const int edition : {1, 2}) {
        SCOPED_TRACE(edition);
        FilterRun run;
        run.pr.ctx->edition = edition;
        vexa_t *ctx = run.pr.ctx.get();
        run.dsm = store_dsm(ctx, 50, 50, 0.5, 0, 0, [](int, int) { return 1.0f; });
        ASSERT_EQ(run.filter(), 1);
        const std::string path = run.pr.dat_path(VEXA_DAT_DEM);
        if (edition == 1) {
            ASSERT_EQ(chmod(path.c_str(), 0444), 0);
            if (access(path.c_str(), W_OK) == 0) continue;
        }
        // In the folder layout the first tile's file becomes a folder as the
        // tile loop starts (after the layout and its header rows were
        // written): a file that nobody, not even a superuser, can write.
        test::ProgressHook watch;
        if (edition == 2)
            watch.on_begin = [tile = path.substr(0, path.rfind('.')) + "/1.qvb"](vexa_t *c) {
                if (!test::ProgressHook::in_phase(c, "Updating dem")) return;
                EXPECT_EQ(unlink(tile.c_str()), 0) << tile;
                EXPECT_EQ(mkdir(tile.c_str(), 0755), 0) << tile;
            };
        EXPECT_EQ(run.filter(), 0);
        EXPECT_EQ(vexa_prog_cancelled(ctx), 1);
        EXPECT_NE(watch.shown.find("1 tile(s) could not be stored, first tile 1"), std::string::npos) << watch.shown;
    }
}

TEST(DemFilter, StateRoundTripsThroughTheDemDatabase)
{
    Project pr(1, 0);
    vexa_t *ctx = pr.ctx.get();
    dem_filter_t f{};
    double thresholds[3] = {0.15, 1.55, 2};
    float opened[6] = {1, 2, 3, 4, 5, -32768};
    f.levels = 3;
    f.rows = 2;
    f.cols = 3;
    f.thresholds = thresholds;
    f.opened = opened;
    ASSERT_EQ(vexa_export_dem_filter(ctx, &f), 1);
    ASSERT_EQ(vexa_export_dem_filter(ctx, &f), 1);  // replaces the row
    dem_filter_t back{};
    ASSERT_EQ(vexa_import_dem_filter(ctx, &back), 1);
    EXPECT_EQ(back.levels, 3);
    EXPECT_EQ(back.rows, 2);
    EXPECT_EQ(back.cols, 3);
    ASSERT_NE(back.opened, nullptr);
    EXPECT_EQ(std::vector<float>(back.opened, back.opened + 6), std::vector<float>(opened, opened + 6));
    EXPECT_EQ(std::vector<double>(back.thresholds, back.thresholds + 3), std::vector<double>(thresholds, thresholds + 3));
    gdal_filter_free(&back);
}

// block-small's true DSM as the input: the DEM against the true terrain.
TEST(DemFilter, TrueDsmAgainstTheTrueTerrain)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    test::TruthTerrain truth;
    ASSERT_TRUE(truth.load(varelto::test::shared_data_dir() / "block-small"));
    FilterRun run;
    vexa_t *ctx = run.pr.ctx.get();
    const int w = truth.w, h = truth.h;
    // Our row 0 is the truth's last row (smallest N).
    const auto truth_at = [&](const std::vector<float> &v, int i, int j) {
        return v[static_cast<size_t>(i) + static_cast<size_t>(h - 1 - j) * w];
    };
    const double y0 = truth.dsm.geotransform[3] + h * truth.dsm.geotransform[5];
    run.dsm = store_dsm(ctx, w, h, truth.cell, truth.dsm.geotransform[0], y0,
                        [&](int i, int j) { return truth_at(truth.dsm.values, i, j); });

    struct Case {
        double cell, slope, dist;
        int window;
        double removed, median, rmse, unchanged;
    };
    // Measured: 0.997, 0.147 m, 0.109 m, 0.984 and 1.000, 0.201 m, 0.258 m,
    // 0.939. The defaults' 2 m cap flags hill crests: fewer ground cells
    // stay untouched.
    const Case cases[] = {{0.5, 0.7, 3, 129, 0.99, 0.45, 0.45, 0.975}, {1.0, 0.7, 2, 65, 0.97, 0.3, 0.35, 0.93}};
    for (const Case &c : cases) {
        ASSERT_EQ(vexa_set_filter_param(c.cell, c.slope, c.dist, c.window), 1);
        testing::internal::CaptureStdout();
        ASSERT_EQ(run.filter(), 1);
        testing::internal::GetCapturedStdout();
        const std::vector<float> dem = read_tile(ctx, run.dem, w, h);
        int64_t objects = 0, nearer = 0, ground = 0, unchanged = 0;
        std::vector<double> object_err, ground_err;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                const double s = truth_at(truth.dsm.values, i, j), t = truth_at(truth.dem.values, i, j);
                const double d = dem[static_cast<size_t>(i) + static_cast<size_t>(j) * w];
                if (s - t > 0.5) {
                    ++objects;
                    nearer += std::fabs(d - t) < std::fabs(s - t);
                    object_err.push_back(d - t);
                } else {
                    ++ground;
                    unchanged += std::fabs(d - s) <= 0.1;
                    ground_err.push_back(d - t);
                }
            }
        const double removed = static_cast<double>(nearer) / static_cast<double>(objects);
        const double kept = static_cast<double>(unchanged) / static_cast<double>(ground);
        std::printf("filter (%.1f, %.1f, %.0f, %d): removed %.4f, object median %.3f m, ground RMSE %.3f m, "
                    "ground unchanged %.4f\n",
                    c.cell, c.slope, c.dist, c.window, removed, test::median_abs(object_err),
                    test::rmse(ground_err), kept);
        EXPECT_GE(removed, c.removed);
        EXPECT_LE(test::median_abs(object_err), c.median);
        EXPECT_LE(test::rmse(ground_err), c.rmse);
        EXPECT_GE(kept, c.unchanged);
    }
}

}  // namespace
}  // namespace varelto::dem
