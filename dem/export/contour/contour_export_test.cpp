// The contour exports of a small stored set (two tiles), read back by
// ezdxf (strict read, audit, declared layers, every vertex) and as text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "testing/dsm_fixture.h"
#include "testing/export_judges.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;
using varelto::test::Project;

// One contour line to store; several lines may share a height.
struct Line {
    double height;
    std::vector<std::pair<double, double>> points;
};

// Builds one tile in memory, stores it and frees it. The contour data file must already be open
// for writing. A failed assertion leaves only this helper, not the test that called it.
void store_tile(vexa_t *ctx, int col, int row, const std::vector<Line> &lines)
{
    contour_tile_t tile{};
    tile.col = col;
    tile.row = row;
    for (const Line &l : lines) {
        contour_item_t *item = contour_insert_item(contour_insert_level(&tile, l.height), 2);
        for (auto [x, y] : l.points) contour_insert_point(item, x, y);
    }
    ASSERT_EQ(vexa_export_contour_tile(ctx, &tile), 1);
    vexa_free_contour_tile(&tile);
}

// A file that cannot be opened also reads as an empty string, so an expected empty file needs a
// separate check that it exists.
std::string text_of(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ezdxf's view of a drawing: "audit <errors>", "layers <declared, sorted>"
// (ezdxf's own "0" and "Defpoints" left out), then one line per entity in
// file order: "<type> <layer> x,y,z x,y,z ...".
test::ToolRun dxf_dump(const std::string &dxf, const std::string &scratch)
{
    const std::string script = scratch + "/contour_dump.py";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python runs it. It prints vertices with three decimals, the precision the expected
    // texts use.
    std::ofstream(script) << R"(import sys, ezdxf
doc = ezdxf.readfile(sys.argv[1])
layers = ' '.join(sorted(l.dxf.name for l in doc.layers if l.dxf.name not in ('0', 'Defpoints')))
print('audit', len(doc.audit().errors))
print('layers', layers)
for e in doc.modelspace():
    pts = ' '.join('%.3f,%.3f,%.3f' % tuple(v.dxf.location) for v in e.vertices)
    print(e.dxftype(), e.dxf.layer, pts)
)";
    return test::run_tool(test::system_python() + " " + test::shell_quote(script) + " " + test::shell_quote(dxf));
}

// Each test gets its own project. ctx is borrowed from pr and so has to be declared after it, and
// block holds the tile slots that the exports fill and empty.
class ContourExport : public ::testing::Test {
protected:
    Project pr{1};
    vexa_t *ctx = pr.ctx.get();
    contour_block_t block{};

    void SetUp() override { ASSERT_TRUE(pr.ok); }
    void TearDown() override { vexa_free_contour(&block); }

    // Two tiles side by side; the lines of tile 0 carry on in tile 1.
    void store_two_tiles(bool with_lines = true)
    {
        // The order matters: open for writing, store the block's description, store the tiles,
        // close, and only then read the block back.
        ASSERT_EQ(vexa_begin_export_contour(ctx), 1);
        // Two columns by one row, without a tile array, because the tiles are stored one by one.
        contour_block_t header{2, 1, 12.5, 0.5, 0, 0, nullptr};
        ASSERT_EQ(vexa_export_contour_info(ctx, &header), 1);
        if (with_lines) {
            store_tile(ctx, 0, 0,
                       {{12.5, {{1, 2}, {3, 4.0006}, {5, 6}}}, {13.0, {{0, 0}, {1, 1}}}, {13.0, {{7, 7}, {8, 8}, {9, 7}, {7, 7}}}});
            store_tile(ctx, 1, 0, {{12.5, {{10, 20}, {11.25, 21}}}});
        }
        vexa_end_export_contour(ctx);
        // The result 2 is the number of tiles, the same whether or not lines were stored.
        ASSERT_EQ(vexa_import_contour(ctx, &block), 2);
    }
    std::string file(const char *name) { return pr.dir.file(name); }
};

// The numbering never restarts: tile 0 holds 3 + 2 + 4 = 9 points, so the first point of tile 1 is
// number 10. The stored 4.0006 shows the rounding to three decimals, 4.001.
TEST_F(ContourExport, CsvNumbersEveryPointThroughLinesLevelsAndTiles)
{
    store_two_tiles();
    const std::string csv = file("contours.csv");
    ASSERT_EQ(vexa_export_contour_csv(ctx, &block, csv.c_str()), 1);
    EXPECT_EQ(text_of(csv), "1,1.000,2.000,12.500\n2,3.000,4.001,12.500\n3,5.000,6.000,12.500\n"
                            "4,0.000,0.000,13.000\n5,1.000,1.000,13.000\n"
                            "6,7.000,7.000,13.000\n7,8.000,8.000,13.000\n8,9.000,7.000,13.000\n9,7.000,7.000,13.000\n"
                            "10,10.000,20.000,12.500\n11,11.250,21.000,12.500\n");
    // each_tile frees a slot after using it, so the caller's block comes back without levels.
    for (int t = 0; t < 2; ++t) EXPECT_EQ(block.tiles[t].nlevel, 0) << "tile " << t << " emptied again";
}

TEST_F(ContourExport, DxfHasOneDeclaredLayerPerHeightAndOnePolylinePerLine)
{
    VARELTO_REQUIRE(varelto::test::tool_for_check("python3"), "python3 is not installed");
    store_two_tiles();
    // A tile that holds lines when the call starts is written once.
    ASSERT_EQ(vexa_begin_import_contour(ctx), 1);
    // Fills slot 0 in advance. Without the emptying at the start of each_tile, its lines could
    // turn up twice in the drawing.
    ASSERT_EQ(vexa_import_contour_tile(ctx, &block.tiles[0]), 1);
    vexa_end_import_contour(ctx);
    const std::string dxf = file("contours.dxf");
    ASSERT_EQ(vexa_export_contour(ctx, &block, dxf.c_str()), 1);
    EXPECT_EQ(block.tiles[0].nlevel, 0);
    const test::ToolRun r = dxf_dump(dxf, pr.dir.path().string());
    ASSERT_TRUE(r.ok) << r.out;
    // Lines as stored: the closed one is not closed again.
    EXPECT_EQ(r.out, "audit 0\n"
                     "layers 12.50m 13.00m\n"
                     "POLYLINE 12.50m 1.000,2.000,12.500 3.000,4.001,12.500 5.000,6.000,12.500\n"
                     "POLYLINE 13.00m 0.000,0.000,13.000 1.000,1.000,13.000\n"
                     "POLYLINE 13.00m 7.000,7.000,13.000 8.000,8.000,13.000 9.000,7.000,13.000 7.000,7.000,13.000\n"
                     "POLYLINE 12.50m 10.000,20.000,12.500 11.250,21.000,12.500\n");
}

// With a DSM stored in the project, both exports add its plane's centre to every point: (1, 2,
// 12.5) becomes (13.5, -1.25, 19.5).
TEST_F(ContourExport, ALevelPlaneMovesTheLinesIntoProjectCoordinates)
{
    VARELTO_REQUIRE(varelto::test::tool_for_check("python3"), "python3 is not installed");
    // The DSM's plane: level, centre (12.5, -3.25, 7).
    dsm_t dsm = make_dsm(1, 1, 4, 4, 0.5, [](int, int, int) { return 1.0f; });
    ASSERT_EQ(vexa_begin_export_dsm(ctx), 1);
    ASSERT_EQ(vexa_export_dsm_info(ctx, &dsm), 1);
    vexa_end_import_dsm(ctx);
    vexa_free_dsm(&dsm);
    store_two_tiles();
    const std::string csv = file("moved.csv"), dxf = file("moved.dxf");
    ASSERT_EQ(vexa_export_contour_csv(ctx, &block, csv.c_str()), 1);
    // 24 characters cover the whole first row, its line end and the number of the second row, so
    // extra columns would show.
    EXPECT_EQ(text_of(csv).substr(0, 24), "1,13.500,-1.250,19.500\n2");
    ASSERT_EQ(vexa_export_contour(ctx, &block, dxf.c_str()), 1);
    const test::ToolRun r = dxf_dump(dxf, pr.dir.path().string());
    ASSERT_TRUE(r.ok) << r.out;
    // Layers are named after the moved heights, 12.5 + 7 and 13 + 7, and so agree with the z of
    // their vertices.
    EXPECT_NE(r.out.find("layers 19.50m 20.00m\nPOLYLINE 19.50m 13.500,-1.250,19.500 "), std::string::npos) << r.out;
}

// No tile is stored here, yet each_tile stops unless a tile loads. A result of 1 therefore also
// shows that such a tile loads as an empty one.
TEST_F(ContourExport, AnEmptySetGivesAnEmptyListAndADrawingWithoutEntities)
{
    VARELTO_REQUIRE(varelto::test::tool_for_check("python3"), "python3 is not installed");
    store_two_tiles(false);
    const std::string csv = file("empty.csv"), dxf = file("empty.dxf");
    ASSERT_EQ(vexa_export_contour_csv(ctx, &block, csv.c_str()), 1);
    // file_size throws when the file is absent, so this proves that an empty list was really put
    // in place.
    EXPECT_EQ(fs::file_size(csv), 0u);
    ASSERT_EQ(vexa_export_contour(ctx, &block, dxf.c_str()), 1);
    const test::ToolRun r = dxf_dump(dxf, pr.dir.path().string());
    ASSERT_TRUE(r.ok) << r.out;
    // The blank after "layers" comes from the script, which prints the word and then an empty list
    // of names.
    EXPECT_EQ(r.out, "audit 0\nlayers \n");
}

TEST_F(ContourExport, AnOutputOrContourFileThatDoesNotOpenWritesNothing)
{
    store_two_tiles();
    const std::string missing_dir = file("no/such/folder/c.csv");
    // The folder does not exist, so the output itself cannot be opened.
    EXPECT_EQ(vexa_export_contour_csv(ctx, &block, missing_dir.c_str()), 0);
    EXPECT_EQ(vexa_export_contour(ctx, &block, file("no/such/folder/c.dxf").c_str()), 0);
    // An empty path and a null block are turned down by usable before the contour data is touched.
    EXPECT_EQ(vexa_export_contour_csv(ctx, &block, ""), 0);
    EXPECT_EQ(vexa_export_contour(ctx, nullptr, file("c.dxf").c_str()), 0);

    // Without a contour data file: 0, and a file of that name stays as it was.
    Project other(1);
    ASSERT_TRUE(other.ok);
    const std::string kept = other.dir.file("kept.csv");
    std::ofstream(kept) << "old\n";
    // Counts the entries directly in the project folder; comparing the count before and after
    // reveals a leftover temporary file.
    const auto entries = [&] { return std::distance(fs::directory_iterator(other.dir.path()), fs::directory_iterator()); };
    const auto before = entries();
    // block comes from the first project and passes usable, so the refusal has to come from
    // opening the other project's contour data.
    EXPECT_EQ(vexa_export_contour_csv(other.ctx.get(), &block, kept.c_str()), 0);
    EXPECT_EQ(vexa_export_contour(other.ctx.get(), &block, kept.c_str()), 0);
    EXPECT_EQ(text_of(kept), "old\n");
    // The CSV export opens its staged file before the contour data, so here it has to be discarded
    // without a commit. The DXF export returns before it creates a drawing.
    EXPECT_EQ(entries(), before) << "no temporary file left behind";
}

}  // namespace
}  // namespace varelto::dem
