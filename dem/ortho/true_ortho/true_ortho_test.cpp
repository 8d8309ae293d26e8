// The true orthophoto on small textured tiles written through the
// textured-mesh store: the grid's extent and corner, the highest surface
// winning (a surface at height 0 included), texture lookups at the image's
// last column, and colours at the same map points on a rotated grid.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/project_fixture.h"
#include "densestore/testing/densestore_fixture.h"
#include "dem.h"
#include "testing/textured_tile.h"

namespace varelto::dem {
namespace {

using varelto::test::Project;
using test::Rgb;
using test::TexturedTile;

Rgb tdom_pixel(const tdom_t &d, int c, int r)
{
    const uint8_t *p = d.pixels + (size_t(r) * d.width + c) * 3;
    return {p[0], p[1], p[2]};
}

TEST(TrueOrtho, ExtentAndCorner)
{
    struct Case {
        double minx, miny, maxx, maxy, cell, x0, y0;
        int width, height;
    } cases[] = {
        {1000.25, 2000, 1010, 2010, 0.5, 1000.0, 2010.0, 20, 20},
        // Below zero the corner still lies outside the model's box.
        {-10.3, -5.2, -0.3, 4.8, 0.5, -10.5, 5.0, 21, 21},
    };
    for (const Case &k : cases) {
        Project p(1, 0);
        ASSERT_TRUE(p.ok);
        varelto::test::lay_grid(p.ctx.get(), 1, 1, 1);
        tile_t &tile = p.ctx->tile[0];
        tile.minx = k.minx;
        tile.miny = k.miny;
        tile.maxx = k.maxx;
        tile.maxy = k.maxy;
        tdom_t d;
        vexa_init_tdom(&d);
        ASSERT_EQ(vexa_gen_tdom(p.ctx.get(), &d, k.cell, 0), 1);
        EXPECT_DOUBLE_EQ(d.x0, k.x0);
        EXPECT_DOUBLE_EQ(d.y0, k.y0);
        EXPECT_EQ(d.width, k.width);
        EXPECT_EQ(d.height, k.height);
        EXPECT_DOUBLE_EQ(d.affine[0], k.cell);
        EXPECT_DOUBLE_EQ(d.affine[3], -k.cell);
        EXPECT_EQ(d.affine[1], 0);
        for (int r = 0; r < d.height; ++r)
            for (int c = 0; c < d.width; ++c) EXPECT_EQ(tdom_pixel(d, c, r), (Rgb{0, 0, 0}));
        vexa_free_tdom(&d);
        EXPECT_EQ(d.pixels, nullptr);
        EXPECT_EQ(d.width, 0);
    }
    // A project without tiles leaves the result as it was.
    varelto::test::Context empty;
    tdom_t d{};
    d.width = 7;
    EXPECT_EQ(vexa_gen_tdom(empty.get(), &d, 0.5, 0), 0);
    EXPECT_EQ(d.width, 7);
}

// Over ground at height 0 (red): a roof at 10 (green) drawn before it, a
// surface at -3 (blue) drawn after it, and a patch at 5 whose texture
// coordinate falls on its image's last column.
TEST(TrueOrtho, HighestSurfaceColoursTheCell)
{
    Project p(1, 0);
    ASSERT_TRUE(p.ok);
    varelto::test::lay_grid(p.ctx.get(), 1, 1, 1, 10.0);
    TexturedTile tt{p.ctx.get(), 0};
    const int red = tt.material(8, 8, [](int, int) { return Rgb{200, 10, 10}; });
    const int green = tt.material(8, 8, [](int, int) { return Rgb{10, 200, 10}; });
    const int blue = tt.material(8, 8, [](int, int) { return Rgb{10, 10, 200}; });
    auto mid = [](double, double) { return std::pair{0.5, 0.5}; };
    tt.quad(3, 3, 6, 6, 10, green, mid);
    tt.quad(0, 0, 10, 10, 0, red, mid);
    tt.quad(6.5, 6.5, 9.5, 9.5, -3, blue, mid);
    tt.quad(0.5, 7.5, 2.5, 9.5, 5, green, [](double, double) { return std::pair{0.9, 0.5}; });
    tt.store();

    tdom_t d;
    vexa_init_tdom(&d);
    ASSERT_EQ(vexa_gen_tdom(p.ctx.get(), &d, 0.5, 0), 1);
    ASSERT_EQ(d.width, 20);
    ASSERT_EQ(d.height, 20);
    struct Probe {
        double x, y;
        Rgb rgb;
    } probes[] = {{4.5, 4.5, {10, 200, 10}},  {1, 1, {200, 10, 10}}, {8, 8, {200, 10, 10}},
                  {9, 2, {200, 10, 10}},      {1.5, 8.5, {0, 0, 0}}};
    for (const Probe &q : probes) {
        const int c = int(std::lround((q.x - d.x0) / 0.5)), r = int(std::lround((d.y0 - q.y) / 0.5));
        EXPECT_EQ(tdom_pixel(d, c, r), q.rgb) << q.x << ", " << q.y;
    }
    vexa_free_tdom(&d);
}

// A plane whose texture is linear in map position, rendered north-up and
// turned by 0.3 rad: every covered grid point shows the texture of its own
// map position.
TEST(TrueOrtho, RotatedGridKeepsColoursAtMapPoints)
{
    Project p(1, 0);
    ASSERT_TRUE(p.ok);
    varelto::test::lay_grid(p.ctx.get(), 1, 1, 1, 20.0, 100, 200);
    TexturedTile tt{p.ctx.get(), 0};
    const int n = 64;
    const int mat = tt.material(n, n, [](int x, int y) { return Rgb{uint8_t(x * 4), uint8_t(y * 4), 128}; });
    tt.quad(100, 200, 120, 220, 50, mat, [](double x, double y) { return std::pair{(x - 100) / 20, (220 - y) / 20}; });
    tt.store();
    for (const double angle : {0.0, 0.3}) {
        tdom_t d;
        vexa_init_tdom(&d);
        ASSERT_EQ(vexa_gen_tdom(p.ctx.get(), &d, 0.25, angle), 1);
        int checked = 0;
        for (int r = 0; r < d.height; ++r)
            for (int c = 0; c < d.width; ++c) {
                const double X = d.x0 + c * d.affine[0] + r * d.affine[1];
                const double Y = d.y0 + c * d.affine[2] + r * d.affine[3];
                const double u = (X - 100) / 20, v = (220 - Y) / 20;
                if (u < 0.02 || u > 0.96 || v < 0.02 || v > 0.96) continue;
                const Rgb got = tdom_pixel(d, c, r);
                ASSERT_NEAR(got[0], 4 * n * u, 4.5) << angle << ": " << c << ", " << r;
                ASSERT_NEAR(got[1], 4 * n * v, 4.5) << angle << ": " << c << ", " << r;
                ++checked;
            }
        EXPECT_GT(checked, 4000) << angle;
        vexa_free_tdom(&d);
    }
}

}  // namespace
}  // namespace varelto::dem
