#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "elevation/coverage/photo_coverage.h"

namespace varelto::dem {
namespace {

// One nadir photo 100 m above the ground at (10, 20): a 1000 x 750 pixel
// frame with a focal length of 1000 pixels sees 100 x 75 m of the ground at
// height 0, half of that at height 50. A second photo far away is not
// oriented.
struct NadirPhoto {
    varelto::test::Context ctx;
    NadirPhoto(double k1 = 0)
    {
        cam_t cam{};
        std::snprintf(cam.name, sizeof cam.name, "nadir");
        cam.calib.width = 1000;
        cam.calib.height = 750;
        cam.calib.fx = cam.calib.fy = 1000;
        cam.calib.k1 = k1;
        cam.nominal = cam.calib;
        const int id = vexa_insert_cam(ctx.get(), &cam);
        for (int k = 0; k < 2; ++k) {
            pht_t p{};
            p.icam = id;
            p.scale = k == 0 ? 1 : 0;
            p.ori.xs = k == 0 ? 10 : 500;
            p.ori.ys = 20;
            p.ori.zs = 100;
            vexa_insert_pht(ctx.get(), &p);
        }
    }
};

const double kIdentity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

TEST(PhotoCoverage, TheFrameOnTheGroundAtEachHeight)
{
    NadirPhoto block;
    const PhotoCoverage cover(block.ctx.get(), kIdentity);
    ASSERT_FALSE(cover.empty());
    const struct {
        double x, y, h;
        bool seen;
    } cases[] = {
        {10, 20, 0, true},    {59.9, 20, 0, true},   {60.1, 20, 0, false}, {-39.9, 20, 0, true},
        {-40.1, 20, 0, false}, {10, 57.4, 0, true},  {10, 57.6, 0, false}, {10, -17.6, 0, false},
        {34.9, 20, 50, true}, {35.1, 20, 50, false}, {10, 20, 100, false},  {10, 20, 150, false},
        {500, 20, 0, false},  // under the photo that is not oriented
    };
    for (const auto &c : cases) EXPECT_EQ(cover.seen(c.x, c.y, c.h), c.seen) << c.x << " " << c.y << " " << c.h;
}

// Barrel distortion pulls the frame's edge outwards on the ground; far
// points are never taken for seen where the polynomial folds back.
TEST(PhotoCoverage, DistortionMovesTheEdgeAndFarPointsStayOut)
{
    NadirPhoto block(-0.1);
    const PhotoCoverage cover(block.ctx.get(), kIdentity);
    EXPECT_TRUE(cover.seen(60.5, 20, 0));
    EXPECT_FALSE(cover.seen(75, 20, 0));
    for (double x = 100; x < 5000; x *= 1.5) EXPECT_FALSE(cover.seen(x, 20, 0)) << x;
}

// A tile cut to the photo: heights outside the footprint become no data,
// no-data cells stay, the rest is untouched. Without oriented photos nothing
// changes.
TEST(PhotoCoverage, CutsATileToTheFootprint)
{
    NadirPhoto block;
    dsm_tile_t tile{};
    tile.x0 = -90;
    tile.y0 = -80.25;  // no cell centre on the frame's edge
    tile.cell = 1;
    tile.nx = 200;
    tile.ny = 200;
    std::vector<float> heights(200 * 200, 0.0f), before;
    heights[0] = DEM_NO_DATA;
    before = heights;
    const PhotoCoverage cover(block.ctx.get(), kIdentity);
    const int removed = cover.cut(tile, heights.data(), DEM_NO_DATA);
    int kept = 0;
    for (int j = 0; j < 200; ++j)
        for (int i = 0; i < 200; ++i) {
            const double x = -90 + i + 0.5, y = -80.25 + j + 0.5;
            const float h = heights[static_cast<size_t>(j) * 200 + i];
            const bool inside = std::fabs(x - 10) < 50 && std::fabs(y - 20) < 37.5;
            EXPECT_EQ(h, inside ? 0.0f : DEM_NO_DATA) << x << " " << y;
            kept += h == 0.0f;
        }
    EXPECT_EQ(kept, 100 * 75);
    EXPECT_EQ(removed, 200 * 200 - 1 - 100 * 75);

    block.ctx->pht[0].scale = 0;
    const PhotoCoverage none(block.ctx.get(), kIdentity);
    EXPECT_TRUE(none.empty());
    std::vector<float> untouched = before;
    EXPECT_EQ(none.cut(tile, untouched.data(), DEM_NO_DATA), 0);
    EXPECT_EQ(untouched, before);
}

}  // namespace
}  // namespace varelto::dem
