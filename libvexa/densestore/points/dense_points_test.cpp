// Dense points: block-small's surface sample streamed over the level-0 tiles
// as the fusion writes it and reloaded; chunking and counts of appends; the
// fallbacks to older tables; failures that keep the stored tile whole; the
// removal of every point; the stored-state tests of the cluster master.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "densestore/densestore_fixture.h"
#include "vexamath.h"

namespace varelto::test {
namespace {

// Exercises dense-point storage by writing points through the library, looking into the database
// files directly, and importing the points again for comparison. Points are computed from an
// index, so a test can rebuild the expected value of a stored point without keeping a copy. The
// parameterised tests run in the one-file and the folder layout; several open a second connection
// to plant a trigger, older tables or a damaged byte between library calls. Calls on stored tiles
// sit between a begin and an end call, because the one-file layout works on a connection held by
// the context. The remaining tests cover the in-memory array and the removal of all points at
// once.
dpoint_t make_point(int k, int level = 0)
{
    dpoint_t p{};
    p.x = 1000.125 + k * 0.001;
    p.y = -3.5 + k;
    p.z = 1e6 / (k + 1);
    p.nx = 0.1 * (k % 7);
    p.ny = -0.3;
    p.nz = 1.0 / 3.0;
    p.red = static_cast<uint8_t>(k);
    p.green = static_cast<uint8_t>(k >> 8);
    p.blue = 7;
    p.code = encode_morton3d(k & 1023, (k >> 10) & 1023, 5);
    p.level = level;
    p.support = 3 + k % 5;
    return p;
}

// Stored points compare field by field; the normal went through float.
void expect_same(const dpoint_t &a, const dpoint_t &b)
{
    EXPECT_EQ(a.id, b.id);
    // Coordinates must come back bit for bit. One memcmp covers all three, which relies on x, y
    // and z lying next to each other in dpoint_t.
    EXPECT_EQ(std::memcmp(&a.x, &b.x, 3 * sizeof(double)), 0);
    // A double such as 1/3 returns as the nearest float, so comparing doubles would fail. Casting
    // both sides rounds the expected value in the same way.
    EXPECT_EQ(static_cast<float>(a.nx), static_cast<float>(b.nx));
    EXPECT_EQ(static_cast<float>(a.ny), static_cast<float>(b.ny));
    EXPECT_EQ(static_cast<float>(a.nz), static_cast<float>(b.nz));
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.level, b.level);
    EXPECT_EQ(a.support, b.support);
    EXPECT_EQ(a.red, b.red);
    EXPECT_EQ(a.green, b.green);
    EXPECT_EQ(a.blue, b.blue);
}

int64_t query_value(sqlite3 *db, const std::string &sql)
{
    return query_int(db, sql, -1);
}

// The parameter is the layout handed to Project: 1 keeps all tiles in one file, 2 gives each tile
// its own file in a folder.
class DensePoints : public testing::TestWithParam<int> {
protected:
    DensePoints() : pr(GetParam(), 0) {}
    vexa_t *ctx() { return pr.ctx.get(); }
    bool folder() const { return GetParam() == 2; }
    // The file that holds tile `t`.
    SqliteDb file(int t, bool write = false)
    {
        // Folder files are numbered from 1, so tile 1 lives in "2.qvb". In the one-file layout the
        // same path is returned whatever t is.
        const std::string path =
            folder() ? pr.dat_path(VEXA_DAT_DENSE) + std::to_string(t + 1) + ".qvb" : pr.dat_path(VEXA_DAT_DENSE);
        return pr.data_file(path, write);
    }
    // Replaces the tile's in-memory points with n computed ones whose ids continue from first:
    // fill(1, 10, 65537) gives ids 65538 to 65547. A failed ASSERT here leaves only this helper,
    // and the calling test goes on.
    void fill(int t, int n, int first = 0, int level = 0)
    {
        // Reserving never shrinks the array, so the old one is released first to start from an
        // empty tile.
        vexa_free_dpt(ctx(), t);
        ASSERT_EQ(vexa_reserve_dpt(ctx(), t, n), 1);
        tile_t &tile = ctx()->tile[t];
        for (int k = 0; k < n; ++k) {
            tile.dpt[k] = make_point(first + k, level);
            tile.dpt[k].id = first + k + 1;
        }
        tile.ndpt = n;
    }
    Project pr;
};

// The surface sample cut into the level-0 tiles and streamed in batches, with
// one view record per point.
TEST_P(DensePoints, SurfaceSampleStreamsAndReloadsPerTile)
{
    const truth::Block *b = small_block();
    VARELTO_REQUIRE(b, "shared data set 'block-small' is absent");
    ASSERT_TRUE(pr.ok);
    truth::fill_oriented_project(ctx(), *b, 3, 40);
    ctx()->featcfg.level = 0;
    ASSERT_EQ(vexa_gen_tile(ctx()), 6);
    const double edge = ctx()->unit * ctx()->res;
    std::map<int, std::vector<dpoint_t>> by_tile;
    int outside = 0;
    for (size_t k = 0; k < b->points.size(); ++k) {
        const truth::Point &q = b->points[k];
        // floor is needed because a plain cast rounds toward zero: a point 0.3 edges below the
        // minimum would get index 0 and count as inside, while floor gives -1.
        const int ix = static_cast<int>(std::floor((q.x - ctx()->minx) / edge));
        const int iy = static_cast<int>(std::floor((q.y - ctx()->miny) / edge));
        const int iz = static_cast<int>(std::floor((q.z - ctx()->minz) / edge));
        // The sample is sorted into a single layer of tiles, so a point above or below it counts
        // as outside. This is also why the tile index below has no z term.
        if (ix < 0 || iy < 0 || iz != 0 || ix >= ctx()->nx || iy >= ctx()->ny) {
            ++outside;
            continue;
        }
        const int t = ix + ctx()->nx * iy;
        const tile_t &tile = ctx()->tile[t];
        dpoint_t p{};
        p.x = q.x;
        p.y = q.y;
        p.z = q.z;
        p.nz = 1;
        p.red = q.red;
        p.green = q.green;
        p.blue = q.blue;
        // The code is built from cell indices counted from the tile's own corner, not from the
        // corner of the whole grid.
        p.code = encode_morton3d(static_cast<uint32_t>((q.x - tile.minx) / ctx()->res),
                                 static_cast<uint32_t>((q.y - tile.miny) / ctx()->res),
                                 static_cast<uint32_t>((q.z - tile.minz) / ctx()->res));
        p.support = 3 + q.kind;
        auto &list = by_tile[t];
        // Taken before the push, so ids run 1 to n within a tile without gaps. The check on the
        // last view record below relies on this.
        p.id = static_cast<int32_t>(list.size()) + 1;
        list.push_back(p);
    }
    ASSERT_GT(by_tile.size(), 1u);

    // The fusion's calling order.
    vexa_begin_export_dpt(ctx());
    // Clearing everything at once is refused with 0 in the folder layout, so only the one-file
    // layout does it; the per-tile resets below run in both.
    if (!folder()) {
        ASSERT_EQ(vexa_clear_export_dpt_all(ctx()), 1);
    }
    constexpr size_t kBatch = 5000;
    for (auto &[t, list] : by_tile) {
        // An append to a tile that was never reset returns 0, so points and views are both reset
        // before their first batch.
        ASSERT_EQ(vexa_clear_export_dpt(ctx(), t), 1);
        ASSERT_EQ(vexa_clear_export_dpt_views(ctx(), t), 1);
        // A tile of 12,000 points would go out as 5,000, 5,000 and 2,000. The array is freed and
        // reserved again for each batch, so the tile never holds more than one batch in memory.
        for (size_t first = 0; first < list.size(); first += kBatch) {
            const int n = static_cast<int>(std::min(kBatch, list.size() - first));
            vexa_free_dpt(ctx(), t);
            ASSERT_EQ(vexa_reserve_dpt(ctx(), t, n), 1);
            std::memcpy(ctx()->tile[t].dpt, list.data() + first, n * sizeof(dpoint_t));
            ctx()->tile[t].ndpt = n;
            ASSERT_EQ(vexa_append_export_dpt(ctx(), t), 1);
            std::vector<vexa_dpoint_view_t> views(static_cast<size_t>(n));
            for (int k = 0; k < n; ++k) views[k] = {list[first + k].id, t, 0.5f};
            ASSERT_EQ(vexa_append_export_dpt_views(ctx(), t, views.data(), n), 1);
            vexa_free_dpt(ctx(), t);
        }
    }
    vexa_end_export_dpt(ctx());

    vexa_begin_import_dpt(ctx());
    size_t total = 0;
    for (int t = 0; t < ctx()->ntile; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(vexa_import_dpt(ctx(), t), 1);
        const auto it = by_tile.find(t);
        // A tile that received no points must still import with result 1 and a count of 0; an
        // empty tile is not a failure.
        const size_t expected = it == by_tile.end() ? 0 : it->second.size();
        ASSERT_EQ(static_cast<size_t>(ctx()->tile[t].ndpt), expected);
        EXPECT_EQ(vexa_dpt_count(ctx(), t), static_cast<int>(expected));
        for (size_t k = 0; k < expected; ++k) expect_same(ctx()->tile[t].dpt[k], it->second[k]);
        vexa_dpoint_view_t *views = nullptr;
        int n = 0;
        ASSERT_EQ(vexa_import_dpt_views(ctx(), t, &views, &n), 1);
        EXPECT_EQ(static_cast<size_t>(n), expected);
        if (n > 0) {
            // Ids start at 1 and there is one view per point, so the last record carries id n if
            // the batches were stored in order.
            EXPECT_EQ(views[n - 1].point_id, n);
        }
        // The import hands the array over to the caller, who must free it.
        safe_free(views);
        EXPECT_EQ(vexa_dpt_generated(ctx(), t), expected > 0 ? 1 : 0);
        // All points here have level 0, so a tile with points reports 0. An empty tile reports 1,
        // so this value alone does not prove that coarser points exist.
        EXPECT_EQ(vexa_lod_generated(ctx(), t), expected > 0 ? 0 : 1);
        total += expected;
        vexa_free_dpt(ctx(), t);
    }
    vexa_end_import_dpt(ctx());
    // Points in tiles and points left out must add up to the whole sample, so none was lost or
    // stored twice without notice.
    EXPECT_EQ(total + static_cast<size_t>(outside), b->points.size());
    EXPECT_LT(outside, static_cast<int>(b->points.size() / 20));  // the sample reaches beyond the block
}

TEST_P(DensePoints, AppendsChunkAndCount)
{
    ASSERT_TRUE(pr.ok);
    lay_grid(ctx(), 2, 1, 1);
    // The result is not asserted, because this call returns 0 in the folder layout.
    vexa_begin_export_dpt(ctx());
    fill(1, 10);
    EXPECT_EQ(vexa_append_export_dpt(ctx(), 1), 0);  // never reset
    ASSERT_EQ(vexa_clear_export_dpt(ctx(), 1), 1);
    // One point more than a chunk holds, so this single append has to write two chunks.
    fill(1, 65537);
    ASSERT_EQ(vexa_append_export_dpt(ctx(), 1), 1);
    fill(1, 10, 65537);
    ASSERT_EQ(vexa_append_export_dpt(ctx(), 1), 1);
    // The grid has tiles 0 and 1 only, so index 7 must be refused.
    EXPECT_EQ(vexa_append_export_dpt(ctx(), 7), 0);
    vexa_end_export_dpt(ctx());
    {
        auto db = file(1);
        SqliteStmt q(db.get(), "select chunk_index,item_begin,item_count from packed_chunk where "
                               "domain='dense_point' and key0=1 order by chunk_index;");
        std::vector<std::array<int64_t, 3>> chunks;
        while (q.next()) chunks.push_back({q.column_int64(0), q.column_int64(1), q.column_int64(2)});
        // The columns are chunk index, first item and item count. The second append opens chunk 2
        // at item 65,537 instead of topping up chunk 1, which holds a single point. The total is
        // 65,536 + 1 + 10 = 65,547.
        EXPECT_EQ(chunks, (std::vector<std::array<int64_t, 3>>{{0, 0, 65536}, {1, 65536, 1}, {2, 65537, 10}}));
        EXPECT_EQ(query_value(db.get(), "select item_count from packed_object where domain='dense_point';"), 65547);
        EXPECT_EQ(query_value(db.get(), "select item_count from tile_content where ix=1;"), 65547);
        EXPECT_EQ(query_value(db.get(), "select version from version;"), 78);
    }
    vexa_begin_import_dpt(ctx());
    vexa_free_dpt(ctx(), 1);
    ASSERT_EQ(vexa_import_dpt(ctx(), 1), 1);
    ASSERT_EQ(ctx()->tile[1].ndpt, 65547);
    EXPECT_EQ(ctx()->tile[1].dpt_cap, 65547);
    // Covers the first point, both sides of the boundary between chunks 0 and 1, and the last
    // point, which came from the second append (65,537 + 9).
    for (int k : {0, 65535, 65536, 65546}) {
        dpoint_t p = make_point(k);
        p.id = k + 1;
        expect_same(ctx()->tile[1].dpt[k], p);
    }
    EXPECT_EQ(vexa_dpt_count(ctx(), 1), 65547);
    vexa_end_import_dpt(ctx());
}

// A replace whose second chunk fails leaves the stored tile as it was; an
// append that fails so rolls back whole.
TEST_P(DensePoints, FailedWritesKeepTheTileWhole)
{
    ASSERT_TRUE(pr.ok);
    lay_grid(ctx(), 1, 1, 1);
    vexa_begin_export_dpt(ctx());
    // Level 3 marks the old content: the replacement below uses level 0, so the level read back
    // tells which version survived.
    fill(0, 100, 0, 3);
    ASSERT_EQ(vexa_export_dpt(ctx(), 0), 1);
    {
        auto db = file(0, true);
        // The export of 70,000 points splits into 65,536 and 4,464. The trigger lets chunk 0 in
        // and aborts on chunk 1, so the failure comes after part of the tile has been written.
        ASSERT_TRUE(db.exec("create trigger refuse before insert on packed_chunk when new.chunk_index=1 begin select "
                            "raise(abort,'refused'); end;"));
    }
    fill(0, 70000);
    EXPECT_EQ(vexa_export_dpt(ctx(), 0), 0);
    // Drops the 70,000 points still in memory, so the 100 found next can only come from the file.
    vexa_free_dpt(ctx(), 0);
    ASSERT_EQ(vexa_import_dpt(ctx(), 0), 1);
    ASSERT_EQ(ctx()->tile[0].ndpt, 100);
    EXPECT_EQ(ctx()->tile[0].dpt[0].level, 3);
    EXPECT_EQ(vexa_dpt_count(ctx(), 0), 100);
    EXPECT_EQ(vexa_lod_generated(ctx(), 0), 1);

    EXPECT_EQ(vexa_clear_export_dpt(ctx(), 0), 1);  // a reset writes no chunk
    EXPECT_EQ(vexa_dpt_count(ctx(), 0), 0);
    fill(0, 70000);
    EXPECT_EQ(vexa_append_export_dpt(ctx(), 0), 0);
    // Chunk 0 was accepted before the failure, yet the count must be 0 and not 65,536.
    EXPECT_EQ(vexa_dpt_count(ctx(), 0), 0);
    ASSERT_EQ(vexa_import_dpt(ctx(), 0), 1);
    EXPECT_EQ(ctx()->tile[0].ndpt, 0);
    vexa_end_export_dpt(ctx());
}

// A damaged chunk, and tables of older projects in two format versions.
TEST_P(DensePoints, OlderTablesAndDamagedChunks)
{
    ASSERT_TRUE(pr.ok);
    lay_grid(ctx(), 3, 1, 1);
    {
        auto db = file(1, true);
        // This table has a spare column before the colours. Its value 99 would turn up as red if
        // the reader used the column positions of version 77.
        ASSERT_TRUE(db.exec("create table version(version);insert into version values(46);"
                            "create table dpoint_1_0_0(id,x,y,z,nx,ny,nz,spare,r,g,b);"
                            "insert into dpoint_1_0_0 values(4,1.5,2.5,3.5,0,0,1,99,10,20,30);"
                            "insert into dpoint_1_0_0 values(5,1,2,3,0,1,0,99,40,50,60);"
                            "create table dpoint_view_1_0_0(point_id,image_index,weight);"
                            "insert into dpoint_view_1_0_0 values(5,2,0.25);insert into dpoint_view_1_0_0 "
                            "values(6,3,1);insert into dpoint_view_1_0_0 values(5,4,0.5);"));
    }
    vexa_begin_export_dpt(ctx());
    ASSERT_EQ(vexa_import_dpt(ctx(), 1), 1);
    ASSERT_EQ(ctx()->tile[1].ndpt, 2);
    const dpoint_t &p = ctx()->tile[1].dpt[0];
    EXPECT_EQ(p.id, 4);
    EXPECT_EQ(p.z, 3.5);
    EXPECT_EQ(p.red, 10);
    EXPECT_EQ(p.blue, 30);
    // The old table has no columns for code, level and support, so the reader fills in 0, 0 and 1.
    EXPECT_EQ(p.code, 0u);
    EXPECT_EQ(p.level, 0);
    EXPECT_EQ(p.support, 1);
    // Two rows are stored but the count is 5, which equals the highest id. For such a table the
    // count must not be taken as the number of rows.
    EXPECT_EQ(vexa_dpt_count(ctx(), 1), 5);
    EXPECT_EQ(vexa_dpt_generated(ctx(), 1), 1);
    EXPECT_EQ(vexa_lod_generated(ctx(), 1), 0);

    // Selected views: {0, -3} selects nothing; {5} the two records of 5.
    const int32_t none[] = {0, -3}, five[] = {5};
    vexa_dpoint_view_t *out = nullptr;
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int n = -1;
    EXPECT_EQ(vexa_import_dpt_views_selected(ctx(), 1, none, 2, &out, &n), 1);
    EXPECT_EQ(n, 0);
    // The record of point 6 lies between the two of point 5, so this checks that it is skipped and
    // that the others keep their order.
    ASSERT_EQ(vexa_import_dpt_views_selected(ctx(), 1, five, 1, &out, &n), 1);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(out[0].image_index, 2);
    EXPECT_EQ(out[1].image_index, 4);
    safe_free(out);
    int calls = 0;
    // The visitor is passed as a lambda without captures, so its sum has to live in a static. It
    // is set to 0 by hand because the test body runs once per layout.
    static int visited;
    visited = 0;
    ASSERT_EQ(vexa_visit_dpt_views_selected(
                  ctx(), 1, five, 1, [](const vexa_dpoint_view_t *v, uint64_t user) { visited += v->point_id + (int)user; },
                  1, &calls),
              1);
    EXPECT_EQ(calls, 2);
    // Two records of point 5, each adding 5 plus the user value 1, make 12.
    EXPECT_EQ(visited, 12);

    // Version 77: colours from column 7, the code as a blob, support from
    // column 12 (0 reads as 1).
    {
        auto db = file(2, true);
        // In the one-file layout this is the file that already states version 46, while in the
        // folder layout it is a new one. Creating the table if needed and emptying it leaves a
        // single version row in both cases.
        ASSERT_TRUE(db.exec("create table if not exists version(version);delete from version;"
                            "insert into version values(77);"));
        // Red 300 keeps its low byte, 44. The code blob is read lowest byte first, and the
        // one-byte blob x'01' becomes 1 with the upper bytes zero.
        ASSERT_TRUE(db.exec("create table dpoint_2_0_0(id,x,y,z,nx,ny,nz,r,g,b,code,level,support);"
                            "insert into dpoint_2_0_0 values(1,1,2,3,0,0,1,300,2,3,x'0102030405060708',2,0);"
                            "insert into dpoint_2_0_0 values(2,1,2,3,0,0,1,4,5,6,x'01',0,7);"));
    }
    ASSERT_EQ(vexa_import_dpt(ctx(), 2), 1);
    ASSERT_EQ(ctx()->tile[2].ndpt, 2);
    EXPECT_EQ(ctx()->tile[2].dpt[0].red, 300 & 255);
    EXPECT_EQ(ctx()->tile[2].dpt[0].code, 0x0807060504030201u);
    EXPECT_EQ(ctx()->tile[2].dpt[0].level, 2);
    EXPECT_EQ(ctx()->tile[2].dpt[0].support, 1);
    EXPECT_EQ(ctx()->tile[2].dpt[1].code, 1u);
    EXPECT_EQ(ctx()->tile[2].dpt[1].support, 7);
    // One of the two points has level 2, and that is enough for a result of 1.
    EXPECT_EQ(vexa_lod_generated(ctx(), 2), 1);

    // Packed points over the legacy table; one flipped byte sends the reader
    // back to the legacy table.
    ASSERT_EQ(vexa_clear_export_dpt(ctx(), 1), 1);
    fill(1, 3);
    ASSERT_EQ(vexa_append_export_dpt(ctx(), 1), 1);
    ASSERT_EQ(vexa_import_dpt(ctx(), 1), 1);
    // Three points, not the two of the old table: packed points take precedence while they are
    // readable.
    EXPECT_EQ(ctx()->tile[1].ndpt, 3);
    {
        auto db = file(1, true);
        // substr counts from 1, so this replaces byte 11 and keeps the length. The cast is needed
        // because || yields text, not a blob.
        ASSERT_TRUE(db.exec("update packed_chunk set data=cast(substr(data,1,10)||x'ff'||substr(data,12) as blob) "
                            "where domain='dense_point';"));
    }
    ASSERT_EQ(vexa_import_dpt(ctx(), 1), 1);
    ASSERT_EQ(ctx()->tile[1].ndpt, 2);
    EXPECT_EQ(ctx()->tile[1].dpt[0].id, 4);
    vexa_end_export_dpt(ctx());

    // A file that cannot be read (here: under another key) is refused, not
    // read as an empty tile.
    ctx()->data_key[0] ^= 1;
    vexa_begin_export_dpt(ctx());
    EXPECT_EQ(vexa_import_dpt(ctx(), 1), 0);
    EXPECT_EQ(vexa_import_dpt(ctx(), -1), 0);
    vexa_end_export_dpt(ctx());
    // Flipping the same bit again restores the key the project was created with.
    ctx()->data_key[0] ^= 1;
}

INSTANTIATE_TEST_SUITE_P(Layouts, DensePoints, testing::Values(1, 2),
                         [](const auto &info) { return info.param == 1 ? "OneFile" : "Folder"; });

TEST(DensePointsMemory, InsertReserveFreeAndLevelOrder)
{
    Context ctx;
    lay_grid(ctx.get(), 1, 1, 1);
    dpoint_t p = make_point(1);
    ASSERT_EQ(vexa_insert_dpt(ctx.get(), 0, &p), 1);
    // The insert writes the new id into the caller's point. The second call passes a point that
    // already has id 1 and gets 2, so an incoming id is not kept.
    EXPECT_EQ(p.id, 1);
    EXPECT_EQ(ctx->tile[0].dpt_cap, 1);
    ASSERT_EQ(vexa_insert_dpt(ctx.get(), 0, &p), 1);
    EXPECT_EQ(p.id, 2);
    // The capacity goes 0, 1, 3: each time twice the old value plus one.
    EXPECT_EQ(ctx->tile[0].dpt_cap, 3);
    EXPECT_EQ(vexa_insert_dpt(ctx.get(), 1, &p), 0);
    EXPECT_EQ(vexa_insert_dpt(ctx.get(), 0, nullptr), 0);
    ASSERT_EQ(vexa_reserve_dpt(ctx.get(), 0, 10), 1);
    EXPECT_EQ(ctx->tile[0].dpt_cap, 10);
    EXPECT_EQ(ctx->tile[0].ndpt, 2);
    // A request below the current capacity succeeds and changes nothing.
    ASSERT_EQ(vexa_reserve_dpt(ctx.get(), 0, 5), 1);
    EXPECT_EQ(ctx->tile[0].dpt_cap, 10);
    dpoint_t levels[4] = {make_point(0, 1), make_point(1, 3), make_point(2, 0), make_point(3, 2)};
    std::qsort(levels, 4, sizeof(dpoint_t), compare_dpoint_level);
    // The comparison sorts the highest level first.
    EXPECT_EQ(levels[0].level, 3);
    EXPECT_EQ(levels[3].level, 0);
    EXPECT_EQ(vexa_free_dpt(ctx.get(), 0), 1);
    EXPECT_EQ(ctx->tile[0].dpt, nullptr);
    EXPECT_EQ(ctx->tile[0].dpt_cap, 0);
    EXPECT_EQ(vexa_free_dpt(ctx.get(), 3), 0);
    // The one-file layout needs a held connection for per-tile operations.
    EXPECT_EQ(vexa_import_dpt(ctx.get(), 0), 0);
    EXPECT_EQ(vexa_export_dpt(ctx.get(), 0), 0);
}

TEST(DensePointsRemoval, EveryPointGoesButDecoysStay)
{
    Project pr(1, 0);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    lay_grid(ctx, 2, 1, 1);
    ASSERT_EQ(vexa_begin_export_dpt(ctx), 1);
    dpoint_t p = make_point(0);
    ASSERT_EQ(vexa_insert_dpt(ctx, 0, &p), 1);
    ASSERT_EQ(vexa_export_dpt(ctx, 0), 1);
    vexa_end_export_dpt(ctx);
    {
        auto db = pr.data_file(pr.dat_path(VEXA_DAT_DENSE), true);
        // Near misses of the name pattern. An underscore in LIKE matches any character, so
        // 'dpoint_%' alone would also catch dpointX_1; the others have one index too few or extra
        // text after the third. The real point and view tables must go.
        ASSERT_TRUE(db.exec("create table dpoint_1_0_0(id);insert into dpoint_1_0_0 values(1);"
                            "create table dpoint_view_1_0_0(point_id,image_index,weight);"
                            "create table dpointX_1(a);create table \"dpoint_1_0_0\"\"x\"(a);"
                            "create table dpoint_1_0(a);"));
    }
    ASSERT_EQ(vexa_clear_export_dpt_all(ctx), 1);
    ASSERT_NE(ctx->dat_db[VEXA_DAT_DENSE], nullptr);  // kept for the caller to end
    EXPECT_EQ(vexa_dpt_count(ctx, 0), 1);             // the stale tile_content row stays
    EXPECT_EQ(vexa_dpt_generated(ctx, 0), 0);
    EXPECT_EQ(vexa_dpt_generated(ctx, 1), 0);
    vexa_end_export_dpt(ctx);
    auto db = pr.data_file(pr.dat_path(VEXA_DAT_DENSE));
    SqliteStmt q(db.get(), "select name from sqlite_master where type='table' and name like 'dpoint%' order by name;");
    std::vector<std::string> names;
    while (q.next()) names.emplace_back(q.column_text(0));
    // Names sort by byte value, and 'X' comes before '_', which puts dpointX_1 first.
    EXPECT_EQ(names, (std::vector<std::string>{"dpointX_1", "dpoint_1_0", "dpoint_1_0_0\"x"}));
    EXPECT_EQ(query_value(db.get(), "select count(*) from packed_chunk;"), 0);
    EXPECT_EQ(query_value(db.get(), "select count(*) from packed_object;"), 0);

    // The folder layout has no single file to hold or to empty, so both calls report 0.
    Project folder(2, 0);
    EXPECT_EQ(vexa_clear_export_dpt_all(folder.ctx.get()), 0);
    EXPECT_EQ(vexa_begin_export_dpt(folder.ctx.get()), 0);
}

}  // namespace
}  // namespace varelto::test
