/*
 * Runs vexa_gen_contour_tin on a one-tile cone raster and checks the lines it returns, with
 * gdal_contour as an independent judge of levels and positions. TiePoints lends the context a list
 * of points for the length of a scope, because the lowest usable point fixes the first level. One
 * test covers a normal run, the other the inputs that must give no level at all. Both free the
 * contours and the raster themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "testing/contour_judge.h"
#include "testing/dsm_fixture.h"

namespace varelto::dem {
namespace {

using test::Polyline;

constexpr int kTinSide = 40;

// The peak, 12 at (20.3, 19.6), lies off the cell centres; the highest cell, centred at (20.5,
// 19.5), is about 11.91.
float tin_cone(int, int i, int j)
{
    return float(12.0 - 0.4 * std::hypot(i + 0.5 - 20.3, j + 0.5 - 19.6));
}

// The context's tie points for one call: only those seen in 3 photos with
// a computed position start the levels.
struct TiePoints {
    vexa_t *ctx;
    std::vector<wpt_t> pts;
    TiePoints(vexa_t *c, std::initializer_list<std::array<double, 3>> spec) : ctx(c)
    {
        for (auto [z, n, coord] : spec) {
            wpt_t w{};
            w.z = z;
            w.nxpt = int(n);
            w.coord = int(coord);
            pts.push_back(w);
        }
        // Taken after the loop, since push_back may move the array. The context only borrows it,
        // so the destructor clears the pointer before pts goes.
        ctx->wpt = pts.data();
        ctx->nwpt = int(pts.size());
    }
    ~TiePoints()
    {
        ctx->wpt = nullptr;
        ctx->nwpt = 0;
    }
};

TEST(ContourTin, AConeGivesClosedLinesFromTheLowestTiePointUp)
{
    varelto::test::Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    dsm_t d = make_dsm(1, 1, kTinSide, kTinSide, 1.0, tin_cone, 0.0, 0.0);
    TiePoints tp(ctx, {{3.25, 3, 1}, {1.0, 2, 1}, {0.5, 5, 0}});  // only the first counts
    contour_tile_t out{};
    vexa_gen_contour_tin(ctx, 500, &d, &out);
    ASSERT_GT(out.nlevel, 10);
    // Both other points lie lower; counting either would give a first level of 1.0 in the corners
    // of the raster.
    EXPECT_DOUBLE_EQ(out.levels[0].height, 3.25);
    std::vector<Polyline> ours = test::tile_lines(out);
    for (int i = 1; i < out.nlevel; ++i) EXPECT_NEAR(out.levels[i].height - out.levels[i - 1].height, 0.5, 1e-9);
    for (const Polyline &l : ours)
        if (l.level > 5)  // radius below 17.5 cells: inside the raster
            EXPECT_LT(std::hypot(l.x.front() - l.x.back(), l.y.front() - l.y.back()), 1e-9) << l.level;

    // gdal_contour from the same start at the same step: the same levels,
    // every vertex within a cell of the other set.
    varelto::test::ScratchDir dir;
    const std::string tif = dir.file("cone.tif");
    ASSERT_TRUE(test::write_grid_tiff(tif, std::vector<float>(d.tiles[0].data, d.tiles[0].data + kTinSide * kTinSide), kTinSide, kTinSide, 0, 0, 1.0));
    std::vector<Polyline> judge;
    ASSERT_TRUE(test::gdal_contour_lines(tif, 0.5, 3.25, dir.path().string(), judge));
    std::vector<double> ours_levels, judge_levels;
    for (const auto &[l, v] : test::by_level(ours)) ours_levels.push_back(l);
    // The offset given to gdal_contour does not bound the levels from below, so those under 3.25
    // are left out before the comparison.
    for (const auto &[l, v] : test::by_level(judge))
        if (l >= 3.25) judge_levels.push_back(l);
    EXPECT_EQ(ours_levels, judge_levels);
    const auto a = test::vertex_distances(ours, judge);
    EXPECT_LT(*std::max_element(a.begin(), a.end()), 1.0);
    vexa_free_contour_tile(&out);
    vexa_free_dsm(&d);
}

TEST(ContourTin, NothingBelowTheStartOrWithoutAStep)
{
    varelto::test::Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    dsm_t d = make_dsm(1, 1, kTinSide, kTinSide, 1.0, tin_cone, 0.0, 0.0);
    struct Case {
        const char *what;
        double start;
        int interval;
    };
    for (const Case c : {Case{"start above the top", 13.0, 500}, Case{"interval 0", 1.0, 0},
                         Case{"negative interval", 1.0, -500}}) {
        // Seen in four photos and with a position, the point is usable, so an empty result comes
        // from the height or the interval alone.
        TiePoints tp(ctx, {{c.start, 4, 1}});
        contour_tile_t out{};
        vexa_gen_contour_tin(ctx, c.interval, &d, &out);
        EXPECT_EQ(out.nlevel, 0) << c.what;
        vexa_free_contour_tile(&out);
    }
    {
        TiePoints none(ctx, {});
        contour_tile_t out{};
        vexa_gen_contour_tin(ctx, 500, &d, &out);
        EXPECT_EQ(out.nlevel, 0);
    }
    vexa_free_dsm(&d);
}

}  // namespace
}  // namespace varelto::dem
