/*
 * Checks that contour tiles and their header survive the trip through the data file, and that the
 * in-memory builders sort and grow as expected. Most cases build a tile from nested vectors,
 * export it, load it into a fresh tile and compare the vectors again. Reading and writing tiles
 * both go through the connection held in the context, so a begin call has to come first; the
 * header reader opens the file by itself. Some cases alter the tables with raw SQL to reach the
 * failure and mismatch paths.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/store/sqlite_db.h"
#include "core/testing/project_fixture.h"
#include "dem.h"
#include "sqlite3_cipher/sqlite3_cipher.h"

namespace varelto::dem {
namespace {

using varelto::test::Project;

// A tile given as levels of lines of (x, y) points.
using Points = std::vector<std::pair<double, double>>;
// A plain value form of a level, which can be written as a literal and compared without the tile's
// owned arrays.
struct LevelSpec {
    double height;
    std::vector<Points> lines;
};

// The levels should be given in ascending order, since the builder sorts them and read_back would
// otherwise return another order than the spec. The caller frees the tile.
contour_tile_t build_tile(int col, int row, const std::vector<LevelSpec> &spec)
{
    contour_tile_t tile{};
    tile.col = col;
    tile.row = row;
    for (const LevelSpec &l : spec) {
        // Each level is filled completely before the next is inserted, because that insertion may
        // move the level array and invalidate this pointer.
        contour_level_t *level = contour_insert_level(&tile, l.height);
        for (const Points &pts : l.lines) {
            // Room for two points is reserved, so a third one takes the growth path, from 2 to 2 x
            // 2 + 10 = 14.
            contour_item_t *item = contour_insert_item(level, 2);
            for (auto [x, y] : pts) contour_insert_point(item, x, y);
        }
    }
    return tile;
}

// Copies everything out, so the result outlives the tile.
std::vector<LevelSpec> read_back(const contour_tile_t &tile)
{
    std::vector<LevelSpec> out;
    for (int i = 0; i < tile.nlevel; ++i) {
        LevelSpec l{tile.levels[i].height, {}};
        for (int j = 0; j < tile.levels[i].nitem; ++j) {
            Points pts;
            const contour_item_t &item = tile.levels[i].items[j];
            for (int k = 0; k < item.npoint; ++k) pts.emplace_back(item.x[k], item.y[k]);
            l.lines.push_back(pts);
        }
        out.push_back(l);
    }
    return out;
}

// Heights and coordinates are compared exactly: SQLite stores a double in full, so no tolerance is
// needed after a round trip.
bool operator==(const LevelSpec &a, const LevelSpec &b)
{
    return a.height == b.height && a.lines == b.lines;
}

// Needs an open slot, for export or import. It starts from an empty tile, so the result holds just
// what the file has.
std::vector<LevelSpec> load(vexa_t *ctx, int col, int row)
{
    contour_tile_t tile{};
    tile.col = col;
    tile.row = row;
    EXPECT_EQ(vexa_import_contour_tile(ctx, &tile), 1);
    auto out = read_back(tile);
    vexa_free_contour_tile(&tile);
    return out;
}

// Besides the two empty cases, the tile has a negative height and a closed ring, whose last point
// repeats its first.
const std::vector<LevelSpec> kTile = {
    {-2.5, {{{0.5, 1.25}, {1.5, 2.0}, {2.5, 2.75}}, {}}},  // a line without points
    {0.0, {}},                                              // a level without lines
    {2.5, {{{10.0, -3.0}, {11.0, -3.5}, {12.0, -3.0}, {10.0, -3.0}}}},
};

class ContourStore : public ::testing::Test {
protected:
    // pr has to be declared before ctx, which is initialised from it.
    Project pr{1};
    vexa_t *ctx = pr.ctx.get();
    void SetUp() override { ASSERT_TRUE(pr.ok); }
    // Runs after a failed assertion too, so a test may return early with the slot open.
    void TearDown() override { vexa_end_export_contour(ctx); }
};

TEST_F(ContourStore, HeaderAndTilesRoundTripWithTheirCreateTexts)
{
    ASSERT_EQ(vexa_begin_export_contour(ctx), 1);
    sqlite3 *slot = ctx->dat_db[VEXA_DAT_CONTOUR];
    EXPECT_EQ(vexa_begin_export_contour(ctx), 1);  // already open: the same connection
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_CONTOUR], slot);
    contour_block_t block{3, 2, -2.5, 2.5, 0.25, 0.125, nullptr};
    ASSERT_EQ(vexa_export_contour_info(ctx, &block), 1);
    // Column and row differ, so swapping them would show in the table names below.
    contour_tile_t tile = build_tile(2, 1, kTile);
    ASSERT_EQ(vexa_export_contour_tile(ctx, &tile), 1);
    vexa_free_contour_tile(&tile);
    EXPECT_EQ(tile.levels, nullptr);
    EXPECT_EQ(tile.col, 2);
    // One end call closes the slot although begin was called twice.
    vexa_end_export_contour(ctx);
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_CONTOUR], nullptr);

    // The tables as the file holds them, read by the cipher-enabled sqlite3
    // shell under the project's data key.
    EXPECT_EQ(varelto::test::sqlite3_cipher_value(pr.dat_path(VEXA_DAT_CONTOUR),
                                                  std::string(ctx->data_key, sizeof ctx->data_key),
                                                  "select sql from sqlite_master where type='table' order by name;"),
              "CREATE TABLE contour_info(nx,ny,base,interval,merge_threshold,simp_threshold)\n"
              "CREATE TABLE contour_item_2_1(level,item,npoint)\n"
              "CREATE TABLE contour_level_2_1(id integer primary key,height,nitem)\n"
              "CREATE TABLE contour_point_2_1(level,item,point,x,y)");

    // The grid of 3 x 2 gives 6 tiles, although just one of them was written.
    contour_block_t back{};
    ASSERT_EQ(vexa_import_contour(ctx, &back), 6);
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_CONTOUR], nullptr);  // a connection of its own
    EXPECT_EQ(back.nx, 3);
    EXPECT_EQ(back.ny, 2);
    EXPECT_EQ(back.base, -2.5);
    EXPECT_EQ(back.interval, 2.5);
    EXPECT_EQ(back.merge_threshold, 0.25);
    EXPECT_EQ(back.simp_threshold, 0.125);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(back.tiles[i].col, i % 3);
        EXPECT_EQ(back.tiles[i].row, i / 3);
        EXPECT_EQ(back.tiles[i].nlevel, 0);
    }
    ASSERT_EQ(vexa_begin_import_contour(ctx), 1);
    EXPECT_EQ(load(ctx, 2, 1), kTile);
    EXPECT_TRUE(load(ctx, 0, 0).empty());  // a tile never written: no tables, no levels
    vexa_end_import_contour(ctx);
    vexa_free_contour(&back);
    EXPECT_EQ(back.tiles, nullptr);
    EXPECT_EQ(back.nx, 0);
    vexa_free_contour(&back);  // a zeroed block stays zeroed
}

TEST_F(ContourStore, ASecondWriteReplacesAndAFailedInsertRollsBack)
{
    ASSERT_EQ(vexa_begin_export_contour(ctx), 1);
    contour_tile_t first = build_tile(0, 0, kTile);
    ASSERT_EQ(vexa_export_contour_tile(ctx, &first), 1);
    const std::vector<LevelSpec> second = {{7.0, {{{1, 1}, {2, 2}}}}};
    // One level replaces three, so any row left from the first write would show in the comparison.
    contour_tile_t tile = build_tile(0, 0, second);
    ASSERT_EQ(vexa_export_contour_tile(ctx, &tile), 1);
    EXPECT_EQ(load(ctx, 0, 0), second);

    // Every point insert of tile (1, 0) fails: the write returns 0, leaves
    // no transaction open and the tile empty, and the next tile writes.
    sqlite3 *db = ctx->dat_db[VEXA_DAT_CONTOUR];
    // The table is made in advance to carry the trigger; the writer's "create table if not exists"
    // then leaves both in place. Level and item rows go in before the first point is refused, so
    // an empty tile afterwards proves that they were rolled back.
    ASSERT_TRUE(sql_exec(db, "create table contour_point_1_0(level,item,point,x,y);"
                             "create trigger refuse before insert on contour_point_1_0 begin "
                             "select raise(abort, 'refused'); end;"));
    first.col = 1;
    EXPECT_EQ(vexa_export_contour_tile(ctx, &first), 0);
    // SQLite reports a nonzero autocommit state when no transaction is open.
    EXPECT_NE(sqlite3_get_autocommit(db), 0);
    EXPECT_TRUE(load(ctx, 1, 0).empty());
    // Moving the tile to another column is enough to send it to tables of its own, here without a
    // trigger.
    tile.col = 2;
    EXPECT_EQ(vexa_export_contour_tile(ctx, &tile), 1);
    EXPECT_EQ(load(ctx, 2, 0), second);
    vexa_free_contour_tile(&first);
    vexa_free_contour_tile(&tile);
}

TEST_F(ContourStore, RowsNamingAbsentLevelsLinesOrPointsAreSkipped)
{
    ASSERT_EQ(vexa_begin_export_contour(ctx), 1);
    contour_tile_t tile = build_tile(0, 0, {{1.0, {{{0, 0}, {1, 1}}}}});
    ASSERT_EQ(vexa_export_contour_tile(ctx, &tile), 1);
    vexa_free_contour_tile(&tile);
    sqlite3 *db = ctx->dat_db[VEXA_DAT_CONTOUR];
    // These rows bypass the writer. The point for level 2 does find a line, but that line's npoint
    // is 0, so point 1 lies beyond it; the last row fails because numbering starts at 1.
    ASSERT_TRUE(sql_exec(db, "insert into contour_level_0_0 values(2,2.0,2);"  // two lines, no item rows
                             "insert into contour_item_0_0 values(3,1,5);"     // no level 3
                             "insert into contour_item_0_0 values(1,2,5);"     // level 1 has one line
                             "insert into contour_point_0_0 values(1,1,3,9,9);"  // beyond npoint
                             "insert into contour_point_0_0 values(2,1,1,9,9);"  // line without points
                             "insert into contour_point_0_0 values(0,1,1,9,9);"));
    // Level 1 keeps its two points, and level 2 has the two empty lines that its nitem announced.
    const std::vector<LevelSpec> expected = {{1.0, {{{0, 0}, {1, 1}}}}, {2.0, {{}, {}}}};
    EXPECT_EQ(load(ctx, 0, 0), expected);
}

TEST_F(ContourStore, WithoutAFileOrSlotNothingIsReadOrWritten)
{
    contour_block_t block{};
    EXPECT_EQ(vexa_import_contour(ctx, &block), 0);  // no contour file yet
    EXPECT_EQ(block.tiles, nullptr);
    // A filled tile makes sure that the zeros below come from the closed slot and not from an
    // empty tile.
    contour_tile_t tile = build_tile(0, 0, kTile);
    EXPECT_EQ(vexa_export_contour_info(ctx, &block), 0);
    EXPECT_EQ(vexa_export_contour_tile(ctx, &tile), 0);
    EXPECT_EQ(vexa_import_contour_tile(ctx, &tile), 0);
    EXPECT_EQ(vexa_begin_import_contour(ctx), 0);  // reading never creates the file
    vexa_free_contour_tile(&tile);

    // The folder layout keeps a folder for this kind: nothing opens.
    Project folders(2);
    ASSERT_TRUE(folders.ok);
    EXPECT_EQ(vexa_begin_export_contour(folders.ctx.get()), 0);
    EXPECT_EQ(vexa_import_contour(folders.ctx.get(), &block), 0);
}

TEST(ContourBuilders, LevelsStaySortedAndGrowByTwicePlusTen)
{
    contour_tile_t tile{};
    // The heights are -1 to 9 out of order, so once sorted, index i holds i - 1. The eleventh
    // insertion exceeds 10 slots and takes the capacity to 10 x 2 + 10 = 30.
    const double heights[] = {5, -1, 3, 9, 0, 7, 2, 8, 1, 6, 4};
    for (double h : heights) contour_insert_level(&tile, h);
    ASSERT_EQ(tile.nlevel, 11);
    EXPECT_EQ(tile.capacity, 30);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(tile.levels[i].height, i - 1.0);
    // An existing height returns its level, here index 4, without adding one.
    contour_level_t *again = contour_insert_level(&tile, 3.0);
    EXPECT_EQ(again, &tile.levels[4]);
    EXPECT_EQ(tile.nlevel, 11);

    contour_tile_t small{};
    for (int i = 0; i < 10; ++i) contour_insert_level(&small, i);
    // Ten levels fill the first 10 slots exactly; growth waits for the eleventh.
    EXPECT_EQ(small.capacity, 10);

    // With n = 0 no arrays are allocated, so the first point starts the growth from capacity 0. No
    // level has been inserted since, so the pointer is still good.
    contour_item_t *item = contour_insert_item(again, 0);
    for (int i = 0; i < 11; ++i) contour_insert_point(item, i, -i);
    EXPECT_EQ(item->npoint, 11);
    EXPECT_EQ(item->capacity, 30);
    EXPECT_EQ(item->y[10], -10);
    vexa_free_contour_tile(&tile);
    vexa_free_contour_tile(&small);
}

}  // namespace
}  // namespace varelto::dem
