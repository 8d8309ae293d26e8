#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/project_fixture.h"
#include "coordinates/testing/pile_scene.h"
#include "dem.h"
#include "densestore/testing/densestore_fixture.h"
#include "export/las/las_writer.h"
#include "testing/export_judges.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;
using varelto::test::Project;
using varelto::test::Xyz;

std::string slurp(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// A project with tie points (some without coordinates, some seen fewer than
// three times), dense points in two tiles, and one measurement object of
// each kind over ground points (one id naming no ground point).
struct PointScene {
    explicit PointScene(double origin = 0, double spread = 1.0) : p(1, 4)
    {
        vexa_t *ctx = p.ctx.get();
        for (int i = 0; i < 12; ++i) {
            const int id = i % 4 == 3 ? p.ctx.add_point({1, 2}) : p.ctx.add_point({1, 2, 3});
            wpt_t *w = vexa_get_wpt(ctx, id);
            w->x = origin + spread * (i * 3.25 + 0.0000013 * i);
            w->y = origin - spread * (i * 1.5 + 0.1234567);
            w->z = 100 + i * 0.5;
            w->coord = i != 5;
            w->red = uint8_t(20 * i), w->green = uint8_t(255 - i), w->blue = uint8_t(i * 7 % 256);
        }
        varelto::test::lay_grid(ctx, 2, 1, 1, 10.0, origin, origin, 0);
        std::vector<Xyz> dense;
        for (int i = 0; i < 50; ++i) dense.push_back({origin + 0.37 * i + 0.01, origin + 0.19 * i + 0.02, 1 + 0.05 * i});
        dense_ok = varelto::test::store_dense_points(ctx, dense);
        auto gpt = [&](double x, double y, double z) { return varelto::test::add_ground_point(ctx, {x, y, z}); };
        const int a = gpt(1, 2, 3), b = gpt(4, 5, 6), c = gpt(7, 8, 9.0005), d = gpt(10, 11, 12);
        const int one[] = {a}, three[] = {a, 999, b, c}, four[] = {a, b, c, d};
        vexa_insert_line(ctx, 1, one);
        vexa_insert_line(ctx, 4, three);
        vexa_insert_pline(ctx, 4, three);
        vexa_insert_curve(ctx, 4, four);
        vexa_insert_surface(ctx, 4, four);
        std::snprintf(ctx->line[1].name, sizeof ctx->line[1].name, "road\nedge");
        std::snprintf(ctx->surface[0].name, sizeof ctx->surface[0].name, "roof");
        const int pile = varelto::test::add_pile(ctx, {{0, 0, 0}, {5, 0, 0}, {5, 5, 0}}, 0);
        geo_t *g = vexa_get_pile(ctx, pile);
        g->nex = 2;
        g->exs = static_cast<double *>(safe_malloc(sizeof(double) * 6));
        const double ex[6] = {1, 1, 2, 2, 2, 3};
        std::memcpy(g->exs, ex, sizeof ex);
        vexa_insert_point(ctx, b);
        vexa_insert_point(ctx, 999);
    }
    vexa_t *ctx() const { return p.ctx.get(); }
    std::string file(const char *name) const { return p.dir.file(name); }
    Project p;
    bool dense_ok = false;
};

TEST(PointExport, CsvAndXyzTexts)
{
    PointScene s;
    ASSERT_TRUE(s.p.ok);
    ASSERT_TRUE(s.dense_ok);
    vexa_t *ctx = s.ctx();
    struct Case {
        int type;
        std::vector<std::string> want;  // empty: checked below
    } cases[] = {
        {2, {"[line:1]", "1.000,2.000,3.000", "[line:road edge]", "1.000,2.000,3.000", "4.000,5.000,6.000",
             "7.000,8.000,9.001"}},
        {3, {"[polyline:1]", "1.000,2.000,3.000", "4.000,5.000,6.000", "7.000,8.000,9.001"}},
        {5, {"[surface:roof]", "1.000,2.000,3.000", "4.000,5.000,6.000", "7.000,8.000,9.001", "10.000,11.000,12.000"}},
        {6, {"[pile:1]", "1.000,1.000,2.000", "2.000,2.000,3.000"}},
        {7, {"4.000,5.000,6.000"}},
        {42, {}},
    };
    for (const Case &c : cases) {
        const std::string f = s.file("objects.csv");
        ASSERT_EQ(vexa_export_csv(ctx, f.c_str(), c.type), 1) << c.type;
        EXPECT_EQ(lines_of(slurp(f)), c.want) << "type " << c.type;
    }
    // Tie points: one row per point with coordinates, at the printed precision.
    const std::string tie_csv = s.file("tie.csv"), tie_xyz = s.file("tie.xyz");
    ASSERT_EQ(vexa_export_csv(ctx, tie_csv.c_str(), 0), 1);
    ASSERT_EQ(vexa_export_xyz(ctx, tie_xyz.c_str(), 0), 1);
    const auto csv = lines_of(slurp(tie_csv)), xyz = lines_of(slurp(tie_xyz));
    ASSERT_EQ(csv.size(), 11u);
    ASSERT_EQ(xyz.size(), 11u);
    for (size_t k = 0, i = 0; i < size_t(ctx->nwpt); ++i) {
        const wpt_t &w = ctx->wpt[i];
        if (!w.coord) continue;
        double x, y, z, X, Y, Z;
        int r, g, b;
        ASSERT_EQ(std::sscanf(csv[k].c_str(), "%lf,%lf,%lf,%d,%d,%d", &x, &y, &z, &r, &g, &b), 6);
        ASSERT_EQ(std::sscanf(xyz[k].c_str(), "%lf %lf %lf", &X, &Y, &Z), 3);
        EXPECT_NEAR(x, w.x, 5e-7);
        EXPECT_NEAR(X, w.x, 5e-7);
        EXPECT_NEAR(Y, w.y, 5e-7);
        EXPECT_NEAR(Z, w.z, 5e-7);
        EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{w.red, w.green, w.blue}));
        ++k;
    }
    // Dense points: every stored point once, with its normal in the XYZ.
    const std::string dense_csv = s.file("dense.csv"), dense_xyz = s.file("dense.xyz");
    ASSERT_EQ(vexa_export_csv(ctx, dense_csv.c_str(), 1), 1);
    ASSERT_EQ(vexa_export_xyz(ctx, dense_xyz.c_str(), 1), 1);
    EXPECT_EQ(lines_of(slurp(dense_csv)).size(), 50u);
    const auto dl = lines_of(slurp(dense_xyz));
    ASSERT_EQ(dl.size(), 50u);
    double sum = 0;
    for (const std::string &l : dl) {
        double v[6];
        ASSERT_EQ(std::sscanf(l.c_str(), "%lf %lf %lf %lf %lf %lf", v, v + 1, v + 2, v + 3, v + 4, v + 5), 6) << l;
        EXPECT_EQ(v[5], 1.0);
        sum += v[2];
    }
    EXPECT_NEAR(sum, 50 + 0.05 * 49 * 50 / 2, 1e-4);
    for (int t = 0; t < ctx->ntile; ++t) EXPECT_EQ(ctx->tile[t].dpt, nullptr) << "tile " << t << " left loaded";
    // Formats that take only points refuse other kinds; a failed write keeps the file.
    const std::string keep = s.file("keep.xyz");
    std::ofstream(keep) << "kept\n";
    EXPECT_EQ(vexa_export_xyz(ctx, keep.c_str(), 2), 0);
    EXPECT_EQ(vexa_export_las(ctx, keep.c_str(), 5), 0);
    EXPECT_EQ(slurp(keep), "kept\n");
    EXPECT_EQ(vexa_export_csv(ctx, "/nonexistent/folder/a.csv", 0), 0);
}

// LAS files as loaders.gl reads them: version, format and record size, the
// scale and offset, count and bounds equal to the points', coordinates
// within half a scale unit and colours as stored.
TEST(PointExport, LasReadByLoadersGl)
{
    VARELTO_REQUIRE(varelto::test::tool_for_check("node"), "node is not installed");
    VARELTO_REQUIRE(!varelto::test::deps_setting("VARELTO_NODE_MODULES").empty(),
                    "the LAS reader's node modules are not installed (scripts/install-deps.sh)");
    struct Case {
        const char *name;
        int type, usepos;
        double origin, spread, want_scale;
    } cases[] = {
        {"tie points, no positions", 0, 0, 0, 1, 1e-6},
        {"tie points with positions", 0, 1, 0, 1, 1e-3},
        {"dense points", 1, 0, 0, 1, 1e-6},
        {"5 km local block", 0, 0, 0, 150, 1e-5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PointScene s(c.origin, c.spread);
        ASSERT_TRUE(s.dense_ok);
        vexa_t *ctx = s.ctx();
        ctx->poscfg.usepos = c.usepos;
        const std::string las = s.file("points.las");
        ASSERT_EQ(vexa_export_las(ctx, las.c_str(), c.type), 1);
        const test::ToolRun r = test::loaders_gl_las(las, s.p.dir.path().string());
        ASSERT_TRUE(r.ok) << r.out;
        const auto lines = lines_of(r.out);
        ASSERT_FALSE(lines.empty());
        const std::string &h = lines[0];
        EXPECT_NE(h.find("\"major\":1,\"minor\":2,\"format\":2,\"record\":26"), std::string::npos) << h;
        // The expected points and offset.
        std::vector<std::array<double, 6>> want;
        double offset[3] = {0, 0, 0};
        int n = 0;
        for (int i = 0; i < ctx->nwpt; ++i) {
            const wpt_t &w = ctx->wpt[i];
            if (!w.coord) continue;
            if (c.type == 0) want.push_back({w.x, w.y, w.z, double(w.red), double(w.green), double(w.blue)});
            if (w.nxpt < 3) continue;
            offset[0] += w.x, offset[1] += w.y, offset[2] += w.z;
            ++n;
        }
        for (double &o : offset) o /= n;
        if (c.type == 1) {
            for (int i = 0; i < 50; ++i)
                want.push_back({c.origin + 0.37 * i + 0.01, c.origin + 0.19 * i + 0.02, 1 + 0.05 * i, 0, 0, 0});
        }
        char frag[200];
        std::snprintf(frag, sizeof frag, "\"count\":%zu,", want.size());
        EXPECT_NE(h.find(frag), std::string::npos) << h;
        double scale[3], off[3], mins[3], maxs[3];
        ASSERT_EQ(std::sscanf(h.substr(h.find("\"scale\":")).c_str(), "\"scale\":[%lf,%lf,%lf]", scale, scale + 1,
                              scale + 2),
                  3)
            << h;
        ASSERT_EQ(std::sscanf(h.substr(h.find("\"offset\":")).c_str(), "\"offset\":[%lf,%lf,%lf]", off, off + 1,
                              off + 2),
                  3);
        ASSERT_EQ(std::sscanf(h.substr(h.find("\"mins\":")).c_str(), "\"mins\":[%lf,%lf,%lf]", mins, mins + 1, mins + 2),
                  3);
        ASSERT_EQ(std::sscanf(h.substr(h.find("\"maxs\":")).c_str(), "\"maxs\":[%lf,%lf,%lf]", maxs, maxs + 1, maxs + 2),
                  3);
        for (int k = 0; k < 3; ++k) {
            EXPECT_DOUBLE_EQ(scale[k], c.want_scale);
            EXPECT_NEAR(off[k], offset[k], 1e-9);
        }
        ASSERT_EQ(lines.size(), want.size() + 1);
        double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
        for (size_t i = 0; i < want.size(); ++i) {
            double v[6];
            ASSERT_EQ(std::sscanf(lines[i + 1].c_str(), "%lf %lf %lf %lf %lf %lf", v, v + 1, v + 2, v + 3, v + 4, v + 5),
                      6);
            for (int k = 0; k < 3; ++k) {
                EXPECT_LE(std::fabs(v[k] - want[i][k]), c.want_scale / 2 + 1e-9) << "point " << i << " axis " << k;
                lo[k] = std::min(lo[k], want[i][k]);
                hi[k] = std::max(hi[k], want[i][k]);
            }
            if (c.type == 0) {
                for (int k = 3; k < 6; ++k) EXPECT_EQ(v[k], want[i][k]) << "point " << i;
            }
        }
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(mins[k], lo[k], c.want_scale / 2 + 1e-9);
            EXPECT_NEAR(maxs[k], hi[k], c.want_scale / 2 + 1e-9);
        }
    }
}

TEST(PointExport, LasScaleGrowsInsteadOfWrapping)
{
    const double offset[3] = {1000, 2000, 0};
    struct Case {
        double reach, want;
    } cases[] = {{2000, 1e-6}, {2200, 1e-5}, {5000, 1e-5}, {30000, 1e-4}};
    for (const Case &c : cases) {
        LasBox box;
        for (int k = 0; k < 3; ++k) box.min[k] = offset[k] - 1, box.max[k] = offset[k] + c.reach;
        EXPECT_NEAR(las_fitting_scale(1e-6, offset, box), c.want, c.want * 1e-9) << c.reach;
    }
    // No tie points: offset 0, no points, an empty LAS file that still reads.
    Project p(1, 0);
    const std::string las = p.dir.file("empty.las");
    ASSERT_EQ(vexa_export_las(p.ctx.get(), las.c_str(), 0), 1);
    EXPECT_EQ(fs::file_size(las), 227u);
}

// DXF drawings as ezdxf reads them strictly: R12, no audit error, and the
// entities per layer of each kind of data.
TEST(PointExport, DxfReadByEzdxf)
{
    VARELTO_REQUIRE(varelto::test::tool_for_check("python3"), "python3 is not installed");
    PointScene s;
    ASSERT_TRUE(s.dense_ok);
    vexa_t *ctx = s.ctx();
    struct Case {
        int type;
        std::vector<std::string> layers;  // lines after version and audit
    } cases[] = {
        {0, {"main POINT:11"}},
        {1, {"main POINT:50"}},
        {2, {"main LINE:2"}},                    // the 1-point line gives nothing
        {3, {"main POLYLINE/3:1"}},
        {4, {"main POLYLINE/4:1"}},
        {5, {"main POLYLINE/5:1"}},              // a closed ring of 4 points
        {6, {"pile1 POLYLINE/4:1", "tri1 POINT:2"}},
        {7, {"point POINT:1"}},
        {9, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        const std::string dxf = s.file("out.dxf");
        ASSERT_EQ(vexa_export_dxf(ctx, dxf.c_str(), c.type), 1);
        const test::ToolRun r = test::ezdxf_summary(dxf, s.p.dir.path().string());
        ASSERT_TRUE(r.ok) << r.out;
        std::vector<std::string> want = {"version AC1009", "audit 0"};
        want.insert(want.end(), c.layers.begin(), c.layers.end());
        EXPECT_EQ(lines_of(r.out), want) << r.out;
        // GDAL's reader counts the same entities per layer.
        if (!varelto::test::tool_for_check("ogrinfo")) continue;
        std::map<std::string, int> ezdxf_counts, ogr_counts;
        for (const std::string &l : c.layers) {
            std::istringstream in(l);
            std::string layer, item;
            in >> layer;
            while (in >> item) ezdxf_counts[layer] += std::stoi(item.substr(item.rfind(':') + 1));
        }
        const test::ToolRun o = test::run_tool(
            "ogrinfo -ro -q -dialect SQLITE -sql 'SELECT Layer, COUNT(*) AS n FROM entities GROUP BY Layer' " +
            test::shell_quote(dxf));
        ASSERT_TRUE(o.ok) << o.out;
        std::istringstream in(o.out);
        std::string line, layer;
        while (std::getline(in, line)) {
            char name[128];
            int n = 0;
            if (std::sscanf(line.c_str(), "  Layer (String) = %127s", name) == 1) layer = name;
            if (std::sscanf(line.c_str(), "  n (Integer) = %d", &n) == 1) ogr_counts[layer] = n;
        }
        EXPECT_EQ(ogr_counts, ezdxf_counts) << o.out;
    }
    // Polygons: every contour, holes too, as an open polyline on "Polygon".
    std::vector<double> outer = {0, 0, 10, 0, 10, 10, 0, 10}, hole = {2, 2, 4, 2, 4, 4};
    clip_contour_t contours[2] = {{4, outer.data(), 0}, {3, hole.data(), 1}};
    gpc_polygon polygon{2, contours};
    const std::string dxf = s.file("polygons.dxf");
    ASSERT_EQ(vexa_export_gpc_polygon(ctx, 1, &polygon, dxf.c_str()), 1);
    const test::ToolRun r = test::ezdxf_summary(dxf, s.p.dir.path().string());
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"version AC1009", "audit 0", "Polygon POLYLINE/3:1 POLYLINE/4:1"}));
    EXPECT_EQ(vexa_export_gpc_polygon(ctx, -1, &polygon, dxf.c_str()), 0);
    EXPECT_EQ(vexa_export_gpc_polygon(ctx, 1, nullptr, dxf.c_str()), 0);
}

}  // namespace
}  // namespace varelto::dem
