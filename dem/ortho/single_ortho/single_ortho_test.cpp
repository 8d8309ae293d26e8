#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/testing/store_fixture.h"
#include "dem.h"
#include "testing/ortho_scene.h"

namespace varelto::dem {
namespace {

using test::OrthoScene;

// A context with one camera of the scene and one nadir photo, the photo's
// pixels rendered from (x, y, z); single ortho at cell 0.1 over a 40 m model.
struct SinglePhoto {
    explicit SinglePhoto(bool box, double x = 0.3, double y = 0.2, double z = 20.0) : xc(x), yc(y), zc(z)
    {
        scene.with_box = box;
        cam_t cam = OrthoScene::camera();
        const int cam_id = vexa_insert_cam_direct(ctx.get(), &cam);
        pht_t ph = test::scene_photo(cam_id, x, y, z);
        id = vexa_insert_pht(ctx.get(), &ph);
        const auto px = scene.render(x, y, z);
        MatReset(&photo, OrthoScene::kWidth, OrthoScene::kHeight, 3, 1);
        std::copy(px.begin(), px.end(), photo.data);
        dom.cell = 0.1;
        dom.channels = 3;
        dom.type = 1;
    }
    ~SinglePhoto()
    {
        vexa_free_dsm(&elev);
        std::free(photo.data);
        std::free(ortho.data);
        std::free(mask.data);
    }
    int run(int type)
    {
        vexa_free_dsm(&elev);
        elev = scene.elevation(type, 400, 0.1, -20, -20);
        rec = test::nadir_record(id, xc, yc, zc);
        return single_dom(ctx.get(), &dom, &elev, &rec, nullptr, &photo, &ortho, &mask);
    }
    uint8_t mask_at(double x, double y) const
    {
        const int k = int(std::floor((x - rec.x0) / rec.cell)), j = int(std::floor((y - rec.y0) / rec.cell));
        if (k < 0 || j < 0 || k >= rec.nx || j >= rec.ny) return 0;
        return mask.data[size_t(j) * rec.nx + k];
    }

    double xc, yc, zc;
    OrthoScene scene;
    varelto::test::Context ctx;
    int id = 0;
    Mat photo{}, ortho{}, mask{};
    dom_t dom{};
    dsm_t elev{};
    single_dom_t rec{};
};

// Over flat ground every pixel back-projects into the photo: the ortho is
// the ground texture at the pixel centres (nearest photo pixel at about one
// cell per photo pixel), the footprint is the camera's and the corner lies
// on the cell grid, truncated towards zero.
TEST(SingleOrtho, FlatGroundGivesTheTexture)
{
    for (int type : {9, 10}) {
        SCOPED_TRACE(type);
        SinglePhoto p(false);
        ASSERT_EQ(p.run(type), 1);
        EXPECT_EQ(p.rec.channels, 3);
        EXPECT_EQ(p.rec.type, 1);
        EXPECT_EQ(p.ortho.width, p.rec.nx);
        // Half the field of view is 80 px / 200 px x 20 m = 8 m; 5 px margins.
        EXPECT_NEAR(p.rec.nx * 0.1, 16.0 - 1.0, 0.35);
        EXPECT_NEAR(p.rec.ny * 0.1, 12.0 - 1.0, 0.35);
        EXPECT_NEAR(p.rec.x0 / 0.1, std::round(p.rec.x0 / 0.1), 1e-9);
        double err = 0;
        int content = 0;
        for (int j = 0; j < p.rec.ny; ++j)
            for (int k = 0; k < p.rec.nx; ++k) {
                if (!p.mask.data[size_t(j) * p.rec.nx + k]) continue;
                ++content;
                const auto g = OrthoScene::ground(p.rec.x0 + (k + 0.5) * 0.1, p.rec.y0 + (j + 0.5) * 0.1);
                for (int c = 0; c < 3; ++c) err += std::fabs(p.ortho.data[(size_t(j) * p.rec.nx + k) * 3 + c] - g[c]);
            }
        EXPECT_GT(content, 0.97 * p.rec.nx * p.rec.ny);
        EXPECT_LT(err / (3.0 * content), 1.5);
    }
}

// A box building 8 m tall east of the nadir hides the ground behind it
// (2 m from the nadir, beyond 15 cells) from the photo over a DSM; over a
// DEM of the same heights nothing is hidden. The roof itself stays visible.
TEST(SingleOrtho, BuildingHidesGroundBehindItOverDsmOnly)
{
    SinglePhoto dsm(true, 0.0, 0.0);
    ASSERT_EQ(dsm.run(9), 1);
    // Behind the building: x 3 .. 3 x 20 / 12 = 5 m, at its rows.
    for (double x : {3.3, 4.0, 4.6})
        for (double y : {-1.0, 0.0, 1.0}) EXPECT_EQ(dsm.mask_at(x, y), 0) << x << ", " << y;
    // Beyond the shadow, beside it, on the roof and near the nadir: seen.
    for (auto xy : {std::array<double, 2>{5.6, 0.0}, {4.0, 3.2}, {2.5, 0.0}, {-4, -3}, {0.5, 0.5}})
        EXPECT_EQ(dsm.mask_at(xy[0], xy[1]), 255) << xy[0] << ", " << xy[1];

    SinglePhoto dem(true, 0.0, 0.0);
    ASSERT_EQ(dem.run(10), 1);
    for (double x : {3.3, 4.0, 4.6}) EXPECT_EQ(dem.mask_at(x, 0.0), 255) << x;
}

// Within 15 cells of the nadir everything counts as visible, however high
// the terrain in between: a wall right next to the nadir hides nothing close.
TEST(SingleOrtho, CellsNearTheNadirAreAlwaysVisible)
{
    array3d_t grid{};
    ASSERT_EQ(array3d_resize_float(&grid, 60, 60, 1), 0);
    auto *h = static_cast<float *>(grid.data);
    for (int i = 0; i < 60; ++i)
        for (int j = 0; j < 60; ++j) h[i * 60 + j] = (j == 32) ? 19.0f : 0.0f;  // a wall 2 cells east
    Mat mask{};
    MatReset(&mask, 60, 60, 1, 1);
    single_dom_visibility(&grid, &mask, 30, 30, 0, 0, 20.0, 0.1);
    for (int j = 33; j <= 45; ++j) EXPECT_EQ(mask.data[30 * 60 + j], 255) << j;  // rings up to 15
    EXPECT_EQ(mask.data[30 * 60 + 50], 0);
    EXPECT_EQ(mask.data[30 * 60 + 10], 255);  // west, nothing in the way
    std::free(mask.data);
    std::free(grid.data);
}

// Photos that give no ortho.
TEST(SingleOrtho, RefusesUnusablePhotos)
{
    {
        SinglePhoto p(false);
        p.ctx->cam[0].calib.width = 200;  // calibrated for another size
        EXPECT_EQ(p.run(9), 0);
    }
    {
        SinglePhoto p(false);
        p.rec = test::nadir_record(p.id, 0, 0, 20);
        vexa_free_dsm(&p.elev);
        p.elev = p.scene.elevation(9, 400, 0.1, -20, -20);
        p.rec.rotation[4] = p.rec.rotation[8] = -1;  // looking up
        EXPECT_EQ(single_dom(p.ctx.get(), &p.dom, &p.elev, &p.rec, nullptr, &p.photo, &p.ortho, &p.mask), 0);
    }
    {
        SinglePhoto p(false, 500, 500);  // far off the model
        EXPECT_EQ(p.run(9), 0);
    }
}

TEST(SingleOrtho, RaysMeetTheModelAndPlanes)
{
    SinglePhoto p(true, 0.0, 0.0);
    p.run(9);
    const cam_param_t &cam = p.ctx->cam[0].calib;
    single_dom_t s = test::nadir_record(p.id, 0, 0, 20);
    // u, v, start height -> height, x: straight down, onto the ground in
    // front of the building, and onto the roof (x 2 .. 3, 8 m) or the ground
    // hidden behind it depending on where the search starts.
    const double cases[][5] = {{80, 60, 0, 0, 0}, {90, 60, 0, 0, 1}, {120, 60, 0, 0, 4}, {120, 60, 8, 8, 2.4}};
    for (const auto &c : cases) {
        double pt[4] = {c[0], c[1], 0, 0};
        ASSERT_EQ(proj2dem(&cam, &p.elev, c[2], 0.1, &s, pt), 1);
        EXPECT_NEAR(pt[0], c[3], 0.1) << c[0] << " from " << c[2];
        EXPECT_NEAR(pt[2], c[4], 0.05) << c[0] << " from " << c[2];
        EXPECT_NEAR(pt[3], 0.0, 1e-9);
    }
    const double pixel[2] = {180, 60};
    double out[3];
    ASSERT_EQ(proj2height(&cam, &s, 10.0, pixel, out), 1);
    EXPECT_NEAR(out[0], 5.0, 1e-12);
    EXPECT_NEAR(out[1], 0.0, 1e-12);
}

// The painter fills only black pixels of its own label.
TEST(SingleOrtho, MapPainterFillsOwnBlackPixels)
{
    Mat mosaic{}, ortho{};
    MatReset(&mosaic, 4, 3, 3, 1);
    MatReset(&ortho, 2, 2, 3, 1);
    std::fill(ortho.data, ortho.data + 12, uint8_t(9));
    mosaic.data[(1 * 4 + 2) * 3] = 1;  // already painted
    const int32_t labels[12] = {0, 0, 0, 0, 0, 5, 5, 5, 0, 5, 4, 0};
    EXPECT_EQ(dom_map_process(&mosaic, labels, &ortho, 1, 1, 5), 1);
    const int expect[12] = {0, 0, 0, 0, 0, 9, 1, 0, 0, 9, 0, 0};
    for (int p = 0; p < 12; ++p) EXPECT_EQ(mosaic.data[p * 3], expect[p]) << p;
    std::free(mosaic.data);
    std::free(ortho.data);
}

// The spline warp: tie points of the photo map ground offsets to image
// positions; the warped ortho reproduces the photo's texture.
TEST(SingleOrtho, SplineWarpFollowsTiePoints)
{
    SinglePhoto p(false, 0, 0, 20);
    for (int i = -3; i <= 3; ++i)
        for (int j = -2; j <= 2; ++j) {
            wpt_t w{};
            w.type = 5;
            w.coord = 1;
            w.x = i * 2.0 + 0.3 * (j % 2);
            w.y = j * 2.0;
            const int wid = vexa_insert_wpt(p.ctx.get(), &w);
            wpt_t *pw = vexa_get_wpt(p.ctx.get(), wid);
            for (int k = 0; k < 3; ++k) {  // three observations, the first in the photo
                xpt_t x{};
                x.iphoto = k == 0 ? p.id : 100 + k;
                x.u = 80 + pw->x * 10;
                x.v = 60 - pw->y * 10;
                vexa_add_xpt2wpt(pw, &x);
            }
        }
    single_dom_t s{};
    s.nx = 100;
    s.ny = 80;
    s.x0 = -5;
    s.y0 = -4;
    s.cell = 0.1;
    ASSERT_EQ(single_dom_tps(p.ctx.get(), p.id, OrthoScene::kWidth, OrthoScene::kHeight, p.photo.data, &s), 1);
    double err = 0;
    int n = 0;
    for (int i = 0; i < s.ny; ++i)
        for (int j = 0; j < s.nx; ++j) {
            ASSERT_EQ(s.mask[i * s.nx + j], 255);
            const auto g = OrthoScene::ground(s.x0 + j * 0.1, s.y0 + i * 0.1);
            err += std::fabs(s.data[(i * s.nx + j) * 3] - g[0]);
            ++n;
        }
    EXPECT_LT(err / n, 2.0);
    std::free(s.data);
    std::free(s.mask);
}

}  // namespace
}  // namespace varelto::dem
