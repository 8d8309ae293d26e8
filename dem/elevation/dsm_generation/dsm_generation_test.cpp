#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/testing/project_fixture.h"
#include "densestore/testing/densestore_fixture.h"
#include "dem.h"
#include "testing/progress_hook.h"
#include "testing/truth_dense_points.h"
#include "testing/truth_terrain.h"
#include "vexa/cameras.h"

namespace varelto::dem {
namespace {

using varelto::test::Project;

// One camera, three photos 100 m above, and tie points each seen once.
void add_photo(vexa_t *ctx)
{
    cam_t cam{};
    cam.calib.fx = cam.calib.fy = 1000;
    cam.nominal = cam.calib;
    const int cam_id = vexa_insert_cam_direct(ctx, &cam);
    pht_t ph{};
    ph.icam = cam_id;
    ph.scale = 1;
    ph.ori.zs = 100;
    ph.width = 1000;
    ph.height = 1000;
    for (int k = 0; k < 3; ++k) {
        ph.ori.xs = 10.0 * k;
        vexa_insert_pht(ctx, &ph);
    }
}

void add_dsm_tie_point(vexa_t *ctx, double x, double y, double z)
{
    wpt_t w{};
    w.x = x;
    w.y = y;
    w.z = z;
    w.coord = 1;
    const int id = vexa_insert_wpt(ctx, &w);
    xpt_t o{};
    o.iphoto = ctx->pht[0].id;
    o.iw = id;
    vexa_add_xpt2wpt(vexa_get_wpt(ctx, id), &o);
}

prd_job_t dsm_job(vexa_t *ctx, dsm_t *dsm, double cell, int source)
{
    prd_job_t job{};
    job.ctx = ctx;
    job.dsm = dsm;
    job.dsm_cell = cell;
    job.dsm_source = source;
    job.grid_method = 1;
    job.proj3 = 1;
    job.proj5 = 1;
    return job;
}

double plane(double x, double y)
{
    return 5 + 0.1 * x - 0.2 * y;
}

// Tie points on a plane: the TIN gives the plane's heights at the cell
// corners wherever a triangle covers them; in both storage layouts.
class DsmGenerationLayouts : public testing::TestWithParam<int> {};

TEST_P(DsmGenerationLayouts, TieTinOnAPlaneIsExactAtCellCorners)
{
    Project pr(GetParam(), 0);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    add_photo(ctx);
    for (int k = 0; k < 200; ++k) {
        const double x = std::fmod(k * 37.7, 300.0), y = std::fmod(k * 53.3, 250.0);
        add_dsm_tie_point(ctx, x, y, plane(x, y));
    }
    dsm_t dsm{};
    prd_job_t job = dsm_job(ctx, &dsm, 0.5, 0);
    job.search_radius = 1000;
    ASSERT_EQ(vexa_gen_dsm(ctx, &job), 1);
    EXPECT_EQ(vexa_prog_cancelled(ctx), 0);

    dsm_t back{};
    ASSERT_EQ(vexa_import_dsm(ctx, &back), 1);
    vexa_begin_import_dsm(ctx);
    ASSERT_EQ(dsm_import_index(ctx, &back, 0), 1);
    vexa_end_import_dsm(ctx);
    const dsm_tile_t &t = back.tiles[0];
    int64_t valued = 0;
    double worst = 0;
    for (int j = 0; j < t.ny; ++j)
        for (int i = 0; i < t.nx; ++i) {
            const float h = t.data[i + static_cast<size_t>(j) * t.nx];
            if (h <= DEM_NO_DATA) continue;
            ++valued;
            worst = std::max(worst, std::fabs(h - plane(t.x0 + i * t.cell, t.y0 + j * t.cell)));
        }
    EXPECT_GT(valued, 200000);
    EXPECT_LT(worst, 1e-4);
    vexa_free_dsm(&back);
    vexa_free_dsm(&dsm);
}

INSTANTIATE_TEST_SUITE_P(Storage, DsmGenerationLayouts, testing::Values(1, 2));

// A matched feature in the photos named by `rays` (indices into the
// context's photos).
void add_feature_point(vexa_t *ctx, double x, double y, double z, int rays)
{
    wpt_t w{};
    w.x = x;
    w.y = y;
    w.z = z;
    w.type = 5;
    w.coord = 1;
    const int id = vexa_insert_wpt(ctx, &w);
    for (int r = 0; r < rays; ++r) {
        xpt_t o{};
        o.iphoto = ctx->pht[r].id;
        o.iw = id;
        vexa_add_xpt2wpt(vexa_get_wpt(ctx, id), &o);
    }
}

// Features seen thrice on a plane, and features seen twice: the TIN leaves
// out a two-ray point that stands off the plane of the others by more than
// 20 ground sample distances (a false match along the base), keeps one that
// agrees within them, and one beyond the reach of the others' TIN, where
// nothing can check it. Points of other kinds are never left out.
TEST(DsmGeneration, TieTinLeavesOutTwoRayPointsOffTheOthersSurface)
{
    Project pr(1, 0);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    add_photo(ctx);
    for (int k = 0; k < 100; ++k) {
        const double x = std::fmod(k * 37.7, 100.0), y = std::fmod(k * 53.3, 100.0);
        add_feature_point(ctx, x, y, plane(x, y), 3);
    }
    const double gsd = vexa_get_ground_resolution(ctx);
    ASSERT_GT(gsd, 0);
    struct Case {
        double x, y, off;
        bool kept;
    } cases[] = {
        {50.5, 50.5, 25 * gsd, false},   // inside, far above
        {30.5, 60.5, -25 * gsd, false},  // inside, far below
        {60.5, 30.5, 15 * gsd, true},    // inside, within the tolerance
        {160, 50, 25 * gsd, true},       // beyond the others' TIN
    };
    for (const Case &c : cases) add_feature_point(ctx, c.x, c.y, plane(c.x, c.y) + c.off, 2);
    // A target (never left out) beyond the features, off their plane.
    wpt_t target{};
    target.x = -20, target.y = 50, target.z = plane(-20, 50) + 25 * gsd, target.coord = 1, target.type = 1;
    vexa_insert_wpt(ctx, &target);

    double m[12];
    const double proj[9] = {0, 0, 1, 0, 1, 0, 0, 0, 0};
    proj_param_to_matrix(proj, m);
    tin2d_t tin{};
    ASSERT_GT(vexa_gen_tin2d(ctx, m, &tin, 1000), 0);
    auto holds = [&](double x, double y) {
        for (int p = 0; p < tin.npoint; ++p)
            if (std::fabs(tin.points[2 * p] - x) < 1e-9 && std::fabs(tin.points[2 * p + 1] - y) < 1e-9) return true;
        return false;
    };
    EXPECT_EQ(tin.npoint, 100 + 2 + 1);
    for (const Case &c : cases) EXPECT_EQ(holds(c.x, c.y), c.kept) << c.x << " " << c.y;
    EXPECT_TRUE(holds(target.x, target.y));
    tin2d_destroy(&tin);
}

// The header keeps origin and cell with six decimals; the grid is laid out at
// exactly those values, so a reader (and every export's georeference) places
// each cell where it was computed. A cell of more decimals showed the fault:
// gridded at 0.4159823482 and described as 0.415982, the cells drifted 0.8 mm
// across a 2000-cell block.
TEST(DsmGeneration, GridLaidOutAtTheStoredHeaderValues)
{
    Project pr(1, 0);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    add_photo(ctx);
    for (int k = 0; k < 200; ++k) {
        const double x = 0.1234567 + std::fmod(k * 37.7, 300.0), y = 0.7654321 + std::fmod(k * 53.3, 250.0);
        add_dsm_tie_point(ctx, x, y, plane(x, y));
    }
    dsm_t dsm{};
    prd_job_t job = dsm_job(ctx, &dsm, 0.4159823482, 0);
    job.search_radius = 1000;
    ASSERT_EQ(vexa_gen_dsm(ctx, &job), 1);
    dsm_t back{};
    ASSERT_EQ(vexa_import_dsm(ctx, &back), 1);
    ASSERT_EQ(back.nx * back.ny, 1);
    EXPECT_EQ(dsm.cell, back.cell);
    EXPECT_EQ(dsm.x0, back.x0);
    EXPECT_EQ(dsm.y0, back.y0);
    EXPECT_EQ(back.tiles[0].cell, back.cell);
    EXPECT_EQ(back.tiles[0].x0, back.x0);
    EXPECT_EQ(back.tiles[0].y0, back.y0);
    EXPECT_NEAR(back.cell, 0.415982, 1e-12);
    vexa_free_dsm(&back);
    vexa_free_dsm(&dsm);
}

// A DSM tile that cannot be stored (in the folder layout, the tile's file
// becomes a folder as the tile loop starts, after the layout was written:
// no user, not even a superuser, writes it): 0, the cancel flag set, the
// first tile named while the phase shows.
TEST(DsmGeneration, UnstoredTileFailsTheStage)
{
    Project pr(2, 0);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    add_photo(ctx);
    for (int k = 0; k < 20; ++k) add_dsm_tie_point(ctx, k * 3.0, (k * 7) % 20, 1.0);
    dsm_t dsm{};
    prd_job_t job = dsm_job(ctx, &dsm, 0.5, 0);
    job.search_radius = 100;
    const std::string path = pr.dat_path(VEXA_DAT_DSM);
    test::ProgressHook hook;
    hook.on_begin = [tile = path.substr(0, path.rfind('.')) + "/1.qvb"](vexa_t *c) {
        if (!test::ProgressHook::in_phase(c, "Generating DSM")) return;
        EXPECT_EQ(unlink(tile.c_str()), 0) << tile;
        EXPECT_EQ(mkdir(tile.c_str(), 0755), 0) << tile;
    };
    EXPECT_EQ(vexa_gen_dsm(ctx, &job), 0);
    EXPECT_EQ(vexa_prog_cancelled(ctx), 1);
    EXPECT_NE(hook.shown.find("1 tile(s) could not be stored, first tile 1"), std::string::npos) << hook.shown;
    vexa_free_dsm(&dsm);
}

TEST(DsmGeneration, TinKeepsAnEdgeEqualToTheLimitAndDropsALongerOne)
{
    Project pr(1, 0);
    vexa_t *ctx = pr.ctx.get();
    add_photo(ctx);
    add_dsm_tie_point(ctx, 0, 0, 1);
    add_dsm_tie_point(ctx, 3, 0, 1);
    add_dsm_tie_point(ctx, 0, 4, 1);  // longest edge 5
    double m[12];
    const double proj[9] = {0, 0, 1, 0, 1, 0, 0, 0, 0};
    proj_param_to_matrix(proj, m);
    tin2d_t tin{};
    EXPECT_EQ(vexa_gen_tin2d(ctx, m, &tin, 5.0), 1);
    EXPECT_EQ(tin.npoint, 3);
    EXPECT_EQ(vexa_gen_tin2d(ctx, m, &tin, std::nextafter(5.0, 0.0)), 0);
    EXPECT_EQ(tin2d_destroy(&tin), 0);
    EXPECT_EQ(tin.points, nullptr);

    // A dropped triangle leaves the DSM without data.
    dsm_t dsm{};
    prd_job_t job = dsm_job(ctx, &dsm, 0.1, 0);
    job.search_radius = 4.9;
    ASSERT_EQ(vexa_gen_dsm(ctx, &job), 1);
    dsm_t back{};
    ASSERT_EQ(vexa_import_dsm(ctx, &back), 1);
    EXPECT_GT(back.tiles[0].minh, back.tiles[0].maxh);
    vexa_free_dsm(&back);
    vexa_free_dsm(&dsm);
}

TEST(DsmGeneration, RefusesWithoutLayoutOrWithAnUnknownMethod)
{
    Project pr(1, 0);
    vexa_t *ctx = pr.ctx.get();
    dsm_t dsm{};
    prd_job_t job = dsm_job(ctx, &dsm, 0.5, 1);
    // A dense-point store to open: a run that stops before the gridding
    // leaves it closed, as it found it.
    ASSERT_EQ(vexa_begin_export_dpt(ctx), 1);
    vexa_end_export_dpt(ctx);
    EXPECT_EQ(vexa_gen_dsm(ctx, &job), 0);  // no tie points
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_DENSE], nullptr);
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_DEPTH], nullptr);
    add_photo(ctx);
    add_dsm_tie_point(ctx, 0, 0, 1);
    add_dsm_tie_point(ctx, 10, 0, 1);
    add_dsm_tie_point(ctx, 0, 10, 1);
    job.grid_method = 5;
    EXPECT_EQ(vexa_gen_dsm(ctx, &job), 0);
    job.grid_method = 0;
    EXPECT_EQ(vexa_gen_dsm(ctx, &job), 0);
    vexa_free_dsm(&dsm);
}

// The default cell is 2^level x the ground resolution, and the radius 256
// cells.
TEST(DsmGeneration, DefaultCellAndRadius)
{
    Project pr(1, 0);
    vexa_t *ctx = pr.ctx.get();
    add_photo(ctx);
    for (int k = 0; k < 3; ++k) {
        add_dsm_tie_point(ctx, k * 10.0, k % 2 * 10.0, 0);
        // Three observations: the ground resolution counts the point.
        wpt_t *w = &ctx->wpt[ctx->nwpt - 1];
        for (int p = 1; p < 3; ++p) {
            xpt_t o{};
            o.iphoto = ctx->pht[p].id;
            vexa_add_xpt2wpt(w, &o);
        }
    }
    ctx->featcfg.level = 2;
    const double gsd = vexa_get_ground_resolution(ctx);
    ASSERT_GT(gsd, 0);
    dsm_t dsm{};
    prd_job_t job = dsm_job(ctx, &dsm, 0, 0);
    vexa_gen_dsm(ctx, &job);
    EXPECT_DOUBLE_EQ(job.dsm_cell, 4 * gsd);
    EXPECT_DOUBLE_EQ(job.search_radius, 256 * 4 * gsd);
    vexa_free_dsm(&dsm);
}

// block-small's truth rasters and its project with the surface sample as
// dense points.
class DenseTruth : public testing::Test {
protected:
    void SetUp() override
    {
        b = varelto::test::small_block();
        VARELTO_REQUIRE(b, "shared data set 'block-small' is absent");
        ASSERT_TRUE(truth.load(b->dir));
        ASSERT_TRUE(pr.ok);
        ctx = pr.ctx.get();
        test::store_truth_points(ctx, b);
    }

    // f(E, N, h) for every cell centre of the stored tiles (import open).
    template <class F>
    void each_cell(dsm_t &rec, int tiles, F &&f)
    {
        for (int t = 0; t < tiles; ++t) {
            ASSERT_EQ(dsm_import_index(ctx, &rec, t), 1);
            const dsm_tile_t &tile = rec.tiles[t];
            ASSERT_NE(tile.data, nullptr);
            for (int j = 0; j < tile.ny; ++j)
                for (int i = 0; i < tile.nx; ++i)
                    f(tile.x0 + (i + 0.5) * tile.cell, tile.y0 + (j + 0.5) * tile.cell,
                      tile.data[i + static_cast<size_t>(j) * tile.nx]);
        }
    }

    const truth::Block *b = nullptr;
    test::TruthTerrain truth;
    Project pr{1, 0};
    vexa_t *ctx = nullptr;
};

TEST_F(DenseTruth, ExactPointsAgainstTheTrueSurface)
{
    dsm_t dsm{};
    prd_job_t job = dsm_job(ctx, &dsm, 0.2, 1);
    const int tiles = vexa_gen_dsm(ctx, &job);
    ASSERT_GT(tiles, 0);
    EXPECT_EQ(vexa_prog_cancelled(ctx), 0);

    // The points' hull (convex, in E and N).
    std::vector<std::array<double, 2>> pts;
    for (const truth::Point &q : b->points) pts.push_back({q.x, q.y});
    std::sort(pts.begin(), pts.end());
    std::vector<std::array<double, 2>> hull;
    const auto cross = [](const auto &o, const auto &a, const auto &c) {
        return (a[0] - o[0]) * (c[1] - o[1]) - (a[1] - o[1]) * (c[0] - o[0]);
    };
    for (int pass = 0; pass < 2; ++pass) {
        const size_t start = hull.size();
        for (size_t k = 0; k < pts.size(); ++k) {
            const auto &p = pass == 0 ? pts[k] : pts[pts.size() - 1 - k];
            while (hull.size() >= start + 2 && cross(hull[hull.size() - 2], hull.back(), p) <= 0) hull.pop_back();
            hull.push_back(p);
        }
        hull.pop_back();
    }
    const auto inside = [&](double x, double y) {
        for (size_t k = 0; k < hull.size(); ++k)
            if (cross(hull[k], hull[(k + 1) % hull.size()], std::array<double, 2>{x, y}) < 0) return false;
        return true;
    };

    dsm_t back{};
    ASSERT_EQ(vexa_import_dsm(ctx, &back), tiles);
    vexa_begin_import_dsm(ctx);
    int64_t in_hull = 0, covered = 0;
    std::vector<double> ground_err, object_err;
    // The DSM ends where the photos end: the hull's cells whose true
    // surface a photo shows must hold a height.
    size_t last = 0;
    const auto shown = [&](double E, double N, double th) {
        const double X[3] = {E, N, th};
        for (size_t k = 0; k < b->images.size(); ++k) {
            const size_t i = (last + k) % b->images.size();
            double u, v;
            if (b->project(i, X, u, v)) {
                last = i;
                return true;
            }
        }
        return false;
    };
    each_cell(back, tiles, [&](double E, double N, float h) {
        if (!inside(E, N)) return;
        const int64_t p = truth.pixel(E, N);
        double th;
        if (p < 0 || !truth::raster_height(truth.dsm, E, N, th) || !shown(E, N, th)) return;
        ++in_hull;
        if (h <= DEM_NO_DATA) return;
        ++covered;
        if (truth.open_ground[static_cast<size_t>(p)]) ground_err.push_back(h - th);
        if (truth.interior[static_cast<size_t>(p)]) object_err.push_back(h - th);
    });
    ASSERT_FALSE(HasFatalFailure());
    vexa_end_import_dsm(ctx);
    const double gsd = 0.0865;
    ASSERT_GT(in_hull, 0);
    RecordProperty("open_ground_rmse_gsd", std::to_string(test::rmse(ground_err) / gsd));
    RecordProperty("object_median_m", std::to_string(test::median_abs(object_err)));
    std::printf("cells in hull that photos show %lld, covered %lld, open-ground RMSE %.3f GSD (%zu), object median %.3f m (%zu)\n",
                static_cast<long long>(in_hull), static_cast<long long>(covered), test::rmse(ground_err) / gsd,
                ground_err.size(), test::median_abs(object_err), object_err.size());
    // Along the frames' edges a gridded height off the true one (at walls
    // and crowns) moves the ground a photo shows: 0.7 % of the cells.
    EXPECT_GE(double(covered), 0.99 * double(in_hull));
    EXPECT_LE(test::rmse(ground_err), 0.75 * gsd);
    EXPECT_LE(test::median_abs(object_err), 0.25);
    vexa_free_dsm(&back);
    vexa_free_dsm(&dsm);
}

// The DEM from dense points: the cloth filter keeps the ground points of
// block-small's surface sample, and the cells under buildings and trees end
// nearer the true terrain than the true surface.
TEST_F(DenseTruth, ClothDemFromDensePoints)
{

    dsm_t dem{};
    prd_job_t job = dsm_job(ctx, nullptr, 0.4, 1);
    job.dem = &dem;
    testing::internal::CaptureStdout();
    const int tiles = vexa_gen_dem(ctx, &job);
    testing::internal::GetCapturedStdout();
    ASSERT_GT(tiles, 0);
    EXPECT_EQ(vexa_prog_cancelled(ctx), 0);

    dsm_t back{};
    ASSERT_EQ(vexa_import_dem(ctx, &back), tiles);
    vexa_begin_import_dem(ctx);
    int64_t objects = 0, nearer_terrain = 0;
    std::vector<double> ground_err;
    each_cell(back, tiles, [&](double E, double N, float h) {
        if (h <= DEM_NO_DATA) return;
        const int64_t p = truth.pixel(E, N);
        double surface, terrain;
        if (p < 0 || !truth::raster_height(truth.dsm, E, N, surface) || !truth::raster_height(truth.dem, E, N, terrain))
            return;
        if (truth.non_ground[static_cast<size_t>(p)]) {
            ++objects;
            nearer_terrain += std::fabs(h - terrain) < std::fabs(h - surface);
        }
        if (truth.open_ground[static_cast<size_t>(p)]) ground_err.push_back(h - terrain);
    });
    ASSERT_FALSE(HasFatalFailure());
    vexa_end_import_dem(ctx);
    vexa_free_dsm(&back);
    vexa_free_dsm(&dem);
    ASSERT_GT(objects, 0);
    std::printf("cloth DEM: %lld of %lld non-ground cells nearer the terrain (%.4f); open-ground RMSE %.3f m (%zu)\n",
                static_cast<long long>(nearer_terrain), static_cast<long long>(objects),
                nearer_terrain / double(objects), test::rmse(ground_err), ground_err.size());
    EXPECT_GE(nearer_terrain, 0.9 * objects);
}

}  // namespace
}  // namespace varelto::dem
