#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dem.h"
#include "ortho/band_maps/polygons/band_polygons.h"
#include "testing/band_references.h"
#include "testing/band_sources.h"
#include "testing/progress_hook.h"

namespace varelto::dem {
namespace {

using test::hand_layer;
using test::Workspace;

using test::outline_length;
using test::OutlineSet;

std::vector<double> contour_xy(const clip_contour_t &c) { return std::vector<double>(c.points, c.points + 2 * c.npoint); }

TEST(BandPolygons, SmallCases)
{
    Workspace w;
    ndvi_layer_t *L = hand_layer(w.ws, std::vector<float>(12, 1.f), 4, 3, -1, 100, 200, 0.5);
    Matb m{};
    MatbReset(&m, 4, 3, 1);

    {   // Nothing matches: no polygon.
        OutlineSet out;
        out.n = ndvi_polygonize(nullptr, L, &m, 1, &out.p);
        EXPECT_EQ(out.n, 0);
    }
    {   // One cell at (0, 0): two open strings, the second a hole.
        m.data[0] = 1;
        OutlineSet out;
        out.n = ndvi_polygonize(nullptr, L, &m, 1, &out.p);
        ASSERT_EQ(out.n, 1);
        ASSERT_EQ(out.p[0].ncontour, 2);
        EXPECT_EQ(out.p[0].contours[0].hole, 0);
        EXPECT_EQ(out.p[0].contours[1].hole, 1);
        EXPECT_EQ(contour_xy(out.p[0].contours[0]), (std::vector<double>{100, 200, 100, 200.5, 100.5, 200.5}));
        EXPECT_EQ(contour_xy(out.p[0].contours[1]), (std::vector<double>{100, 200, 100.5, 200, 100.5, 200.5}));
    }
    {   // Three cells in a row: one straight run along the bottom.
        m.data[1] = m.data[2] = 1;
        OutlineSet out;
        out.n = ndvi_polygonize(nullptr, L, &m, 1, &out.p);
        ASSERT_EQ(out.n, 1);
        bool run = false;
        for (int k = 0; k < out.p[0].ncontour; ++k) {
            const auto v = contour_xy(out.p[0].contours[k]);
            for (size_t j = 0; j + 3 < v.size(); j += 2)
                run = run || (v[j] == 100 && v[j + 1] == 200 && v[j + 2] == 101.5 && v[j + 3] == 200);
        }
        EXPECT_TRUE(run);
        EXPECT_DOUBLE_EQ(outline_length(out.p, out.n), 8 * 0.5);
    }
    {   // Corner contact joins regions (8-connected); the other value is
        // traced on its own.
        std::memset(m.data, 0, 12);
        m.data[0] = 1;
        m.data[4 + 1] = 1;
        m.data[8 + 3] = 1;
        m.data[3] = 2;
        OutlineSet out;
        out.n = ndvi_polygonize(nullptr, L, &m, 1, &out.p);
        EXPECT_EQ(out.n, 2);
        EXPECT_DOUBLE_EQ(outline_length(out.p, out.n), 12 * 0.5);
    }
    std::free(m.data);
}

// Region count and boundary length against GDAL's polygons of the same
// 0/1 mask (8-connected), for every class of a class map.
TEST(BandPolygons, ClassMapAgainstGdal)
{
    const int W = 97, H = 71;
    std::mt19937 rng(76);
    std::uniform_real_distribution<float> noise(-0.4f, 0.4f);
    std::vector<float> v(size_t(W) * H);
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c)
            v[size_t(r) * W + c] = std::sin(c * 0.21f) + std::cos(r * 0.17f + c * 0.05f) + noise(rng);
    Workspace w;
    const double cell = 0.25, x0 = 1000, y0 = 2000;  // exact in binary: lengths compare to 1e-9 cell
    ndvi_layer_t *L = hand_layer(w.ws, v, W, H, -9999, x0, y0, cell);
    ASSERT_EQ(ndvi_generate_map(&w.ws, L, 5, 0), 1);
    vexa_t *ctx = static_cast<vexa_t *>(std::calloc(1, sizeof(vexa_t)));
    vexa_init(ctx);
    test::ProgressHook hook;
    int begun = 0, steps = 0;
    hook.on_begin = [&](vexa_t *c) {
        ++begun;
        EXPECT_STREQ(c->prog.msg, "Generating contour polygon...");
        EXPECT_EQ(c->prog.total, 2 * H);
    };
    hook.on_step = [&](vexa_t *) { ++steps; };

    for (int cls = 1; cls <= 5; ++cls) {
        SCOPED_TRACE(cls);
        OutlineSet out;
        steps = 0;
        out.n = ndvi_map_polygonize(ctx, &w.ws, cls, &out.p);
        EXPECT_GE(steps, 2 * H);
        const auto gdal = test::gdal_outlines(w.ws.map.data, W, H, cls, x0, y0, cell);
        EXPECT_GT(gdal.regions, 0);
        EXPECT_EQ(out.n, gdal.regions);
        EXPECT_NEAR(outline_length(out.p, out.n), gdal.length, 1e-9 * cell);
    }
    EXPECT_EQ(begun, 5);
    vexa_final(ctx);
    std::free(ctx);
}

// Every polygon's contours in order, with their hole flags.
std::vector<std::vector<double>> contours_of(const OutlineSet &out)
{
    std::vector<std::vector<double>> all;
    for (int i = 0; i < out.n; ++i)
        for (int k = 0; k < out.p[i].ncontour; ++k) {
            all.push_back(contour_xy(out.p[i].contours[k]));
            all.back().push_back(out.p[i].contours[k].hole);
        }
    return all;
}

// The strings a region's segments continue are found by a scan while the
// region has few, through an index of their last points once it has many:
// both give the same polygons, point for point. On one region with 131
// holes, 10 of them touching others diagonally (strings that end at one
// corner), whose outline equals GDAL's, and on every class of a noisy class
// map.
TEST(BandPolygons, IndexedStringsGiveTheScannedOutlines)
{
    const int W = 60, H = 60;
    const double cell = 0.5, x0 = 100, y0 = 200;
    Workspace w;
    ndvi_layer_t *L = hand_layer(w.ws, std::vector<float>(size_t(W) * H, 1.f), W, H, -1, x0, y0, cell);
    Matb holes{};
    MatbReset(&holes, W, H, 1);
    std::memset(holes.data, 1, size_t(W) * H);
    for (int i = 0; i < 11; ++i)
        for (int j = 0; j < 11; ++j) holes.data[size_t(3 + 5 * j) * W + 3 + 5 * i] = 0;
    for (int i = 0; i < 10; ++i) holes.data[size_t(4 + 5 * i) * W + 4 + 5 * i] = 0;

    Matb classes{};
    MatbReset(&classes, W, H, 1);
    std::mt19937 rng(7);
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c)
            classes.data[size_t(r) * W + c] =
                uint8_t(1 + int(2.5 + 2 * std::sin(c * 0.3) * std::cos(r * 0.2) + std::uniform_real_distribution<>(-1, 1)(rng)) % 5);

    struct Case {
        const Matb *m;
        int value;
    };
    std::vector<Case> cases{{&holes, 1}};
    for (int cls = 1; cls <= 5; ++cls) cases.push_back({&classes, cls});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.m == &holes ? "holes" : "class " + std::to_string(c.value));
        OutlineSet scanned, indexed;
        set_outline_index_from(size_t(-1));
        scanned.n = ndvi_polygonize(nullptr, L, c.m, c.value, &scanned.p);
        set_outline_index_from(1);
        indexed.n = ndvi_polygonize(nullptr, L, c.m, c.value, &indexed.p);
        set_outline_index_from(kOutlineIndexFrom);
        ASSERT_GT(scanned.n, 0);
        EXPECT_EQ(indexed.n, scanned.n);
        EXPECT_EQ(contours_of(indexed), contours_of(scanned));
        if (c.m == &holes) {
            const auto gdal = test::gdal_outlines(holes.data, W, H, 1, x0, y0, cell);
            EXPECT_EQ(scanned.n, 1);
            EXPECT_EQ(gdal.regions, 1);
            EXPECT_NEAR(outline_length(scanned.p, scanned.n), gdal.length, 1e-9 * cell);
            EXPECT_GE(scanned.p[0].ncontour, 2 * int(kOutlineIndexFrom));
        }
    }
    std::free(holes.data);
    std::free(classes.data);
}

TEST(BandPolygons, MaskAndOutputOrder)
{
    // Regions finished by row 7 come out at row 7, before any region of
    // higher id that is still open; the rest at the end.
    const int W = 6, H = 20;
    Workspace w;
    ndvi_layer_t *L = hand_layer(w.ws, std::vector<float>(size_t(W) * H, 1.f), W, H);
    ndvi_mask_reset(&w.ws, L);
    auto set = [&](int c, int r) { w.ws.mask.data[r * W + c] = 1; };
    for (int r = 0; r < 20; ++r) set(0, r);  // id 0: a column over all rows
    set(3, 1);                               // id 1: a cell low down
    set(5, 15);                              // id 2: a cell high up
    OutlineSet out;
    out.n = ndvi_mask_polygonize(nullptr, &w.ws, 1, &out.p);
    ASSERT_EQ(out.n, 3);
    EXPECT_EQ(out.p[0].contours[0].points[0], 3);  // the low cell first
    EXPECT_EQ(out.p[1].contours[0].points[0], 0);  // then by id: the column
    EXPECT_EQ(out.p[2].contours[0].points[0], 5);
    Workspace none;
    EXPECT_EQ(ndvi_mask_polygonize(nullptr, &none.ws, 1, &out.p), 0);
    EXPECT_EQ(ndvi_map_polygonize(nullptr, &none.ws, 1, &out.p), 0);
}

}  // namespace
}  // namespace varelto::dem
