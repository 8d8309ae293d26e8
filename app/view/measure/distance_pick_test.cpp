#include "view/measure/distance_pick.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/testing/project_fixture.h"

namespace {

DistancePick At(double x, double y, double z, bool known = true)
{
    DistancePick p;
    p.world[0] = x;
    p.world[1] = y;
    p.world[2] = z;
    p.heightKnown = known;
    p.layer = 2;
    return p;
}

// A DSM of two tiles side by side (cell 1, 4096 m apart), each 8 x 8 cells
// of heights 10 + column + row / 2 (+100 in the second tile).
struct MemoryDsm {
    MemoryDsm()
    {
        rec.type = 9;
        rec.x0 = 100;
        rec.y0 = 200;
        rec.cell = 1;
        rec.proj3 = rec.proj5 = 1;
        rec.nx = 2;
        rec.ny = 1;
        rec.tiles = tiles;
        for (int t = 0; t < 2; ++t) {
            tiles[t].x0 = 100 + 4096.0 * t;
            tiles[t].y0 = 200;
            tiles[t].cell = 1;
            tiles[t].nx = tiles[t].ny = 8;
            tiles[t].data = grid[t];
            for (int k = 0; k < 64; ++k) grid[t][k] = float(10 + k % 8 + (k / 8) * 0.5 + 100 * t);
        }
        grid[0][9] = -32768.0f;
        grid[0][10] = NAN;
    }
    dsm_t rec{};
    dsm_tile_t tiles[2]{};
    float grid[2][64]{};
};

TEST(SampleElevation, GridInMemory)
{
    MemoryDsm d;
    struct Case {
        double x, y;
        bool found;
        double height;
    } cases[] = {
        {100.5, 200.5, true, 10.0},             // first cell
        {107.99, 207.99, true, 17 + 3.5},       // last cell of the first tile
        {4196.5 + 3, 201.5, true, 113 + 0.5},   // second tile, column 3, row 1
        {101.5, 201.5, false, 0},               // no data
        {102.5, 201.5, false, 0},               // not a number
        {108.5, 200.5, false, 0},               // in the tile grid, past the tile's cells
        {99.5, 200.5, false, 0},                // before the raster
        {100.5, 4296.5 + 200, false, 0},        // past the tile rows
    };
    for (const Case &c : cases) {
        double h = -1;
        EXPECT_EQ(SampleElevationIn(nullptr, &d.rec, c.x, c.y, h), c.found) << c.x << ", " << c.y;
        if (c.found) {
            EXPECT_DOUBLE_EQ(h, c.height) << c.x << ", " << c.y;
        }
    }
    double h = 0;
    EXPECT_FALSE(SampleElevationIn(nullptr, nullptr, 100.5, 200.5, h));
    d.rec.cell = 0;
    EXPECT_FALSE(SampleElevationIn(nullptr, &d.rec, 100.5, 200.5, h));
}

// The same heights stored in a project's DSM database (one 8 x 8 tile),
// read back without the tile's grid in memory.
struct StoredDsm {
    explicit StoredDsm(int edition) : pr(edition, 0)
    {
        vexa_t *ctx = pr.ctx.get();
        MemoryDsm m;
        m.rec.nx = 1;
        ok = pr.ok && vexa_export_dsm_info(ctx, &m.rec) == 1;
        vexa_begin_export_dsm(ctx);
        void *buf = nullptr;
        int cap = 0;
        ok = ok && vexa_export_dsm(ctx, &m.rec, 0, &cap, &buf) == 1;
        safe_free(buf);
        vexa_end_import_dsm(ctx);
        ok = ok && vexa_import_dsm(ctx, &dsm) == 1 && dsm.tiles && !dsm.tiles[0].data;
    }
    ~StoredDsm() { vexa_free_dsm(&dsm); }
    varelto::test::Project pr;
    dsm_t dsm{};
    bool ok = false;
};

TEST(SampleElevation, GridFromTheDatabaseInBothLayouts)
{
    for (int edition : {1, 2}) {
        StoredDsm d(edition);
        ASSERT_TRUE(d.ok) << edition;
        vexa_t *ctx = d.pr.ctx.get();
        double h = 0;
        EXPECT_TRUE(SampleElevationIn(ctx, &d.dsm, 103.5, 202.5, h)) << edition;
        EXPECT_DOUBLE_EQ(h, 14.0);
        EXPECT_FALSE(SampleElevationIn(ctx, &d.dsm, 101.5, 201.5, h)) << "no data, edition " << edition;
        EXPECT_FALSE(d.dsm.tiles[0].data) << "the lookup keeps nothing in memory";
        EXPECT_EQ(ctx->dat_db[VEXA_DAT_DSM], nullptr) << "a connection opened for the lookup is closed";
        if (edition == 1) {
            // A connection open before stays open.
            ASSERT_EQ(vexa_begin_import_dsm(ctx), 1);
            sqlite3 *open = ctx->dat_db[VEXA_DAT_DSM];
            EXPECT_TRUE(SampleElevationIn(ctx, &d.dsm, 107.5, 207.5, h));
            EXPECT_DOUBLE_EQ(h, 20.5);
            EXPECT_EQ(ctx->dat_db[VEXA_DAT_DSM], open);
            vexa_end_import_dsm(ctx);
        }
        // A tile of 4097 x 4097 cells is never read for one lookup.
        d.dsm.tiles[0].nx = d.dsm.tiles[0].ny = 4097;
        EXPECT_FALSE(SampleElevationIn(ctx, &d.dsm, 103.5, 202.5, h));
        d.dsm.tiles[0].nx = d.dsm.tiles[0].ny = 8;
    }
}

TEST(RasterFrame, PlainFrameAndTiltedFrame)
{
    MemoryDsm d;
    EXPECT_TRUE(HasPlainFrame(&d.rec));
    double w[3];
    RasterToWorld(&d.rec, 103.5, 202.5, 14.0, w);
    EXPECT_NEAR(w[0], 103.5, 1e-9);
    EXPECT_NEAR(w[1], 202.5, 1e-9);
    EXPECT_NEAR(w[2], 14.0, 1e-9);
    d.rec.proj3 = std::cos(0.2);
    d.rec.proj2 = std::sin(0.2);
    EXPECT_FALSE(HasPlainFrame(&d.rec));
    EXPECT_FALSE(HasPlainFrame(nullptr));
}

std::string Line(const wxString &text, int i)
{
    wxArrayString lines = wxSplit(text, '\n', 0);
    return i < static_cast<int>(lines.size()) ? lines[i].ToStdString() : "";
}

TEST(DistanceReadout, SixLines)
{
    struct Case {
        DistancePick b;
        const char *distance, *horizontal, *height, *yaw;
    } cases[] = {
        {At(0, 5, 1.25), "5.154", "5.000", "+1.250", "90.00 deg"},      // due north, rising
        {At(-3, 0, -1.25), "3.250", "3.000", "-1.250", "180.00 deg"},   // due west, falling
        {At(0, 0, 2), "2.000", "0.000", "+2.000", "N/A"},              // straight above
        {At(10, -0.01, 0), "10.000", "10.000", "+0.000", "359.94 deg"},  // just south of east
        {At(3, 4, 7, false), "N/A", "5.000", "N/A", "53.13 deg"},       // an orthophoto hit without height
    };
    const DistancePick a = At(0, 0, 0);
    for (const Case &c : cases) {
        const wxString text = DistanceReadout(a, c.b);
        EXPECT_EQ(wxSplit(text, '\n', 0).size(), 6u);
        EXPECT_EQ(Line(text, 0), "A to B");
        EXPECT_EQ(Line(text, 1), std::string("3D distance: ") + c.distance);
        EXPECT_EQ(Line(text, 2), std::string("Horizontal distance: ") + c.horizontal);
        EXPECT_EQ(Line(text, 3), std::string("Height difference (B - A): ") + c.height);
        EXPECT_EQ(Line(text, 4), std::string("Yaw (+X toward +Y): ") + c.yaw);
        EXPECT_EQ(Line(text, 5), "Click to measure again. Esc to exit.");
    }
}

TEST(ProfileLine, VerticesAndLabels)
{
    std::vector<DistancePick> line;
    EXPECT_TRUE(AcceptsProfileVertex(line, At(1, 1, 1)));
    line.push_back(At(1, 1, 1));
    EXPECT_FALSE(AcceptsProfileVertex(line, At(1, 1, 9))) << "the last x, y again";
    EXPECT_TRUE(AcceptsProfileVertex(line, At(1, 1 + 1e-6, 1)));
    while (line.size() < 256) line.push_back(At(double(line.size()), 0, 0));
    EXPECT_FALSE(AcceptsProfileVertex(line, At(-5, -5, 0))) << "the 257th vertex";
    line.pop_back();
    EXPECT_TRUE(AcceptsProfileVertex(line, At(-5, -5, 0)));

    const char *profile[] = {"A", "2", "3", "4"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(PickLabel(16, i), profile[i]);
    EXPECT_EQ(PickLabel(15, 0), "A");
    EXPECT_EQ(PickLabel(15, 1), "B");
}

TEST(PromptBox, TopLeftOrCentredUnderTheTwoPoints)
{
    double x = 0, y = 0;
    // One point: the top left with the margin.
    PromptBoxCorner(800, 600, 200, 100, 16, 16, {{400, 300}}, &x, &y);
    EXPECT_DOUBLE_EQ(x, 16);
    EXPECT_DOUBLE_EQ(y, 600 - 16 - 100);
    // Two points: centred under their midpoint, its top 16 below it.
    PromptBoxCorner(800, 600, 200, 100, 16, 16, {{300, 300}, {500, 400}}, &x, &y);
    EXPECT_DOUBLE_EQ(x, 400 - 100);
    EXPECT_DOUBLE_EQ(y + 100, 350 - 16);
    // Near the corner: clamped into the viewport.
    PromptBoxCorner(800, 600, 200, 100, 16, 16, {{790, 20}, {780, 10}}, &x, &y);
    EXPECT_DOUBLE_EQ(x, 600);
    EXPECT_DOUBLE_EQ(y, 0);
    // Four points (a profile line): the top left again.
    PromptBoxCorner(800, 600, 200, 100, 16, 16, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, &x, &y);
    EXPECT_DOUBLE_EQ(x, 16);
}

}  // namespace
