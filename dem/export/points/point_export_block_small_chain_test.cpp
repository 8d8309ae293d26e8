// The point exports of block-small after the chain's dense step: its tie
// points and dense points as CSV and XYZ (one row per stored point, values
// to the printed precision) and as LAS, read by loaders.gl.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "chain.h"
#include "core/testing/store_fixture.h"
#include "dem.h"
#include "testing/export_judges.h"
#include "vexa/densestore.h"
#include "vexa/store.h"

namespace varelto::dem {
namespace {

namespace chain = varelto::test::chain;

// A stored point as the exports should give it: x, y, z, then three more
// values (the dense store's normal, or the colour of a tie point).
using Row = std::array<double, 6>;

struct DenseStepProject {
    varelto::test::ScratchDir scratch;
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    bool load()
    {
        if (!chain::copy_step(chain::kDense, scratch.path() / "p")) return false;
        const std::string project = (scratch.path() / "p" / "local.qva").string();
        return vexa_import(ctx, project.c_str(), 0) > 0 && vexa_import_tile(ctx) == 1 && ctx->ntile > 0 &&
               (ctx->nwpt > 0 || vexa_import_wpt(ctx) > 0);
    }
    std::vector<Row> tie_points() const
    {
        std::vector<Row> out;
        for (int i = 0; i < ctx->nwpt; ++i) {
            const wpt_t &w = ctx->wpt[i];
            if (w.coord) out.push_back({w.x, w.y, w.z, double(w.red), double(w.green), double(w.blue)});
        }
        return out;
    }
    // Every tile's dense points in tile order: x, y, z, normal; and colours.
    void dense_points(std::vector<Row> &rows, std::vector<std::array<int, 3>> &colours) const
    {
        ASSERT_EQ(vexa_begin_import_dpt(ctx), 1);
        for (int t = 0; t < ctx->ntile; ++t) {
            vexa_import_dpt(ctx, t);
            const tile_t &tile = ctx->tile[t];
            for (int i = 0; i < tile.ndpt && tile.dpt; ++i) {
                const dpoint_t &p = tile.dpt[i];
                rows.push_back({p.x, p.y, p.z, p.nx, p.ny, p.nz});
                colours.push_back({p.red, p.green, p.blue});
            }
            vexa_free_dpt(ctx, t);
        }
        vexa_end_import_dpt(ctx);
    }
};

// The file's rows of `fields` numbers separated by `sep` against the
// expected rows: coordinates within `tol`, the values after them within
// `tail_tol`.
void expect_rows(const std::string &file, char sep, int fields, const std::vector<Row> &want, double tol,
                 double tail_tol)
{
    std::ifstream in(file);
    std::string line;
    size_t n = 0, bad = 0;
    while (std::getline(in, line)) {
        if (n >= want.size()) {
            ++n;
            continue;
        }
        std::replace(line.begin(), line.end(), sep, ' ');
        double v[6] = {};
        const int got = std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf", v, v + 1, v + 2, v + 3, v + 4, v + 5);
        bool ok = got == fields;
        for (int k = 0; k < fields && ok; ++k) ok = std::fabs(v[k] - want[n][size_t(k)]) <= (k < 3 ? tol : tail_tol);
        if (!ok && bad++ < 5) ADD_FAILURE() << file << " row " << n << ": " << line;
        ++n;
    }
    EXPECT_EQ(n, want.size()) << file;
    EXPECT_EQ(bad, 0u) << file;
}

TEST(PointExportChain, TieAndDensePointsAsText)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kDense);
    DenseStepProject p;
    ASSERT_TRUE(p.load());
    const std::vector<Row> tie = p.tie_points();
    ASSERT_GT(tie.size(), 1000u);
    std::vector<Row> dense;
    std::vector<std::array<int, 3>> colours;
    p.dense_points(dense, colours);
    ASSERT_GT(dense.size(), 10000u);
    const std::string tie_csv = p.scratch.file("tie.csv"), tie_xyz = p.scratch.file("tie.xyz");
    const std::string dense_csv = p.scratch.file("dense.csv"), dense_xyz = p.scratch.file("dense.xyz");
    ASSERT_EQ(vexa_export_csv(p.ctx, tie_csv.c_str(), 0), 1);
    ASSERT_EQ(vexa_export_xyz(p.ctx, tie_xyz.c_str(), 0), 1);
    ASSERT_EQ(vexa_export_csv(p.ctx, dense_csv.c_str(), 1), 1);
    ASSERT_EQ(vexa_export_xyz(p.ctx, dense_xyz.c_str(), 1), 1);
    expect_rows(tie_csv, ',', 6, tie, 5e-7 + 1e-8, 0);
    expect_rows(tie_xyz, ' ', 3, tie, 5e-7 + 1e-8, 0);
    expect_rows(dense_xyz, ' ', 6, dense, 5e-7 + 1e-8, 5e-7 + 1e-8);
    std::vector<Row> dense_rgb = dense;
    for (size_t i = 0; i < dense.size(); ++i)
        for (int k = 0; k < 3; ++k) dense_rgb[i][size_t(3 + k)] = colours[i][size_t(k)];
    expect_rows(dense_csv, ',', 6, dense_rgb, 5e-7 + 1e-8, 0);
}

TEST(PointExportChain, LasReadByLoadersGl)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kDense);
    VARELTO_REQUIRE(varelto::test::tool_for_check("node"), "node is not installed");
    VARELTO_REQUIRE(!varelto::test::deps_setting("VARELTO_NODE_MODULES").empty(),
                    "the LAS reader's node modules are not installed (scripts/install-deps.sh)");
    DenseStepProject p;
    ASSERT_TRUE(p.load());
    // The offset: the mean of the tie points with coordinates seen at least
    // three times; the scale: millimetres with positions, else micrometres.
    double offset[3] = {0, 0, 0};
    int n = 0;
    for (int i = 0; i < p.ctx->nwpt; ++i) {
        const wpt_t &w = p.ctx->wpt[i];
        if (!w.coord || w.nxpt < 3) continue;
        offset[0] += w.x, offset[1] += w.y, offset[2] += w.z;
        ++n;
    }
    ASSERT_GT(n, 0);
    for (double &o : offset) o /= n;
    std::vector<Row> dense;
    std::vector<std::array<int, 3>> colours;
    p.dense_points(dense, colours);
    const std::vector<Row> tie = p.tie_points();
    for (int type : {0, 1}) {
        SCOPED_TRACE(type == 0 ? "tie points" : "dense points");
        const std::vector<Row> &want = type == 0 ? tie : dense;
        const std::string las = p.scratch.file(type == 0 ? "tie.las" : "dense.las");
        ASSERT_EQ(vexa_export_las(p.ctx, las.c_str(), type), 1);
        const long shown = 20000;
        const test::ToolRun r = test::loaders_gl_las(las, p.scratch.path().string(), shown);
        ASSERT_TRUE(r.ok) << r.out.substr(0, 2000);
        std::vector<std::string> lines;
        {
            size_t at = 0, nl;
            while ((nl = r.out.find('\n', at)) != std::string::npos) {
                lines.push_back(r.out.substr(at, nl - at));
                at = nl + 1;
            }
        }
        ASSERT_FALSE(lines.empty());
        const std::string &h = lines[0];
        EXPECT_NE(h.find("\"major\":1,\"minor\":2,\"format\":2,\"record\":26"), std::string::npos) << h;
        char count[64];
        std::snprintf(count, sizeof count, "\"count\":%zu,", want.size());
        EXPECT_NE(h.find(count), std::string::npos) << h;
        double scale[3], off[3], mins[3], maxs[3];
        ASSERT_EQ(std::sscanf(h.substr(h.find("\"scale\":")).c_str(), "\"scale\":[%lf,%lf,%lf]", scale, scale + 1, scale + 2), 3);
        ASSERT_EQ(std::sscanf(h.substr(h.find("\"offset\":")).c_str(), "\"offset\":[%lf,%lf,%lf]", off, off + 1, off + 2), 3);
        ASSERT_EQ(std::sscanf(h.substr(h.find("\"mins\":")).c_str(), "\"mins\":[%lf,%lf,%lf]", mins, mins + 1, mins + 2), 3);
        ASSERT_EQ(std::sscanf(h.substr(h.find("\"maxs\":")).c_str(), "\"maxs\":[%lf,%lf,%lf]", maxs, maxs + 1, maxs + 2), 3);
        const double s = p.ctx->poscfg.usepos ? 1e-3 : 1e-6;
        double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
        for (const Row &w : want)
            for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], w[size_t(k)]), hi[k] = std::max(hi[k], w[size_t(k)]);
        for (int k = 0; k < 3; ++k) {
            EXPECT_DOUBLE_EQ(scale[k], s);
            EXPECT_NEAR(off[k], offset[k], 1e-9);
            EXPECT_NEAR(mins[k], lo[k], s / 2 + 1e-8);
            EXPECT_NEAR(maxs[k], hi[k], s / 2 + 1e-8);
        }
        ASSERT_EQ(lines.size(), std::min<size_t>(want.size(), size_t(shown)) + 1);
        size_t bad = 0;
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            double v[6];
            ASSERT_EQ(std::sscanf(lines[i + 1].c_str(), "%lf %lf %lf %lf %lf %lf", v, v + 1, v + 2, v + 3, v + 4, v + 5), 6);
            bool ok = true;
            for (int k = 0; k < 3; ++k) ok = ok && std::fabs(v[k] - want[i][size_t(k)]) <= s / 2 + 1e-8;
            for (int k = 0; k < 3; ++k)
                ok = ok && v[3 + k] == (type == 0 ? want[i][size_t(3 + k)] : double(colours[i][size_t(k)]));
            if (!ok && bad++ < 5) ADD_FAILURE() << "point " << i << ": " << lines[i + 1];
        }
        EXPECT_EQ(bad, 0u);
    }
}

}  // namespace
}  // namespace varelto::dem
