// Contours of block-small's DSM (a copy of the ortho step's project) at 1 m:
// the tile step ahead of the smoothing against gdal_contour on the DSM's
// GeoTIFF from vexa_export_dsm_tiff (same levels and line counts, every
// vertex of either set on a line of the other) and on a GeoTIFF of the tile's
// own heights (to 1e-6 cell), the smoothing's distance to it, and the product
// job's contour stage on the same copy with the DXF and CSV exports of what
// it stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "chain.h"
#include "contour/square/contour_square.h"
#include "core/testing/project_fixture.h"
#include "dem.h"
#include "testing/contour_judge.h"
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
    ASSERT_GT(vexa_import_dsm(ctx, &dsm), 0);
    ASSERT_TRUE(dsm.proj1 == 0 && dsm.proj2 == 0 && dsm.proj3 == 1 && dsm.proj4 == 0 && dsm.proj5 == 1);
    const std::string tif = p.scratch.file("dsm.tif");
    ASSERT_EQ(vexa_export_dsm_tiff(ctx, &dsm, tif.c_str()), 1);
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
        if (t > 0) ASSERT_EQ(vexa_import_contour_tile(ctx, &tile), 1);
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
    // ezdxf (strict read, audit) and GDAL's reader (one polyline per stored
    // line, every vertex at its layer's height, every layer declared).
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
    vexa_free_contour(&back);
    vexa_free_contour(&contour);
    vexa_free_dsm(&dsm);
}

}  // namespace
}  // namespace varelto::dem
