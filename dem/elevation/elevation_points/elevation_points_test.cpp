#include "elevation/elevation_points/elevation_points.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "edges/canny.h"
#include "testing/dsm_fixture.h"
#include "truth/truth.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;
using varelto::test::Project;

std::string read_text(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string &file, const std::string &text)
{
    std::ofstream(file, std::ios::binary) << text;
}

// An overview position of a tile.
struct Spot {
    int tile, r, c;
    auto key() const { return std::tie(tile, r, c); }
    bool operator<(const Spot &o) const { return key() < o.key(); }
    bool operator==(const Spot &o) const { return key() == o.key(); }
    friend void PrintTo(const Spot &s, std::ostream *os) { *os << "(" << s.tile << ":" << s.r << "," << s.c << ")"; }
};

// Stores the record in the project as a DSM (or a DEM) and returns its layout
// read back, tiles unloaded, as the main program holds it.
dsm_t store(Project &p, dsm_t &rec, bool as_dem)
{
    vexa_t *ctx = p.ctx.get();
    dsm_t back{};
    const int n = rec.nx * rec.ny;
    if (!as_dem) {
        EXPECT_EQ(vexa_export_dsm_info(ctx, &rec), 1);
        vexa_begin_export_dsm(ctx);
        void *buf = nullptr;
        int cap = 0;
        for (int t = 0; t < n; ++t) EXPECT_EQ(vexa_export_dsm(ctx, &rec, t, &cap, &buf), 1);
        safe_free(buf);
        vexa_end_import_dsm(ctx);
        EXPECT_EQ(vexa_import_dsm(ctx, &back), n);
    } else {
        rec.type = 10;
        rec.minh = 0;
        rec.maxh = 1;
        EXPECT_EQ(vexa_export_dem_info(ctx, &rec), 1);
        vexa_begin_export_dem(ctx);
        for (int t = 0; t < n; ++t) EXPECT_EQ(vexa_export_dem(ctx, &rec, t), 1);
        vexa_end_export_dem(ctx);
        EXPECT_EQ(vexa_import_dem(ctx, &back), n);
        rec.type = 9;
    }
    return back;
}

elevation_point_t request(dsm_t *rec, const std::string &path, double feature, double common)
{
    elevation_point_t req{};
    req.dsm = rec;
    req.feature_dist = feature;
    req.common_dist = common;
    std::snprintf(req.path, sizeof req.path, "%s", path.c_str());
    return req;
}

// Reads an output file against the record that holds the heights: every
// line must be exactly the line of cell (8c, 8r) of its tile at the cell's
// corner, lines in tile, row, column order and none twice. The positions, in
// file order.
std::vector<Spot> read_points(const std::string &file, const dsm_t &ref)
{
    std::vector<Spot> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        double x = 0, y = 0, h = 0;
        EXPECT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf", &x, &y, &h), 3) << line;
        bool found = false;
        for (int t = 0; t < ref.nx * ref.ny && !found; ++t) {
            const dsm_tile_t &tile = ref.tiles[t];
            const long i = std::lround((x - tile.x0) / tile.cell), j = std::lround((y - tile.y0) / tile.cell);
            if (i < 0 || j < 0 || i >= tile.nx || j >= tile.ny) continue;
            found = true;
            EXPECT_EQ(i % 8, 0) << line;
            EXPECT_EQ(j % 8, 0) << line;
            const float value = tile.data[j * tile.nx + i];
            EXPECT_GT(value, -32768.0f) << line;
            char expected[200];
            std::snprintf(expected, sizeof expected, "%.4f,%.4f,%.4f", tile.x0 + i * tile.cell,
                          tile.y0 + j * tile.cell, double(value));
            EXPECT_EQ(line, expected);
            const Spot s{t, int(j / 8), int(i / 8)};
            if (!out.empty()) {
                EXPECT_LT(out.back(), s) << line;
            }
            out.push_back(s);
        }
        EXPECT_TRUE(found) << line;
    }
    return out;
}

// The overview edge map of a loaded tile, as the export sees it.
std::vector<uint8_t> edges_of(const dsm_tile_t &tile, int &rows, int &cols)
{
    std::vector<uint8_t> overview;
    EXPECT_TRUE(tile_overview(tile, overview, rows, cols));
    std::vector<uint8_t> edge(overview.size());
    EXPECT_EQ(canny(overview.data(), rows, cols, edge.data(), 1.0, 0.5, 0.8, nullptr, nullptr), 1);
    return edge;
}

// Checks the points of one tile against the selection rules: the feature
// points are exactly the edge pixels on the e-grid, and a d x d block holds
// either its feature points or only its centre.
void check_selection(const std::vector<Spot> &points, int tile, const std::vector<uint8_t> &edge, int rows, int cols,
                     int e, int d, const std::set<Spot> &no_data)
{
    std::set<Spot> got;
    for (const Spot &s : points)
        if (s.tile == tile) got.insert(s);
    std::set<Spot> feature;
    for (int r = e / 2; r < rows / e * e; r += e)
        for (int c = e / 2; c < cols / e * e; c += e)
            if (edge[r * cols + c] == 0) feature.insert({tile, r, c});
    std::set<Spot> expected = feature;
    for (int br = 0; br < rows / d; ++br) {
        for (int bc = 0; bc < cols / d; ++bc) {
            bool has_feature = false;
            for (const Spot &f : feature) has_feature |= f.r / d == br && f.c / d == bc;
            if (!has_feature) expected.insert({tile, br * d + d / 2, bc * d + d / 2});
        }
    }
    for (const Spot &s : no_data) expected.erase(s);
    EXPECT_EQ(got, expected) << "tile " << tile;
}

constexpr double kGridCell = 0.25;
constexpr int kStepCell = 136;

// Two tiles of 256 x 256 cells: a 10 m step at column kStepCell in the
// first, a flat plane with a square without data in the second.
dsm_t step_and_plane()
{
    return make_dsm(2, 1, 256, 256, kGridCell, [](int t, int i, int j) {
        if (t == 0) return i >= kStepCell ? 110.0f : 100.0f;
        return i >= 64 && i < 192 && j >= 64 && j < 192 ? -32768.0f : 50.0f;
    });
}

// Overview centres of the plane tile that fall into its hole (blocks of 4).
std::set<Spot> plane_hole()
{
    std::set<Spot> s;
    for (int br = 2; br <= 5; ++br)
        for (int bc = 2; bc <= 5; ++bc) s.insert({1, 4 * br + 2, 4 * bc + 2});
    return s;
}

// The step-and-plane product stored as the DSM of a project: the record with
// the heights and the layout read back.
struct StoredProduct {
    explicit StoredProduct(int edition = 1) : p(edition), rec(step_and_plane())
    {
        if (p.ok) dsm = store(p, rec, false);
    }
    ~StoredProduct()
    {
        vexa_free_dsm(&dsm);
        vexa_free_dsm(&rec);
    }
    StoredProduct(const StoredProduct &) = delete;
    StoredProduct &operator=(const StoredProduct &) = delete;
    // A request for the whole product into file `name` (feature 4 m, common
    // 8 m: every 2nd and 4th overview pixel), and the points it writes.
    std::vector<Spot> extract(elevation_point_t &req, const std::string &name)
    {
        req = request(&dsm, p.dir.file(name), 4.0, 8.0);
        EXPECT_EQ(vexa_extract_elevation_point(p.ctx.get(), &req), 1);
        return read_points(req.path, rec);
    }
    Project p;
    dsm_t rec;
    dsm_t dsm{};
};

class ElevationPoints : public ::testing::TestWithParam<int> {};

TEST_P(ElevationPoints, StepAndPlaneFromDsmAndDem)
{
    StoredProduct s(GetParam());
    ASSERT_TRUE(s.p.ok);
    Project &p = s.p;
    dsm_t &rec = s.rec, &dsm = s.dsm;
    dsm_t dem = store(p, rec, true);
    // feature 4 m and common 8 m on a 0.25 m grid: every 2nd and 4th overview pixel.
    elevation_point_t req = request(&dsm, p.dir.file("points.txt"), 4.0, 8.0);
    req.dem = &dem;
    ASSERT_EQ(vexa_extract_elevation_point(p.ctx.get(), &req), 1);
    const std::vector<Spot> points = read_points(req.path, rec);

    // The step: one edge pixel a row in rows 1 ... rows - 3, on a column of
    // the feature grid.
    int rows = 0, cols = 0;
    const std::vector<uint8_t> edge = edges_of(rec.tiles[0], rows, cols);
    ASSERT_EQ(rows, 32);
    ASSERT_EQ(cols, 32);
    std::set<Spot> on_step;
    for (int r = 1; r <= 29; r += 2) on_step.insert({0, r, kStepCell / 8});
    for (const Spot &s : on_step) EXPECT_EQ(edge[s.r * cols + s.c], 0) << s.r;
    size_t found = 0;
    for (const Spot &s : points) found += on_step.count(s);
    EXPECT_EQ(found, on_step.size());
    check_selection(points, 0, edge, rows, cols, 2, 4, {});
    // A flat tile has no edges: one centre per block, none in the hole.
    check_selection(points, 1, std::vector<uint8_t>(32 * 32, 255), 32, 32, 2, 4, plane_hole());
    // The loaded tiles were freed again.
    EXPECT_EQ(dsm.tiles[0].data, nullptr);

    // The same product as the DEM gives the same file.
    req.data_source = 1;
    std::snprintf(req.path, sizeof req.path, "%s", p.dir.file("dem.txt").c_str());
    ASSERT_EQ(vexa_extract_elevation_point(p.ctx.get(), &req), 1);
    EXPECT_EQ(read_text(req.path), read_text(p.dir.file("points.txt")));
    vexa_free_dsm(&dem);
}

INSTANTIATE_TEST_SUITE_P(Layout, ElevationPoints, ::testing::Values(1, 2));

int g_steps = 0;
int32_t count_step(vexa_t *, void *)
{
    ++g_steps;
    return 1;
}

// Spacings: e and d from the ground distances; a tile the caller holds
// loaded stays loaded.
TEST(ElevationPointsSpacing, FromGroundDistances)
{
    struct Case {
        double dist, cell;
        int pixels;
    } cases[] = {{2.0, 0.1, 2}, {2.0, 0.2, 1}, {10.0, 0.2, 6}, {1.0, 0.25, 1}, {0.0, 0.2, 1},
                 {-5.0, 0.2, 1}, {NAN, 0.2, 1}, {5.0, 0.0, 1000000000}, {1e300, 1e-300, 1000000000}};
    for (const Case &c : cases) EXPECT_EQ(overview_spacing(c.dist, c.cell), c.pixels) << c.dist << " " << c.cell;
}

TEST(ElevationPointsScope, OnlyPointsInsideAndTilesMissedSkipped)
{
    StoredProduct s;
    ASSERT_TRUE(s.p.ok);
    Project &p = s.p;
    const dsm_t &rec = s.rec;
    elevation_point_t req;
    const std::vector<Spot> all = s.extract(req, "all.txt");

    // Two overlapping outer squares on the first tile and a hole in them;
    // the corners lie on points of the grid, which are outside.
    const double x0 = rec.tiles[0].x0, y0 = rec.tiles[0].y0;
    double a[8] = {x0 + 10, y0 + 10, x0 + 40, y0 + 10, x0 + 40, y0 + 40, x0 + 10, y0 + 40};
    double b[8] = {x0 + 30, y0 + 30, x0 + 60, y0 + 30, x0 + 60, y0 + 60, x0 + 30, y0 + 60};
    double h[8] = {x0 + 15, y0 + 15, x0 + 25, y0 + 15, x0 + 25, y0 + 25, x0 + 15, y0 + 25};
    clip_contour_t contours[3] = {{4, a, 0}, {4, b, 0}, {4, h, 1}};
    req.scope = clip_polygon_t{3, contours};
    std::snprintf(req.path, sizeof req.path, "%s", p.dir.file("scope.txt").c_str());
    g_steps = 0;
    vexa_set_prog_cb(nullptr, count_step, nullptr);
    ASSERT_EQ(vexa_extract_elevation_point(p.ctx.get(), &req), 1);
    EXPECT_EQ(g_steps, 1);  // the second tile lies outside the scope
    const std::vector<Spot> scoped = read_points(req.path, rec);

    auto in = [](const double *q, double x, double y) {
        point2d_t pts[4] = {{q[0], q[1]}, {q[2], q[3]}, {q[4], q[5]}, {q[6], q[7]}};
        const polygon2d_t poly{4, pts};
        const point2d_t pt{x, y};
        return point_in_polygon2d(&pt, &poly);
    };
    std::vector<Spot> expected;
    for (const Spot &s : all) {
        const double x = rec.tiles[s.tile].x0 + 8 * s.c * kGridCell, y = rec.tiles[s.tile].y0 + 8 * s.r * kGridCell;
        if ((in(a, x, y) == VEXA_PIP_INSIDE || in(b, x, y) == VEXA_PIP_INSIDE) &&
            in(h, x, y) != VEXA_PIP_INSIDE && in(h, x, y) != VEXA_PIP_BOUNDARY)
            expected.push_back(s);
    }
    EXPECT_GT(expected.size(), 10u);
    EXPECT_LT(expected.size(), all.size() / 2);
    EXPECT_EQ(scoped, expected);

    // A scope that misses every tile: an empty file and no progress step.
    double far[8] = {-1e5, -1e5, -1e5 + 1, -1e5, -1e5 + 1, -1e5 + 1, -1e5, -1e5 + 1};
    clip_contour_t nowhere{4, far, 0};
    req.scope = clip_polygon_t{1, &nowhere};
    g_steps = 0;
    ASSERT_EQ(vexa_extract_elevation_point(p.ctx.get(), &req), 1);
    vexa_set_prog_cb(nullptr, nullptr, nullptr);
    EXPECT_EQ(g_steps, 0);
    EXPECT_EQ(read_text(req.path), "");
}

// Requests that are refused return 0 and leave the file that was there.
TEST(ElevationPointsErrors, RefusedRequestsKeepTheOldFile)
{
    StoredProduct s;
    ASSERT_TRUE(s.p.ok);
    Project &p = s.p;
    dsm_t &dsm = s.dsm;
    const std::string target = p.dir.file("kept.txt");
    double nan_square[8] = {0, 0, 1, 0, 1, NAN, 0, 1};
    clip_contour_t nan_contour{4, nan_square, 0};
    clip_contour_t no_points{4, nullptr, 0};
    struct Case {
        const char *what;
        void (*change)(elevation_point_t &, const std::string &);
    };
    static clip_contour_t *s_nan, *s_none;
    s_nan = &nan_contour;
    s_none = &no_points;
    const Case cases[] = {
        {"path without NUL", [](elevation_point_t &r, const std::string &) { std::memset(r.path, 'a', sizeof r.path); }},
        {"empty path", [](elevation_point_t &r, const std::string &) { r.path[0] = 0; }},
        {"missing folder",
         [](elevation_point_t &r, const std::string &t) {
             std::snprintf(r.path, sizeof r.path, "%s", (t + ".d/none/x.txt").c_str());
         }},
        {"folder as target",
         [](elevation_point_t &r, const std::string &t) {
             fs::create_directory(t + ".dir");
             std::snprintf(r.path, sizeof r.path, "%s", (t + ".dir").c_str());
         }},
        {"no DEM record", [](elevation_point_t &r, const std::string &) { r.data_source = 1; }},
        {"scope without contours", [](elevation_point_t &r, const std::string &) { r.scope = {2, nullptr}; }},
        {"scope without vertices", [](elevation_point_t &r, const std::string &) { r.scope = {1, s_none}; }},
        {"scope not finite", [](elevation_point_t &r, const std::string &) { r.scope = {1, s_nan}; }},
        {"no product database",
         [](elevation_point_t &r, const std::string &) {
             static dsm_t missing{};
             missing.type = 10;
             missing.nx = missing.ny = 0;
             r.data_source = 1;
             r.dem = &missing;
         }},
    };
    for (const Case &c : cases) {
        write_text(target, "old\n");
        elevation_point_t req = request(&dsm, target, 4.0, 8.0);
        c.change(req, target);
        EXPECT_EQ(vexa_extract_elevation_point(p.ctx.get(), &req), 0) << c.what;
        EXPECT_EQ(read_text(target), "old\n") << c.what;
    }
    // Nothing staged is left behind.
    for (const auto &entry : fs::directory_iterator(p.dir.path()))
        EXPECT_EQ(entry.path().string().find(".part-"), std::string::npos) << entry.path();
    EXPECT_EQ(vexa_extract_elevation_point(nullptr, nullptr), 0);

    // A read-only file is not replaced (root may write anything).
    if (::geteuid() != 0) {
        write_text(target, "old\n");
        fs::permissions(target, fs::perms::owner_read);
        elevation_point_t req = request(&dsm, target, 4.0, 8.0);
        EXPECT_EQ(vexa_extract_elevation_point(p.ctx.get(), &req), 0);
        EXPECT_EQ(read_text(target), "old\n");
    }
}

// A replaced file keeps its permissions; a link is followed, not replaced.
TEST(ElevationPointsErrors, ReplacedFileKeepsModeAndLink)
{
    StoredProduct s;
    ASSERT_TRUE(s.p.ok);
    Project &p = s.p;
    const std::string real = p.dir.file("real.txt"), link = p.dir.file("link.txt");
    write_text(real, "old\n");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(real, link);
    elevation_point_t req;
    s.extract(req, "plain.txt");
    std::snprintf(req.path, sizeof req.path, "%s", link.c_str());
    ASSERT_EQ(vexa_extract_elevation_point(p.ctx.get(), &req), 1);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(real), read_text(p.dir.file("plain.txt")));
    EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Edges that cannot be found (out of memory) skip that tile with one line on
// stderr; the rest of the file is written.
TEST(ElevationPointsErrors, TileWithoutEdgesSkipped)
{
    StoredProduct s;
    ASSERT_TRUE(s.p.ok);
    elevation_point_t req;
    std::vector<Spot> expected = s.extract(req, "all.txt");
    std::erase_if(expected, [](const Spot &s) { return s.tile == 0; });

    std::snprintf(req.path, sizeof req.path, "%s", s.p.dir.file("skipped.txt").c_str());
    img::canny_fail_allocation(1);
    ::testing::internal::CaptureStderr();
    const int done = vexa_extract_elevation_point(s.p.ctx.get(), &req);
    const std::string err = ::testing::internal::GetCapturedStderr();
    img::canny_fail_allocation(0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("tile 1"), std::string::npos) << err;
    EXPECT_EQ(read_points(req.path, s.rec), expected);
}

// The overview pixel: the block's mean height over its cells with data,
// scaled from the tile's range.
TEST(ElevationPointsOverview, PixelsFromBlocks)
{
    // Block heights of a 2 x 2 overview (NAN: no data), the stored range.
    struct Case {
        const char *what;
        int size;
        float block[4];
        float minh, maxh;
        bool result;
        uint8_t pixels[4];
    } cases[] = {
        {"range scaled", 16, {0, 10, 5, NAN}, 0, 10, true, {0, 255, 128, 0}},
        {"no stored range", 16, {2, 12, 7, NAN}, FLT_MAX, -FLT_MAX, true, {0, 255, 128, 0}},
        {"stale range clamps", 16, {-5, 20, 5, 5}, 0, 10, true, {0, 255, 128, 128}},
        {"flat tile", 16, {7, 7, 7, NAN}, 7, 7, true, {0, 0, 0, 0}},
        {"no data", 16, {NAN, NAN, NAN, NAN}, 0, 10, false, {}},
        {"partial blocks", 12, {0, 10, 10, 0}, 0, 10, true, {0, 255, 255, 0}},
    };
    for (const Case &c : cases) {
        std::vector<float> data(size_t(c.size) * c.size);
        for (int j = 0; j < c.size; ++j) {
            for (int i = 0; i < c.size; ++i) {
                const float v = c.block[(j / 8) * 2 + i / 8];
                data[j * c.size + i] = std::isnan(v) ? -32768.0f : v;
            }
        }
        dsm_tile_t tile{};
        tile.cell = 1;
        tile.nx = tile.ny = c.size;
        tile.minh = c.minh;
        tile.maxh = c.maxh;
        tile.data = data.data();
        std::vector<uint8_t> pixels;
        int rows = 0, cols = 0;
        ASSERT_EQ(tile_overview(tile, pixels, rows, cols), c.result) << c.what;
        if (!c.result) continue;
        EXPECT_EQ(rows, 2) << c.what;
        EXPECT_EQ(cols, 2) << c.what;
        EXPECT_EQ(pixels, std::vector<uint8_t>(c.pixels, c.pixels + 4)) << c.what;
    }
    // Cells without data do not count in their block's mean; neither do
    // values that are not finite.
    std::vector<float> data(64, 10.0f);
    data[3] = -32768.0f;
    data[9] = -1e9f;
    data[20] = INFINITY;
    dsm_tile_t tile{0, 0, 1, 8, 8, 10, 0, data.data()};
    std::vector<uint8_t> pixels;
    int rows = 0, cols = 0;
    ASSERT_TRUE(tile_overview(tile, pixels, rows, cols));
    EXPECT_EQ(pixels, std::vector<uint8_t>{255});
}

// block-small's surface (0.2 m) as one tile of the DSM store, the local
// frame's origin at the raster's lower left corner (-110, -100).
TEST(ElevationPointsBlockSmall, EdgesCommonGridAndVillageScope)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    truth::Raster tif;
    std::string error;
    ASSERT_TRUE(truth::read_raster(varelto::test::shared_data_dir() / "block-small" / "dsm.tif", tif, error)) << error;
    ASSERT_EQ(tif.width, 1100);
    ASSERT_EQ(tif.height, 1000);
    const double cell = tif.geotransform[1];
    ASSERT_EQ(cell, 0.2);
    dsm_t rec = dsm_from_raster(tif, -110.0, -100.0);
    Project p(1);
    ASSERT_TRUE(p.ok);
    dsm_t dsm = store(p, rec, false);
    elevation_point_t req = request(&dsm, p.dir.file("points.txt"), 2.0, 10.0);
    ASSERT_EQ(vexa_extract_elevation_point(p.ctx.get(), &req), 1);
    const std::vector<Spot> points = read_points(req.path, rec);
    EXPECT_EQ(read_text(req.path).find("-32768"), std::string::npos);
    const std::set<Spot> got(points.begin(), points.end());

    // Overview pixels whose first cell has data: columns 0..137, rows 0..124.
    const int data_cols = (tif.width + 7) / 8, data_rows = (tif.height + 7) / 8;
    int rows = 0, cols = 0;
    const std::vector<uint8_t> edge = edges_of(rec.tiles[0], rows, cols);
    ASSERT_EQ(rows, 512);
    size_t edges = 0, missing = 0;
    for (int r = 0; r < data_rows; ++r) {
        for (int c = 0; c < data_cols; ++c) {
            if (edge[r * cols + c] != 0) continue;
            ++edges;
            missing += !got.count({0, r, c});
        }
    }
    EXPECT_GT(edges, 100u);
    EXPECT_EQ(missing, 0u) << "of " << edges << " edge pixels";
    // Every 6 x 6 block inside the data holds a point.
    size_t empty_blocks = 0;
    for (int br = 0; (br + 1) * 6 <= data_rows; ++br) {
        for (int bc = 0; (bc + 1) * 6 <= data_cols; ++bc) {
            bool any = false;
            for (const Spot &s : got) any |= s.r / 6 == br && s.c / 6 == bc;
            empty_blocks += !any;
        }
    }
    EXPECT_EQ(empty_blocks, 0u);
    std::printf("block-small: %zu points, %zu edge pixels of %d overview pixels with data\n", points.size(), edges,
                data_rows * data_cols);

    // A scope around the village keeps exactly the points inside it.
    std::vector<double> circle;
    std::vector<point2d_t> outline;
    for (int k = 0; k < 64; ++k) {
        const double a = 2 * M_PI * k / 64;
        circle.push_back(8.0 + 45.0 * std::cos(a));
        circle.push_back(-5.0 + 45.0 * std::sin(a));
        outline.push_back({circle[2 * k], circle[2 * k + 1]});
    }
    clip_contour_t village{64, circle.data(), 0};
    req.scope = clip_polygon_t{1, &village};
    std::snprintf(req.path, sizeof req.path, "%s", p.dir.file("village.txt").c_str());
    ASSERT_EQ(vexa_extract_elevation_point(p.ctx.get(), &req), 1);
    const std::vector<Spot> inside = read_points(req.path, rec);
    std::vector<Spot> expected;
    const polygon2d_t poly{64, outline.data()};
    for (const Spot &s : points) {
        const point2d_t pt{-110.0 + 8 * s.c * cell, -100.0 + 8 * s.r * cell};
        if (point_in_polygon2d(&pt, &poly) == VEXA_PIP_INSIDE) expected.push_back(s);
    }
    EXPECT_GT(expected.size(), 100u);
    EXPECT_EQ(inside, expected);
    vexa_free_dsm(&dsm);
    vexa_free_dsm(&rec);
}

}  // namespace
}  // namespace varelto::dem
