/*
 * Tests the raster contour tracer at three depths: whole rasters fed line by line, single traces
 * merged by hand, and the generator that stores tiles in a project's contour file. In the raster
 * tests a callback gathers the finished lines into a vector, which is then checked against known
 * geometry or against gdal_contour. Cell centres lie at index + 0.5, in the expected shapes as
 * well as in the traced lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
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

// Lines the tracer writes, in cell units.
void collect(double level, int n, double *x, double *y, void *data)
{
    // The n points are copied out of the tracer's arrays. The cast only holds if the data pointer
    // given at creation is a std::vector<Polyline>.
    static_cast<std::vector<Polyline> *>(data)->push_back({level, {x, x + n}, {y, y + n}});
}

// Feeds a row-major grid one row at a time through a scratch row, since the feed call takes a
// non-const pointer. The generator holds the address of out, so it is freed before out is
// returned.
std::vector<Polyline> trace(const std::vector<double> &grid, int w, int h, double base, double interval)
{
    std::vector<Polyline> out;
    contour_generator_t *g = gdal_contour_create(w, h, base, interval, collect, &out);
    gdal_contour_set_nodata(g, -32768);
    std::vector<double> row(static_cast<size_t>(w));
    for (int j = 0; j < h; ++j) {
        std::copy_n(grid.begin() + ptrdiff_t(j) * w, w, row.begin());
        EXPECT_EQ(gdal_contour_feed_line(g, row.data()), 0);
    }
    gdal_contour_free(g);
    return out;
}

TEST(ContourTracer, AConeGivesClosedLinesOnGdalContoursOwn)
{
    constexpr int N = 64;
    // The cone is rounded to float and the tracer's doubles take the rounded values, so both
    // contourers see identical heights.
    std::vector<float> h(size_t(N) * N);
    std::vector<double> grid(h.size());
    for (int j = 0; j < N; ++j)
        for (int i = 0; i < N; ++i)
            grid[size_t(j) * N + i] = h[size_t(j) * N + i] = float(20.0 - 0.5 * std::hypot(i + 0.5 - 32.3, j + 0.5 - 31.8));
    const std::vector<Polyline> ours = trace(grid, N, N, 0, 2);
    ASSERT_FALSE(ours.empty());
    // Level 4 would have radius (20 - 4) / 0.5 = 32, beyond the edge 31.7 cells from the apex, so
    // lower lines can end open at the border.
    for (const Polyline &l : ours)
        if (l.level >= 6)  // radius below 28 cells: inside the raster
            EXPECT_LT(std::hypot(l.x.front() - l.x.back(), l.y.front() - l.y.back()), 1e-9)
                << l.level << " " << l.x.size() << " points from " << l.x.front() << "," << l.y.front();

    // gdal_contour on the same raster (rows from the north, unit cells):
    // every vertex of either set within a cell of the other.
    varelto::test::ScratchDir dir;
    const std::string tif = dir.file("cone.tif");
    std::vector<float> south_first(h.size());
    for (int j = 0; j < N; ++j) std::copy_n(h.begin() + ptrdiff_t(j) * N, N, south_first.begin() + ptrdiff_t(N - 1 - j) * N);
    // With the south edge at -N, row j has its centre at y = -(j + 0.5); negating y below restores
    // j + 0.5.
    ASSERT_TRUE(test::write_grid_tiff(tif, south_first, N, N, 0, -N, 1.0));
    std::vector<Polyline> judge;
    ASSERT_TRUE(test::gdal_contour_lines(tif, 2, 0, dir.path().string(), judge));
    for (Polyline &l : judge)
        for (double &y : l.y) y = -y;  // north-up rows back to our row order
    // Both directions are needed: distances from our vertices alone would not reveal a line that
    // only gdal_contour drew.
    const auto a = test::vertex_distances(ours, judge), b = test::vertex_distances(judge, ours);
    EXPECT_LT(*std::max_element(a.begin(), a.end()), 1.0);
    EXPECT_LT(*std::max_element(b.begin(), b.end()), 1.0);
}

TEST(ContourTracer, AValueOnALevelIsContouredJustAboveIt)
{
    std::vector<double> grid(9, 90.0);
    grid[4] = 100.0;
    const std::vector<Polyline> lines = trace(grid, 3, 3, 0, 10);
    // The eight cells at exactly 90 count as above level 90, so that level gives no line; only the
    // tiny ring around the centre remains.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 100.0);
    EXPECT_TRUE(lines[0].closed());
    for (size_t i = 0; i < lines[0].x.size(); ++i)
        EXPECT_LT(std::hypot(lines[0].x[i] - 1.5, lines[0].y[i] - 1.5), 0.01);

    // A raster all at the no-data threshold has no contours.
    std::vector<Polyline> none;
    contour_generator_t *g = gdal_contour_create(3, 3, 0, 10, collect, &none);
    gdal_contour_set_nodata(g, 90.0);
    std::vector<double> flat(3, 90.0);
    for (int j = 0; j < 3; ++j) gdal_contour_feed_line(g, flat.data());
    gdal_contour_free(g);
    EXPECT_TRUE(none.empty());
}

TEST(ContourTracer, EndsMergeWithinATenThousandth)
{
    struct Case {
        double gap;
        int merged;
    };
    for (const Case c : {Case{1e-4, 1}, Case{1.1e-4, 0}, Case{0, 1}}) {
        contour_trace_t *a = contour_item_create(5.0);
        contour_trace_t *b = contour_item_create(5.0);
        contour_item_add_segment(a, 0, 0, 1, 0, 0);
        contour_item_add_segment(b, 1 + c.gap, 0, 2, 0, 0);
        EXPECT_EQ(contour_item_merge(a, b), c.merged) << c.gap;
        // The shared end is stored once: 2 + 2 - 1 = 3 points. Merging leaves b allocated, so all
        // three traces are freed below.
        EXPECT_EQ(a->npoint, c.merged ? 3 : 2);
        // With the gap of 1.1e-4, a still ends at x = 1 where this trace starts, so only the level
        // keeps them apart.
        contour_trace_t *other = contour_item_create(6.0);
        contour_item_add_segment(other, 1, 0, 3, 0, 0);
        EXPECT_EQ(contour_item_merge(a, other), 0);  // another level never joins
        for (contour_trace_t *t : {a, b, other}) {
            safe_free(t->x);
            safe_free(t->y);
            safe_free(t);
        }
    }
}

TEST(ContourTracer, TheGeneratorStoresJoinedAndThinnedTiles)
{
    varelto::test::Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    dsm_t d = make_dsm(1, 1, 48, 48, 0.5, [](int, int i, int j) {
        return float(10.0 - 0.3 * std::hypot(i + 0.5 - 24, j + 0.5 - 24));
    });
    // Heights at or below minh are no data. The lowest corner is about 10 - 0.3 * 33.23 = 0.03, so
    // every cell stays valid and the base becomes 0.
    d.minh = 0;
    contour_block_t block{};
    EXPECT_EQ(vexa_gen_contour(ctx, 0.5, &d, &block, 0, 0), 1);
    EXPECT_EQ(block.base, 0.0);
    ASSERT_EQ(vexa_begin_import_contour(ctx), 1);
    contour_tile_t tile{};
    ASSERT_EQ(vexa_import_contour_tile(ctx, &tile), 1);
    ASSERT_GT(tile.nlevel, 2);
    for (int i = 1; i < tile.nlevel; ++i) EXPECT_DOUBLE_EQ(tile.levels[i].height - tile.levels[i - 1].height, 0.5);
    vexa_free_contour_tile(&tile);
    vexa_end_import_contour(ctx);
    vexa_free_contour(&block);
    dsm_t empty{};
    // A DSM without tiles returns 0, where the single tile above returned 1. The block can be
    // reused because freeing it zero-filled it.
    EXPECT_EQ(vexa_gen_contour(ctx, 1, &empty, &block, 0, 0), 0);
    vexa_free_dsm(&d);
}

}  // namespace
}  // namespace varelto::dem
