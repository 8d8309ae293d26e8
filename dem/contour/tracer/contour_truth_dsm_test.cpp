// The tracer and the TIN generator on a square of block-small's true DSM
// (dsm.tif, no cell without a height) next to gdal_contour on the same
// cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "testing/contour_judge.h"
#include "testing/dsm_fixture.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;
using test::Polyline;

// Every 25th vertex of `lines`: its distance to the same level of `judge`.
double sampled_worst(const std::vector<Polyline> &lines, const std::vector<Polyline> &judge)
{
    std::vector<Polyline> sample;
    for (const Polyline &l : lines) {
        Polyline s{l.level, {}, {}};
        for (size_t i = 0; i < l.x.size(); i += 25) s.x.push_back(l.x[i]), s.y.push_back(l.y[i]);
        sample.push_back(s);
    }
    const auto d = test::vertex_distances(sample, judge);
    return d.empty() ? 0 : *std::max_element(d.begin(), d.end());
}

TEST(ContourTruthDsm, TracerAndTinGeneratorNextToGdalContour)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const fs::path tif = varelto::test::shared_data_dir() / "block-small" / "dsm.tif";
    truth::Raster r;
    std::string error;
    ASSERT_TRUE(truth::read_raster(tif, r, error)) << error;
    const double cell = r.geotransform[1];
    // A 300-cell square of it as one tile (rows from the south) and as the
    // GeoTIFF that gdal_contour reads.
    constexpr int kSide = 300, kI0 = 400, kJ0 = 350;  // column and row of its north-west cell
    const double x0 = r.geotransform[0] + kI0 * cell, y0 = r.geotransform[3] - (kJ0 + kSide) * cell;
    dsm_t d = make_dsm(
        1, 1, kSide, kSide, cell,
        [&](int, int i, int j) { return r.values[size_t(kJ0 + kSide - 1 - j) * r.width + kI0 + i]; }, x0, y0);
    d.minh = FLT_MAX;
    for (int k = 0; k < kSide * kSide; ++k) d.minh = std::min(d.minh, d.tiles[0].data[k]);
    varelto::test::ScratchDir dir;
    const std::string crop = dir.file("crop.tif");
    ASSERT_TRUE(test::write_grid_tiff(crop, std::vector<float>(d.tiles[0].data, d.tiles[0].data + kSide * kSide),
                                      kSide, kSide, x0, y0, cell));
    varelto::test::Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();

    // The tracer at 1 m, thresholds 0 (no data at or below the minimum).
    contour_block_t block{};
    ASSERT_EQ(vexa_gen_contour(ctx, 1.0, &d, &block, 0, 0), 1);
    ASSERT_EQ(vexa_begin_import_contour(ctx), 1);
    contour_tile_t tile{};
    ASSERT_EQ(vexa_import_contour_tile(ctx, &tile), 1);
    vexa_end_import_contour(ctx);
    const std::vector<Polyline> traced = test::tile_lines(tile);
    vexa_free_contour_tile(&tile);
    std::vector<Polyline> judge;
    ASSERT_TRUE(test::gdal_contour_lines(crop, 1.0, 0, dir.path().string(), judge));
    std::vector<double> a, b;
    for (const auto &[l, v] : test::by_level(traced)) a.push_back(l);
    for (const auto &[l, v] : test::by_level(judge))
        if (l > d.minh) b.push_back(l);
    EXPECT_EQ(a, b);
    const double tracer_worst = sampled_worst(traced, judge) / cell;
    EXPECT_LT(tracer_worst, 1.0);

    // The TIN generator from the lowest tie point (here 740.25) at 500 mm.
    wpt_t w{};
    w.z = 740.25;
    w.nxpt = 3;
    w.coord = 1;
    ctx->wpt = &w;
    ctx->nwpt = 1;
    contour_tile_t out{};
    vexa_gen_contour_tin(ctx, 500, &d, &out);
    ctx->wpt = nullptr;
    ctx->nwpt = 0;
    const std::vector<Polyline> tin = test::tile_lines(out);
    vexa_free_contour_tile(&out);
    std::vector<Polyline> judge_tin;
    const fs::path other = dir.path() / "tin";
    fs::create_directories(other);
    ASSERT_TRUE(test::gdal_contour_lines(crop, 0.5, 740.25, other.string(), judge_tin));
    a.clear();
    b.clear();
    for (const auto &[l, v] : test::by_level(tin)) a.push_back(l);
    for (const auto &[l, v] : test::by_level(judge_tin))
        if (l >= 740.25) b.push_back(l);
    EXPECT_EQ(a, b);
    const double tin_worst = sampled_worst(tin, judge_tin) / cell;
    EXPECT_LT(tin_worst, 1.0);
    std::printf("dsm.tif next to gdal_contour (every 25th vertex): tracer %.3f cells, TIN %.3f cells\n", tracer_worst,
                tin_worst);
    vexa_free_contour(&block);
    vexa_free_dsm(&d);
}

}  // namespace
}  // namespace varelto::dem
