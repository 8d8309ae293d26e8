// The truth reader against the data set's own independent records: control
// points projected through the true cameras land on their listed image
// observations, and the DSM read through GDAL carries the surface sample.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "test_support.h"
#include "truth/truth.h"
#include "vexa/geometry.h"

namespace varelto::test {
namespace {

std::filesystem::path block_small()
{
    return shared_data_dir() / "block-small";
}

TEST(Truth, ControlPointsProjectOntoTheirObservations)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    truth::Block b;
    std::string error;
    ASSERT_TRUE(truth::load_block(block_small(), b, error)) << error;
    ASSERT_EQ(b.images.size(), 28u);
    ASSERT_EQ(b.points.size(), 68865u);
    EXPECT_EQ(b.engine.width, 1000);
    EXPECT_NEAR(b.engine.cx, b.pixel.cx - 500, 1e-12);
    EXPECT_NEAR(b.engine.cy, 375 - b.pixel.cy, 1e-12);

    std::map<std::string, std::array<double, 3>> gcp;
    std::ifstream g(block_small() / "gcp.txt");
    for (std::string line; std::getline(g, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream w(line);
        std::string name;
        std::array<double, 3> x{};
        w >> name >> x[0] >> x[1] >> x[2];
        gcp[name] = x;
    }
    std::map<std::string, size_t> image_index;
    for (size_t i = 0; i < b.images.size(); ++i) image_index[b.images[i].name] = i;

    std::ifstream obs(block_small() / "gcp_observations.csv");
    std::string line;
    std::getline(obs, line);
    int checked = 0;
    while (std::getline(obs, line)) {
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream w(line);
        std::string name, role, image;
        double u0, v0;
        w >> name >> role >> image >> u0 >> v0;
        if (!gcp.count(name)) continue;
        double u, v;
        ASSERT_TRUE(b.project(image_index.at(image), gcp[name].data(), u, v)) << name << " " << image;
        EXPECT_NEAR(u, u0, 2e-3) << name << " " << image;
        EXPECT_NEAR(v, v0, 2e-3) << name << " " << image;
        ++checked;
    }
    EXPECT_GT(checked, 20);
}

// The engine's own pixel origin: the camera record and every observation
// move by half a pixel, and the engine's projection of each tie point
// through that record lands on its observation.
TEST(Truth, CentreOriginProjectsOntoTheObservations)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    truth::Block b;
    std::string error;
    ASSERT_TRUE(truth::load_block(block_small(), b, error)) << error;
    const cam_t corner = truth::camera_record(b), centre = truth::camera_record(b, truth::PixelOrigin::centre);
    EXPECT_DOUBLE_EQ(centre.calib.cx, corner.calib.cx - 0.5);
    EXPECT_DOUBLE_EQ(centre.calib.cy, corner.calib.cy + 0.5);
    EXPECT_DOUBLE_EQ(centre.nominal.cx, centre.calib.cx);

    vexa_t a, c;
    vexa_init(&a);
    vexa_init(&c);
    const int na = truth::fill_oriented_project(&a, b, 3, 97);
    ASSERT_EQ(truth::fill_oriented_project(&c, b, 3, 97, truth::PixelOrigin::centre), na);
    ASSERT_GT(na, 100);
    double worst = 0;
    for (int k = 0; k < c.nwpt; ++k) {
        const wpt_t &w = c.wpt[k];
        ASSERT_EQ(w.nxpt, a.wpt[k].nxpt);
        for (int o = 0; o < w.nxpt; ++o) {
            const xpt_t &x = w.xpt[o];
            EXPECT_DOUBLE_EQ(x.u, a.wpt[k].xpt[o].u - 0.5);
            EXPECT_DOUBLE_EQ(x.v, a.wpt[k].xpt[o].v - 0.5);
            const pht_t *ph = vexa_get_pht(&c, x.iphoto);
            xpt_t p{};
            projection(&c.cam[0].calib, &ph->ori, &w, &p);
            worst = std::max({worst, std::fabs(p.u - x.u), std::fabs(p.v - x.v)});
        }
    }
    EXPECT_LT(worst, 1e-6);
    vexa_final(&a);
    vexa_final(&c);
}

TEST(Truth, ControlFileAndGsd)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    std::vector<truth::Control> control;
    std::string error;
    ASSERT_TRUE(truth::read_control(block_small() / "gcp.ctrl", control, error)) << error;
    ASSERT_EQ(control.size(), 8u);  // 6 control and 2 check points
    EXPECT_EQ(std::count_if(control.begin(), control.end(), [](const auto &c) { return c.type == 2; }), 6);
    EXPECT_EQ(control[0].name, "GCP01");
    EXPECT_NEAR(control[0].X[2], 745.103438, 1e-9);
    ASSERT_EQ(control[0].observations.size(), 6u);
    EXPECT_EQ(control[0].observations[3].photo, 12);
    EXPECT_NEAR(control[0].observations[3].u, 752.191, 1e-9);
    double gsd = 0;
    ASSERT_TRUE(truth::read_gsd(block_small(), gsd, error)) << error;
    EXPECT_NEAR(gsd, 0.0865, 1e-3);

    ScratchDir dir;
    // Written moved to the features' pixel origin, read back the same.
    ASSERT_TRUE(truth::write_control(dir.file("shifted.ctrl"), control, -0.5, error)) << error;
    std::vector<truth::Control> shifted;
    ASSERT_TRUE(truth::read_control(dir.file("shifted.ctrl"), shifted, error)) << error;
    ASSERT_EQ(shifted.size(), control.size());
    for (size_t i = 0; i < control.size(); ++i) {
        EXPECT_EQ(shifted[i].name, control[i].name);
        EXPECT_EQ(shifted[i].type, control[i].type);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(shifted[i].X[size_t(k)], control[i].X[size_t(k)], 1e-6);
        ASSERT_EQ(shifted[i].observations.size(), control[i].observations.size());
        for (size_t k = 0; k < control[i].observations.size(); ++k) {
            EXPECT_EQ(shifted[i].observations[k].photo, control[i].observations[k].photo);
            EXPECT_NEAR(shifted[i].observations[k].u, control[i].observations[k].u - 0.5, 1e-9);
            EXPECT_NEAR(shifted[i].observations[k].v, control[i].observations[k].v - 0.5, 1e-9);
        }
    }
    EXPECT_FALSE(truth::write_control(dir.path() / "missing" / "a.ctrl", control, 0, error));

    std::ofstream(dir.file("short.ctrl")) << "A\t2\t1\t2\t3\t2\n\t1\t10\t20\n";
    EXPECT_FALSE(truth::read_control(dir.file("short.ctrl"), control, error));
    EXPECT_FALSE(truth::read_gsd(dir.path(), gsd, error));
}

// The accuracy measures. Centres: a similarity of the true block aligns back
// to nothing; one photo moved can only lose part of its error to the refit;
// photos not oriented do not count. Check points: only type 3 with a
// computed position, horizontal and vertical apart.
TEST(Truth, CentreAndCheckPointRmse)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    truth::Block b;
    std::string error;
    ASSERT_TRUE(truth::load_block(block_small(), b, error)) << error;
    vexa_t ctx;
    vexa_init(&ctx);
    const int n = int(b.images.size());
    for (const truth::Image &im : b.images) {
        pht_t ph{};
        const double x = im.centre[0] - 320000, y = im.centre[1] - 5163000, z = im.centre[2];
        // Scale 2, a quarter turn about the vertical, a shift.
        ph.ori.xs = -2 * y + 10, ph.ori.ys = 2 * x - 7, ph.ori.zs = 2 * z + 3;
        ph.scale = 1;
        ASSERT_GT(vexa_insert_pht(&ctx, &ph), 0);
    }
    int oriented = 0;
    EXPECT_LT(truth::aligned_centre_rmse(&ctx, b, &oriented), 1e-6);
    EXPECT_EQ(oriented, n);
    ctx.pht[3].ori.zs += 2 * 1.0;  // one metre in the true frame
    const double one = truth::aligned_centre_rmse(&ctx, b);
    EXPECT_GT(one, 0.5 / std::sqrt(n));
    EXPECT_LE(one, 1.0 / std::sqrt(n) + 1e-9);
    ctx.pht[5].ori.xs += 1000, ctx.pht[5].scale = 0;
    EXPECT_NEAR(truth::aligned_centre_rmse(&ctx, b, &oriented), one, 0.1 * one);
    EXPECT_EQ(oriented, n - 1);

    struct Point {
        int type, coord;
        double dx, dy, dz;
    };
    for (const Point &p : {Point{3, 1, 3, 4, 0}, Point{3, 1, 0, 0, 2}, Point{2, 1, 50, 50, 50}, Point{3, 0, 50, 50, 50}}) {
        wpt_t w{};
        w.type = 3;
        w.coord = p.coord;
        w.x = 100 + p.dx, w.y = 200 + p.dy, w.z = 300 + p.dz;
        const int id = vexa_insert_wpt(&ctx, &w);
        ASSERT_GE(vexa_insert_ctrl(&ctx, id, "P", p.type, 100, 200, 300), 0);
    }
    double h = 0, v = 0;
    EXPECT_EQ(truth::check_point_rmse(&ctx, h, v), 2);
    EXPECT_NEAR(h, std::sqrt(25.0 / 2), 1e-9);
    EXPECT_NEAR(v, std::sqrt(4.0 / 2), 1e-9);
    vexa_final(&ctx);
}

TEST(Truth, DsmThroughGdalOnTheEnginesSqlite)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    truth::Raster dsm;
    std::string error;
    ASSERT_TRUE(truth::read_raster(block_small() / "dsm.tif", dsm, error)) << error;
    EXPECT_EQ(dsm.width, 1100);
    EXPECT_EQ(dsm.height, 1000);
    EXPECT_FALSE(truth::read_raster(block_small() / "missing.tif", dsm, error));

    // Every SQLite call of GDAL (and of PROJ below it) resolves to the
    // engine's cipher-enabled SQLite, never to a system copy.
    Dl_info info{};
    void *global = dlsym(RTLD_DEFAULT, "sqlite3_open_v2");
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global, reinterpret_cast<void *>(&sqlite3_open_v2));
    ASSERT_NE(dladdr(global, &info), 0);
    EXPECT_EQ(std::string(info.dli_fname).find("libsqlite3"), std::string::npos) << info.dli_fname;

    // The surface sample lies on the DSM: terrain points against the cell
    // that holds them (the DSM samples cell centres of a smooth surface).
    ASSERT_TRUE(truth::read_raster(block_small() / "dsm.tif", dsm, error)) << error;
    truth::Block b;
    ASSERT_TRUE(truth::load_block(block_small(), b, error)) << error;
    const auto &gt = dsm.geotransform;
    std::vector<double> dz;
    for (size_t k = 0; k < b.points.size(); k += 50) {
        const truth::Point &p = b.points[k];
        if (p.kind != 0) continue;
        const int col = static_cast<int>(std::floor((p.x - gt[0]) / gt[1]));
        const int row = static_cast<int>(std::floor((p.y - gt[3]) / gt[5]));
        if (col < 0 || row < 0 || col >= dsm.width || row >= dsm.height) continue;
        dz.push_back(std::abs(dsm.values[static_cast<size_t>(row) * dsm.width + col] - p.z));
    }
    ASSERT_GT(dz.size(), 500u);
    std::nth_element(dz.begin(), dz.begin() + dz.size() / 2, dz.end());
    EXPECT_LT(dz[dz.size() / 2], 0.05);
}

TEST(Truth, RaysMeetTheDsmWhereTheSurfacePointsLie)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    truth::Raster dsm;
    truth::Block b;
    std::string error;
    ASSERT_TRUE(truth::read_raster(block_small() / "dsm.tif", dsm, error)) << error;
    ASSERT_TRUE(truth::load_block(block_small(), b, error)) << error;
    // Terrain points seen by photo 0 come back from their pixels (up to the
    // DSM's own sampling of the surface).
    std::vector<double> miss;
    for (size_t k = 0; k < b.points.size() && miss.size() < 300; k += 37) {
        const truth::Point &p = b.points[k];
        const double X[3] = {p.x, p.y, p.z};
        double u = 0, v = 0, Y[3];
        if (p.kind != 0 || !b.project(0, X, u, v)) continue;
        ASSERT_TRUE(truth::ray_to_surface(b, 0, u, v, dsm, Y));
        miss.push_back(std::hypot(Y[0] - X[0], Y[1] - X[1], Y[2] - X[2]));
    }
    ASSERT_GT(miss.size(), 100u);
    std::nth_element(miss.begin(), miss.begin() + miss.size() / 2, miss.end());
    EXPECT_LT(miss[miss.size() / 2], 0.05);
}

TEST(Truth, OcclusionMarchAgreesWithTheRayFromTheCamera)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    truth::Raster dsm;
    truth::Block b;
    std::string error;
    ASSERT_TRUE(truth::read_raster(block_small() / "dsm.tif", dsm, error)) << error;
    ASSERT_TRUE(truth::load_block(block_small(), b, error)) << error;
    const truth::Occlusion occlusion(b, dsm);
    // Every photo against a sample of the points, half of them off the
    // terrain (walls, roofs, crowns, trunks), where occlusion happens; the
    // reference is the pixel's ray from the camera, marched down to the
    // surface.
    size_t pairs = 0, agree = 0, hidden = 0, terrain = 0, other = 0;
    for (size_t k = 0; k < b.points.size() && (terrain < 400 || other < 400); k += 13) {
        const truth::Point &p = b.points[k];
        const double X[3] = {p.x, p.y, p.z};
        std::vector<std::array<double, 3>> in_frame;  // photo, u, v
        for (size_t i = 0; i < b.images.size(); ++i) {
            double u, v;
            if (b.project(i, X, u, v))
                in_frame.push_back({double(i), u, v});
            else
                EXPECT_FALSE(occlusion.sees(i, X));
        }
        if (in_frame.empty() || (p.kind == 0 ? terrain : other) >= 400) continue;
        ++(p.kind == 0 ? terrain : other);
        for (const auto &[photo, u, v] : in_frame) {
            const size_t i = size_t(photo);
            double hit[3];
            // Seen when the ray meets the surface within 0.3 m of the point
            // or beyond it: a point standing above the raster (a crown's or
            // a chimney's top between cell centres) hides nothing of itself.
            bool slow = false;
            if (truth::ray_to_surface(b, i, u, v, dsm, hit)) {
                const auto &C = b.images[i].centre;
                slow = std::hypot(hit[0] - X[0], hit[1] - X[1], hit[2] - X[2]) <= 0.3 ||
                       std::hypot(hit[0] - C[0], hit[1] - C[1], hit[2] - C[2]) >
                           std::hypot(X[0] - C[0], X[1] - C[1], X[2] - C[2]);
            }
            ++pairs;
            hidden += !slow;
            agree += occlusion.sees(i, X) == slow;
        }
    }
    ASSERT_EQ(other, 400u);
    ASSERT_GT(pairs, 2000u);
    EXPECT_GT(hidden, pairs / 20);  // both answers are tested
    std::printf("occlusion: %zu of %zu pairs agree, %zu hidden\n", agree, pairs, hidden);
    EXPECT_GE(double(agree), 0.99 * double(pairs));
}

TEST(Truth, FootprintOverlapOnTheGroundPlane)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    truth::Block b;
    std::string error;
    ASSERT_TRUE(truth::load_block(block_small(), b, error)) << error;
    EXPECT_EQ(b.origin[2], 750.0);

    // A nearly nadir photo covers about (W x H) pixels at its ground distance.
    const auto f = truth::footprint(b, 0, b.origin[2]);
    ASSERT_EQ(f.size(), 4u);
    const double agl = b.images[0].centre[2] - b.origin[2];
    const double side_u = std::hypot(f[1][0] - f[0][0], f[1][1] - f[0][1]);
    const double side_v = std::hypot(f[2][0] - f[1][0], f[2][1] - f[1][1]);
    EXPECT_NEAR(side_u, b.pixel.width * agl / b.pixel.fx, 0.01 * side_u);
    EXPECT_NEAR(side_v, b.pixel.height * agl / b.pixel.fy, 0.01 * side_v);
    EXPECT_TRUE(truth::footprint(b, 0, b.images[0].centre[2] + 10).empty());  // above the camera

    // The pair counts that the data set's overlap classes give.
    int wide = 0, slight = 0;
    for (size_t i = 0; i < b.images.size(); ++i) {
        EXPECT_NEAR(truth::footprint_overlap(b, i, i), 1.0, 1e-9);
        for (size_t j = i + 1; j < b.images.size(); ++j) {
            const double o = truth::footprint_overlap(b, i, j);
            EXPECT_NEAR(o, truth::footprint_overlap(b, j, i), 1e-9);
            wide += o > 0.3;
            slight += o < 0.05;
        }
    }
    EXPECT_EQ(wide, 187);
    EXPECT_EQ(slight, 64);
}


// A 4 x 3 grid of 1 m cells from (100, 203): a ground square under a roof
// triangle, a vertical wall and a triangle off the grid.
TEST(Truth, TopSurfaceTakesTheHighestTriangleOverEachCentre)
{
    truth::Raster grid;
    grid.width = 4, grid.height = 3;
    grid.geotransform = {100, 1, 0, 203, 0, -1};
    const std::vector<std::array<double, 3>> v = {
        {100, 200, 1}, {104, 200, 1}, {104, 203, 1}, {100, 203, 1},  // ground
        {100, 200, 5}, {102, 200, 5}, {100, 203, 5},                 // roof over the lower left
        {103, 200, 0}, {103, 203, 0}, {103, 203, 9},                 // wall at E = 103
        {200, 200, 7}, {201, 200, 7}, {200, 201, 7},                 // elsewhere
    };
    const std::vector<std::array<int32_t, 3>> t = {{0, 1, 2}, {0, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
    const truth::Raster top = truth::top_surface(grid, v, t);
    ASSERT_EQ(top.values.size(), 12u);
    // Row 0 is the northern row (N 202.5); the roof covers centres with
    // (E - 100) / 2 + (N - 200) / 3 <= 1.
    const float expect[3][4] = {{1, 1, 1, 1}, {5, 1, 1, 1}, {5, 5, 1, 1}};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(top.values[j * 4 + i], expect[j][i]) << i << "," << j;
    // Without the ground the cells beyond the roof have no height.
    const truth::Raster bare = truth::top_surface(grid, v, {{4, 5, 6}, {-1, 0, 1}, {0, 1, 99}});
    EXPECT_FLOAT_EQ(bare.values[2 * 4 + 0], 5);
    EXPECT_TRUE(std::isnan(bare.values[0]));
    EXPECT_EQ(std::count_if(bare.values.begin(), bare.values.end(), [](float h) { return !std::isnan(h); }), 3);
}

TEST(Truth, SurfaceCellsAverageTheDsmAndMarkOpenTerrainAroundRaisedPixels)
{
    // 8 x 6 pixels of 1 m at flat ground (h 10), one pixel 3 m up at
    // (6, 1), one without a height at (1, 4); cells of 2 x 2 pixels.
    truth::Surface s;
    for (truth::Raster *r : {&s.dsm, &s.dem}) {
        r->width = 8, r->height = 6;
        r->geotransform = {500, 1, 0, 606, 0, -1};
        r->values.assign(48, 10.f);
        r->has_nodata = true, r->nodata = -9999;
    }
    s.dsm.values[1 * 8 + 6] = 13;
    s.dsm.values[4 * 8 + 1] = -9999;
    // One camera 100 m above the ground looking down sees every cell; one
    // below it sees none.
    s.block.pixel.width = s.block.pixel.height = 100;
    s.block.pixel.fx = s.block.pixel.fy = 100;
    s.block.pixel.cx = s.block.pixel.cy = 50;
    truth::Image above, below;
    above.centre = {504, 603, 110};
    above.R = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    below = above;
    below.centre[2] = 0;
    s.block.images = {above, below};

    const auto index = [](int cx, int cy) { return size_t(cy) * 4 + size_t(cx); };
    struct Case {
        double margin;
        std::vector<std::array<int, 2>> raised;  // cells off open terrain
    };
    // The pixel without a height counts as raised.
    for (const Case &c : {Case{0.0, {{3, 0}}}, Case{1.0, {{2, 0}, {3, 0}, {2, 1}, {3, 1}, {0, 1}, {1, 1}, {1, 2}}}}) {
        const truth::SurfaceCells cells = truth::surface_cells(s, 2.0, c.margin);
        ASSERT_EQ(cells.k, 2);
        ASSERT_EQ(cells.nx, 4);
        ASSERT_EQ(cells.ny, 3);
        for (int cy = 0; cy < 3; ++cy)
            for (int cx = 0; cx < 4; ++cx) {
                const size_t i = index(cx, cy);
                const bool hole = cx == 0 && cy == 2;
                EXPECT_EQ(cells.valid[i], hole ? 0 : 1) << cx << "," << cy;
                EXPECT_EQ(cells.views[i], hole ? 0 : 1) << cx << "," << cy;
                if (hole) continue;
                const bool raised = std::find(c.raised.begin(), c.raised.end(), std::array<int, 2>{cx, cy}) !=
                                    c.raised.end();
                EXPECT_EQ(cells.terrain[i], raised ? 0 : 1) << "margin " << c.margin << ": " << cx << "," << cy;
                EXPECT_DOUBLE_EQ(cells.height[i], cx == 3 && cy == 0 ? 10.75 : 10.0);
            }
    }
    const truth::SurfaceCells cells = truth::surface_cells(s, 2.2);
    EXPECT_EQ(cells.index(500.5, 605.5), 0);
    EXPECT_EQ(cells.index(507.9, 600.1), 11);
    EXPECT_EQ(cells.index(508.0, 603.0), -1);
    EXPECT_EQ(cells.index(503.0, 606.1), -1);
    // Rasters on different grids give no cells.
    s.dem.width = 7;
    EXPECT_EQ(truth::surface_cells(s, 2.0).nx, 0);
}

}  // namespace
}  // namespace varelto::test
