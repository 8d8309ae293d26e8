// Contours of block-small's DSM (a copy of the ortho step's project) at 1 m:
// the tile step ahead of the smoothing against gdal_contour on the DSM's
// GeoTIFF from vexa_export_dsm_tiff (same levels and line counts, every
// vertex of either set on a line of the other) and on a GeoTIFF of the tile's
// own heights (to 1e-6 cell), the smoothing's distance to it, and the product
// job's contour stage on the same copy with the DXF and CSV exports of what
// it stored. The tracer and the TIN generator on block-small's true DSM
// (dsm.tif) stored as the DSM of such a copy, against gdal_contour on
// dsm.tif.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chain.h"
#include "contour/square/contour_square.h"
#include "core/testing/project_fixture.h"
#include "dem.h"
#include "testing/contour_judge.h"
#include "testing/dsm_fixture.h"
#include "testing/export_judges.h"
#include "testing/ortho_step_project.h"
#include "testing/product_job_fixture.h"

namespace varelto::dem {
namespace {

using test::OrthoStepProject;
using test::Polyline;

// Lines moved by the level plane's centre, as the GeoTIFF places the DSM.
std::vector<Polyline> shifted(std::vector<Polyline> lines, const dsm_t &d)
{
    for (Polyline &l : lines) {
        for (double &x : l.x) x += d.proj7;
        for (double &y : l.y) y += d.proj8;
        l.level += d.proj9;
    }
    return lines;
}

TEST(ContourChain, MarchingSquaresMatchGdalContourOnTheDsm)
{
    VARELTO_REQUIRE_CHAIN_STEP(varelto::test::chain::kOrtho);
    OrthoStepProject p;
    ASSERT_TRUE(p.ok) << p.error;
    vexa_t *ctx = p.ctx.get();
    dsm_t dsm{};
    const std::string tif = p.export_dsm(dsm);
    ASSERT_FALSE(tif.empty()) << "no DSM in the map frame, or its GeoTIFF failed";
    const double base = std::ceil(double(dsm.minh));
    std::vector<Polyline> judge;
    ASSERT_TRUE(test::gdal_contour_lines(tif, 1.0, base + dsm.proj9, p.scratch.path().string(), judge));
    ASSERT_FALSE(judge.empty());

    ASSERT_EQ(vexa_begin_import_dsm(ctx), 1);
    std::vector<Polyline> raw, smooth;
    for (int h = 0; h < dsm.nx * dsm.ny; ++h) {
        contour_tile_t tile{};
        tile.col = h % dsm.nx;
        tile.row = h / dsm.nx;
        const auto outcome = contour::contour_tile_square(ctx, &dsm, h, base, 1.0, &tile);
        if (outcome == contour::TileOutcome::no_grid) continue;
        ASSERT_EQ(outcome, contour::TileOutcome::contoured);
        const auto before = test::tile_lines(tile);
        contour_smooth(&tile, 1.0);
        const auto after = test::tile_lines(tile);
        ASSERT_EQ(before.size(), after.size());
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(before[i].x, after[i].x);
            EXPECT_EQ(before[i].y.size(), after[i].y.size());
        }
        raw.insert(raw.end(), before.begin(), before.end());
        smooth.insert(smooth.end(), after.begin(), after.end());
        vexa_free_contour_tile(&tile);
    }
    vexa_end_import_dsm(ctx);
    ASSERT_EQ(dsm.nx * dsm.ny, 1) << "one tile: lines matched one to one";
    {
        // The tile's heights as stored, in a GeoTIFF of the local frame:
        // gdal_contour on the very same floats gives the same lines to 1e-6
        // cell.
        ASSERT_EQ(vexa_begin_import_dsm(ctx), 1);
        ASSERT_EQ(dsm_import_index(ctx, &dsm, 0), 1);
        vexa_end_import_dsm(ctx);
        const dsm_tile_t &t = dsm.tiles[0];
        ASSERT_NE(t.data, nullptr);
        const std::string exact = p.scratch.file("tile.tif");
        ASSERT_TRUE(test::write_grid_tiff(exact, std::vector<float>(t.data, t.data + size_t(t.nx) * t.ny), t.nx, t.ny,
                                          t.x0, t.y0, t.cell));
        std::vector<Polyline> same;
        ASSERT_TRUE(test::gdal_contour_lines(exact, 1.0, base, p.scratch.path().string(), same));
        const auto a = test::by_level(raw), b = test::by_level(same);
        ASSERT_EQ(a.size(), b.size());
        for (const auto &[level, lines] : a) {
            const auto it = b.find(level);
            ASSERT_NE(it, b.end()) << level;
            EXPECT_EQ(lines.size(), it->second.size()) << level;
        }
        std::vector<double> d1 = test::vertex_distances(raw, same), d2 = test::vertex_distances(same, raw);
        EXPECT_LT(*std::max_element(d1.begin(), d1.end()) / dsm.cell, 1e-6);
        EXPECT_LT(*std::max_element(d2.begin(), d2.end()) / dsm.cell, 1e-6);
        std::printf("on the tile's own heights: vertex distances max %.3g / %.3g cells\n",
                    *std::max_element(d1.begin(), d1.end()) / dsm.cell, *std::max_element(d2.begin(), d2.end()) / dsm.cell);
    }
    raw = shifted(raw, dsm);
    smooth = shifted(smooth, dsm);
    // The same levels; every vertex of either set on a line of the other.
    const auto ours = test::by_level(raw), theirs = test::by_level(judge);
    std::vector<double> levels_ours, levels_theirs;
    size_t differing = 0;
    for (const auto &[level, lines] : ours) {
        levels_ours.push_back(level);
        const auto it = theirs.find(level);
        if (it == theirs.end() || it->second.size() != lines.size()) ++differing;
    }
    for (const auto &[level, lines] : theirs) levels_theirs.push_back(level);
    EXPECT_EQ(levels_ours, levels_theirs);
    std::vector<double> to = test::vertex_distances(raw, judge), from = test::vertex_distances(judge, raw);
    std::sort(to.begin(), to.end());
    std::sort(from.begin(), from.end());
    std::printf("before smoothing: %zu of %zu levels differ in line count; vertex distances ours->gdal max %.3g, "
                "95th %.3g; gdal->ours max %.3g, 95th %.3g cells\n",
                differing, ours.size(), to.back() / dsm.cell, to[to.size() * 95 / 100] / dsm.cell,
                from.back() / dsm.cell, from[from.size() * 95 / 100] / dsm.cell);
    // The same lines per level, each vertex on its match to 1e-6 cell: the
    // GeoTIFF's georeference is the stored header, at which the tiles are
    // gridded, and this DSM lies on no plane (its heights go to the file as
    // they are).
    EXPECT_EQ(differing, 0u);
    EXPECT_LT(to.back() / dsm.cell, 1e-6);
    EXPECT_LT(from.back() / dsm.cell, 1e-6);

    std::vector<double> d = test::vertex_distances(smooth, judge);
    std::sort(d.begin(), d.end());
    std::printf("contours at 1 m: %zu lines, %zu points; after smoothing max %.3f, 95th percentile %.3f cells\n",
                raw.size(), d.size(), d.back() / dsm.cell, d[d.size() * 95 / 100] / dsm.cell);
    vexa_free_dsm(&dsm);
}

TEST(ContourChain, TheProductJobContoursTheDsm)
{
    VARELTO_REQUIRE_CHAIN_STEP(varelto::test::chain::kOrtho);
    OrthoStepProject p;
    ASSERT_TRUE(p.ok) << p.error;
    vexa_t *ctx = p.ctx.get();
    test::Notices notices;
    notices.attach(ctx);
    dsm_t dsm{};
    contour_block_t contour{};
    ASSERT_GT(vexa_import_dsm(ctx, &dsm), 0);
    prd_job_t job{};
    job.kind = 3;
    job.interval = 1.0;
    job.dsm = &dsm;
    job.contour = &contour;
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_prd_thread(ctx, &job, nullptr), 1);
    ASSERT_TRUE(notices.wait_end(3, 300));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("STAGE_UNAVAILABLE"), std::string::npos) << err;
    EXPECT_EQ(notices.cancels, (std::vector<int>{0}));
    contour_block_t back{};
    ASSERT_EQ(vexa_import_contour(ctx, &back), dsm.nx * dsm.ny);
    EXPECT_EQ(back.nx, dsm.nx);
    EXPECT_EQ(back.ny, dsm.ny);
    EXPECT_EQ(back.interval, 1.0);
    ASSERT_EQ(vexa_begin_import_contour(ctx), 1);
    ASSERT_EQ(vexa_import_contour_tile(ctx, &back.tiles[0]), 1);
    EXPECT_GT(back.tiles[0].nlevel, 0);
    // The stored points in file order, in project coordinates.
    std::vector<std::array<double, 3>> stored;
    size_t lines = 0;
    for (int t = 0; t < back.nx * back.ny; ++t) {
        contour_tile_t &tile = back.tiles[t];
        if (t > 0) {
            ASSERT_EQ(vexa_import_contour_tile(ctx, &tile), 1);
        }
        for (int l = 0; l < tile.nlevel; ++l)
            for (int i = 0; i < tile.levels[l].nitem; ++i) {
                const contour_item_t &item = tile.levels[l].items[i];
                lines += item.npoint > 0;
                for (int k = 0; k < item.npoint; ++k)
                    stored.push_back({item.x[k] + dsm.proj7, item.y[k] + dsm.proj8, tile.levels[l].height + dsm.proj9});
            }
        vexa_free_contour_tile(&tile);
    }
    vexa_end_import_contour(ctx);
    ASSERT_FALSE(stored.empty());

    // The exports of the stored set: the CSV row by row; the DXF through
    // ezdxf (strict read, audit), GDAL's reader (one polyline per stored
    // line, every vertex at its layer's height, every layer declared) and
    // the ogrinfo command's feature count.
    const std::string csv = p.scratch.file("contours.csv"), dxf = p.scratch.file("contours.dxf");
    ASSERT_EQ(vexa_export_contour_csv(ctx, &back, csv.c_str()), 1);
    ASSERT_EQ(vexa_export_contour(ctx, &back, dxf.c_str()), 1);
    {
        std::ifstream in(csv);
        std::string row;
        size_t n = 0, off = 0;
        while (std::getline(in, row)) {
            long number = 0;
            double x, y, z;
            ASSERT_EQ(std::sscanf(row.c_str(), "%ld,%lf,%lf,%lf", &number, &x, &y, &z), 4) << row;
            ASSERT_LT(n, stored.size());
            EXPECT_EQ(number, long(n + 1));
            const auto &s = stored[n++];
            off += std::fabs(x - s[0]) > 5e-4 || std::fabs(y - s[1]) > 5e-4 || std::fabs(z - s[2]) > 5e-4;
        }
        EXPECT_EQ(n, stored.size());
        EXPECT_EQ(off, 0u) << "rows off the stored point by more than the printed 0.001";
    }
    VARELTO_REQUIRE(varelto::test::tool_for_check("python3"), "python3 is not installed");
    const std::string script = p.scratch.file("judge_contour_dxf.py");
    std::ofstream(script) << R"(import sys, ezdxf
from osgeo import ogr
doc = ezdxf.readfile(sys.argv[1])
declared = set(l.dxf.name for l in doc.layers)
print('audit', len(doc.audit().errors))
ds = ogr.Open(sys.argv[1])
lines = vertices = off = undeclared = 0
for f in ds.GetLayer(0):
    name = f.GetField('Layer')
    g = f.GetGeometryRef()
    lines += 1
    undeclared += name not in declared
    for i in range(g.GetPointCount()):
        vertices += 1
        off += abs(g.GetZ(i) - float(name[:-1])) > 0.005
print('lines', lines, 'vertices', vertices, 'off', off, 'undeclared', undeclared)
)";
    const test::ToolRun r = test::run_tool(test::system_python() + " " + test::shell_quote(script) + " " + test::shell_quote(dxf));
    ASSERT_TRUE(r.ok) << r.out;
    char want[160];
    std::snprintf(want, sizeof want, "audit 0\nlines %zu vertices %zu off 0 undeclared 0\n", lines, stored.size());
    EXPECT_EQ(r.out, want);
    // ogrinfo counts the same polylines.
    VARELTO_REQUIRE(varelto::test::tool_for_check("ogrinfo"), "ogrinfo (gdal-bin) is not installed");
    const test::ToolRun info = test::run_tool("ogrinfo -ro -so -al " + test::shell_quote(dxf));
    ASSERT_TRUE(info.ok) << info.out;
    EXPECT_NE(info.out.find("Feature Count: " + std::to_string(lines) + "\n"), std::string::npos) << info.out;
    vexa_free_contour(&back);
    vexa_free_contour(&contour);
    vexa_free_dsm(&dsm);
}

// Maximum and 95th percentile of distances, in cells.
struct Spread {
    double max = 0, p95 = 0;
};
Spread spread(std::vector<double> d, double cell)
{
    if (d.empty()) return {};
    std::sort(d.begin(), d.end());
    return {d.back() / cell, d[d.size() * 95 / 100] / cell};
}

std::vector<double> levels_of(const std::vector<Polyline> &lines, double from)
{
    std::vector<double> out;
    for (const auto &[level, group] : test::by_level(lines))
        if (level >= from) out.push_back(level);
    return out;
}

TEST(ContourChain, TracerAndTinGeneratorMatchGdalContourOnTheTrueDsm)
{
    VARELTO_REQUIRE_CHAIN_STEP(varelto::test::chain::kOrtho);
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    namespace fs = std::filesystem;
    const fs::path tif = varelto::test::shared_data_dir() / "block-small" / "dsm.tif";
    truth::Raster r;
    std::string error;
    ASSERT_TRUE(truth::read_raster(tif, r, error)) << error;
    ASSERT_EQ(r.geotransform[2], 0);
    ASSERT_EQ(r.geotransform[4], 0);
    ASSERT_EQ(r.geotransform[5], -r.geotransform[1]);
    OrthoStepProject p;
    ASSERT_TRUE(p.ok) << p.error;
    vexa_t *ctx = p.ctx.get();

    // dsm.tif as the copy's DSM: one tile of its 1100 x 1000 cells, rows from
    // the south, on the level plane through the origin (product coordinates
    // are the GeoTIFF's). The GeoTIFF's origin is the corner of its first
    // pixel, the record's x0, y0 the corner of cell (0, 0), whose height
    // stands at its centre, x0 + 0.5 cell: the pixel centre of the GeoTIFF.
    const double cell = r.geotransform[1];
    dsm_t d = make_dsm(
        1, 1, r.width, r.height, cell,
        [&](int, int i, int j) {
            const float v = r.values[size_t(r.height - 1 - j) * r.width + i];
            return r.has_nodata && v == float(r.nodata) ? float(DEM_NO_DATA) : v;
        },
        r.geotransform[0], r.geotransform[3] - r.height * cell);
    d.proj7 = d.proj8 = d.proj9 = 0;
    d.minh = FLT_MAX;
    d.maxh = -FLT_MAX;
    ASSERT_EQ(vexa_export_dsm_info(ctx, &d), 1);
    ASSERT_EQ(vexa_begin_export_dsm(ctx), 1);
    void *buf = nullptr;
    int cap = 0;
    ASSERT_EQ(vexa_export_dsm(ctx, &d, 0, &cap, &buf), 1);
    safe_free(buf);
    vexa_end_import_dsm(ctx);
    const float minh = d.minh;
    vexa_free_dsm(&d);
    dsm_t dsm{};
    ASSERT_EQ(vexa_import_dsm(ctx, &dsm), 1);
    ASSERT_EQ(dsm.tiles[0].nx, r.width);
    ASSERT_EQ(dsm.tiles[0].ny, r.height);
    ASSERT_EQ(dsm.minh, minh) << "no cell without a height";
    ASSERT_GT(dsm.minh, -1000);

    // The tracer at 1 m, thresholds 0 (no data at or below the minimum).
    contour_block_t block{};
    ASSERT_EQ(vexa_gen_contour(ctx, 1.0, &dsm, &block, 0, 0), 1);
    ASSERT_EQ(vexa_begin_import_contour(ctx), 1);
    contour_tile_t tile{};
    ASSERT_EQ(vexa_import_contour_tile(ctx, &tile), 1);
    vexa_end_import_contour(ctx);
    const std::vector<Polyline> traced = test::tile_lines(tile);
    vexa_free_contour_tile(&tile);
    vexa_free_contour(&block);
    std::vector<Polyline> judge;
    ASSERT_TRUE(test::gdal_contour_lines(tif.string(), 1.0, 0, p.scratch.path().string(), judge));
    // gdal_contour's levels above the minimum (the tracer may lack the one
    // at the minimum).
    EXPECT_EQ(levels_of(traced, -INFINITY), levels_of(judge, std::nextafter(double(dsm.minh), INFINITY)));

    // The TIN generator at 500 mm from the lowest of the project's tie
    // points, loaded as the product job's reload stage loads them.
    ASSERT_EQ(vexa_import_wpt(ctx), 1);
    ASSERT_GT(ctx->nwpt, 0);
    double start = DBL_MAX;
    for (int i = 0; i < ctx->nwpt; ++i)
        if (ctx->wpt[i].nxpt >= 3 && ctx->wpt[i].coord) start = std::fmin(start, ctx->wpt[i].z);
    ASSERT_LT(start, DBL_MAX);
    contour_tile_t out{};
    vexa_gen_contour_tin(ctx, 500, &dsm, &out);
    const std::vector<Polyline> tin = test::tile_lines(out);
    vexa_free_contour_tile(&out);
    std::vector<Polyline> judge_tin;
    const fs::path other = p.scratch.path() / "tin";
    fs::create_directories(other);
    ASSERT_TRUE(test::gdal_contour_lines(tif.string(), 0.5, start, other.string(), judge_tin));
    // gdal_contour's levels from the start up, each the TIN generator's to
    // the decimals the shapefile keeps of it; its lines then carry the TIN
    // generator's level.
    constexpr double kDecimals = 1e-5;
    std::erase_if(judge_tin, [&](const Polyline &l) { return l.level < start - kDecimals; });
    const std::vector<double> tin_levels = levels_of(tin, -INFINITY);
    ASSERT_EQ(tin_levels.size(), levels_of(judge_tin, -INFINITY).size());
    for (Polyline &l : judge_tin) {
        const auto near = std::lower_bound(tin_levels.begin(), tin_levels.end(), l.level - kDecimals);
        ASSERT_TRUE(near != tin_levels.end() && std::fabs(*near - l.level) < kDecimals) << l.level;
        l.level = *near;
    }

    // Every vertex of either set within a cell of the same level's lines of
    // the other (no saddle or raster edge needs more here), but where the
    // TIN generator crosses a triangle's diagonal inside a grid square: the
    // marching squares cut that square straight between its edge crossings,
    // the triangles through a point of the diagonal, which a corner a few mm
    // off the level puts up to the square's diagonal (sqrt 2 cells) away.
    const std::vector<double> dn_to = test::vertex_distances(tin, judge_tin);
    const Spread t_to = spread(test::vertex_distances(traced, judge), cell),
                 t_from = spread(test::vertex_distances(judge, traced), cell), n_to = spread(dn_to, cell),
                 n_from = spread(test::vertex_distances(judge_tin, tin), cell);
    size_t diagonal = 0, k = 0;
    double off_diagonal = 0;
    for (const Polyline &l : tin)
        for (size_t i = 0; i < l.x.size(); ++i, ++k) {
            if (dn_to[k] <= cell) continue;
            // Cell-centre units: a diagonal point has both fractions inside
            // (0, 1), summing to 1 or equal.
            const double u = (l.x[i] - r.geotransform[0]) / cell - 0.5, v = (r.geotransform[3] - l.y[i]) / cell - 0.5;
            const double fu = u - std::floor(u), fv = v - std::floor(v);
            const bool inside = fu > 1e-6 && fu < 1 - 1e-6 && fv > 1e-6 && fv < 1 - 1e-6;
            if (inside && (std::fabs(fu + fv - 1) < 1e-6 || std::fabs(fu - fv) < 1e-6))
                ++diagonal;
            else
                off_diagonal = std::max(off_diagonal, dn_to[k] / cell);
        }
    std::printf("dsm.tif (minimum %.3f), tracer at 1 m: %zu levels, %zu lines (gdal_contour %zu); distances to "
                "gdal_contour max %.3f, 95th %.3f; from it max %.3f, 95th %.3f cells\n",
                dsm.minh, test::by_level(traced).size(), traced.size(), judge.size(), t_to.max, t_to.p95, t_from.max,
                t_from.p95);
    std::printf("TIN at 0.5 m from the lowest tie point %.3f: %zu levels, %zu lines (gdal_contour %zu above it); "
                "distances to gdal_contour max %.3f, 95th %.3f; from it max %.3f, 95th %.3f cells\n",
                start, test::by_level(tin).size(), tin.size(), judge_tin.size(), n_to.max, n_to.p95, n_from.max,
                n_from.p95);
    std::printf("  TIN vertices beyond a cell: %zu, all on a triangle's diagonal inside a square\n", diagonal);
    EXPECT_LT(t_to.max, 1.0);
    EXPECT_LT(t_from.max, 1.0);
    EXPECT_LT(n_from.max, 1.0);
    EXPECT_EQ(off_diagonal, 0);
    EXPECT_LT(n_to.max, std::sqrt(2.0));
    vexa_free_dsm(&dsm);
}

}  // namespace
}  // namespace varelto::dem
