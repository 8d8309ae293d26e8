// cal_volume: the small table of the base, top and degenerate cases, and
// block-small's true DSM (1.1 million cell centres in the local frame)
// against numpy's trapezoid sum over the same grid.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "dem.h"
#include "test_support.h"
#include "testing/export_judges.h"
#include "truth/truth.h"

namespace varelto::dem {
namespace {

// Checks cal_volume in two ways: a table of small point sets with results worked out by hand, and
// a full DSM grid whose volume is computed again by numpy in a separate Python process. The table
// also covers the in-out base and top, which an accepted call overwrites with the limits it used
// and a refused call leaves alone. The grid test needs the shared data set and a Python with
// numpy.
struct VolumeCase {
    const char *name;
    std::vector<float> points;
    bool with_base, with_top;
    double base, top;
    int result;
    double area, volume, base_after, top_after;
};

TEST(CalVolume, BaseTopAndDegenerateSets)
{
    // Corners as x, y, z, with the height rising along y. Cut along a diagonal, the halves of area
    // 50 have mean heights 5/3 and 7/3, so above 1 they hold 33.3 + 66.7 = 100.
    const std::vector<float> square = {0, 0, 1, 10, 0, 1, 10, 10, 3, 0, 10, 3};
    // A set left with fewer than three points by base or top is still accepted, with zero sums;
    // only fewer than three input points are refused. In the single triangle the sides 3, 4 and 5
    // give area 6, and the mean height of 1 above the raised base 0 gives volume 6.
    const VolumeCase cases[] = {
        // A base below the lowest point does not lower it; a plane rising
        // from 1 to 3 over 10 x 10 holds 100 above 1 whichever diagonal.
        {"plane above a low base", square, true, false, 0, 0, 1, 100, 100, 1, 3},
        {"top below every point", square, true, true, 0, 0.5, 1, 0, 0, 1, 0.5},
        {"base keeps two points", square, true, false, 2, 0, 1, 0, 0, 2, 3},
        {"collinear", {0, 0, 1, 1, 1, 2, 2, 2, 3}, false, false, 0, 0, 1, 0, 0, 0, 0},
        {"one triangle 0 0 3", {0, 0, 0, 4, 0, 0, 0, 3, 3}, true, false, -5, 0, 1, 6, 6, 0, 0},
        {"two points", {0, 0, 0, 4, 0, 0}, true, true, -7, 9, 0, 0, 0, -7, 9},
        {"a point without a plan position", {0, 0, 1, 10, 0, 1, 10, 10, 3, 0, 10, 3, NAN, 5, 2}, true, false, 0, 0, 1, 100,
         100, 1, 3},
    };
    for (const VolumeCase &c : cases) {
        // No area can be -1, so finding it afterwards shows that the output was not written.
        double base = c.base, top = c.top, area = -1, volume = -1;
        const int n = int(c.points.size() / 3);
        EXPECT_EQ(cal_volume(n, c.points.data(), c.with_base ? &base : nullptr, c.with_top ? &top : nullptr, &area,
                             &volume),
                  c.result)
            << c.name;
        if (c.result == 0) {
            EXPECT_EQ(area, -1) << c.name;
            EXPECT_EQ(base, c.base_after) << c.name;
            continue;
        }
        EXPECT_NEAR(area, c.area, 1e-9) << c.name;
        EXPECT_NEAR(volume, c.volume, 1e-9) << c.name;
        if (c.with_base) EXPECT_EQ(base, c.base_after) << c.name;
        if (c.with_top) EXPECT_EQ(top, c.top_after) << c.name;
    }
    // Neither output asked for; one of them alone.
    double base = 0, volume = 0;
    // The base stays 0 instead of rising to the lowest height, 1, because the refusal comes before
    // any output is written.
    EXPECT_EQ(cal_volume(4, square.data(), &base, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(base, 0);
    EXPECT_EQ(cal_volume(4, square.data(), nullptr, nullptr, nullptr, &volume), 1);
    EXPECT_NEAR(volume, 100, 1e-9);
    EXPECT_EQ(cal_volume(4, nullptr, nullptr, nullptr, nullptr, &volume), 0);
}

TEST(CalVolume, TrueDsmAgainstNumpysTrapezoidSum)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto dir = varelto::test::shared_data_dir() / "block-small";
    truth::Raster dsm;
    truth::Origin origin;
    std::string error;
    ASSERT_TRUE(truth::read_raster(dir / "dsm.tif", dsm, error)) << error;
    ASSERT_TRUE(truth::read_origin(dir, origin, error)) << error;
    const int w = dsm.width, h = dsm.height;
    const double cell = dsm.geotransform[1];
    std::vector<float> points;
    points.reserve(size_t(w) * h * 3);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const float z = dsm.values[size_t(c) + size_t(r) * w];
            // A hole would break both the rectangle's area and numpy's reshape to full rows, so
            // the test stops at the first nodata cell.
            ASSERT_FALSE(dsm.has_nodata && z == float(dsm.nodata));
            points.push_back(float(dsm.geotransform[0] + (c + 0.5) * cell - origin.E0));
            points.push_back(float(dsm.geotransform[3] + (r + 0.5) * dsm.geotransform[5] - origin.N0));
            points.push_back(float(z - origin.h0));
        }
    ASSERT_EQ(points.size(), 3u * 1100 * 1000);
    // This base lies far below the terrain, so the call raises it to the lowest height and writes
    // that back; the script below subtracts the same value.
    double base = -1e9, area = 0, volume = 0;
    ASSERT_EQ(cal_volume(int(points.size() / 3), points.data(), &base, nullptr, &area, &volume), 1);
    // The points are cell centres, so the hull spans one cell less than the raster each way: 1099
    // x 0.2 = 219.8.
    const double rect = (w - 1) * cell * (h - 1) * cell;  // 219.8 x 199.8 m
    EXPECT_NEAR(area / rect, 1, 1e-6);

    // numpy's trapezoid sum of the same float heights above the same base.
    varelto::test::ScratchDir scratch;
    const std::string grid = scratch.file("z.f32");
    {
        // Raw 4-byte heights in row order, as np.fromfile reads them. The enclosing block closes
        // the file, and so flushes it, before Python opens it.
        std::ofstream f(grid, std::ios::binary);
        for (size_t i = 2; i < points.size(); i += 3) f.write(reinterpret_cast<const char *>(&points[i]), 4);
    }
    char script[512];
    // %.17g carries a double through text without loss.
    std::snprintf(script, sizeof script,
                  "import numpy as np; z = np.fromfile('%s', dtype=np.float32).astype(np.float64).reshape(%d, %d); "
                  "print(repr(float(np.trapz(np.trapz(z - %.17g, dx=%.17g, axis=1), dx=%.17g))))",
                  grid.c_str(), h, w, base, cell, cell);
    const auto run = test::run_tool("/usr/bin/python3 -c " + test::shell_quote(script));
    ASSERT_TRUE(run.ok) << run.out;
    const double trapezoid = std::stod(run.out);
    // The sums differ within a cell: unit-cell corners 0, 0, 0, 1 give 1/4 by trapezoid, but 1/3
    // or 1/6 as two triangles, depending on the diagonal. Over the whole grid these differences
    // must nearly cancel.
    EXPECT_NEAR(volume / trapezoid, 1, 1e-4);
    std::printf("area %.6f m2 (rectangle %.6f), volume %.4f m3, numpy trapezoid %.4f m3, relative %.3g\n", area, rect,
                volume, trapezoid, volume / trapezoid - 1);
}

}  // namespace
}  // namespace varelto::dem
