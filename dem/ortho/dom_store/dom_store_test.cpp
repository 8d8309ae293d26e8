/*
 * Exercises the orthophoto store against real SQLite files in temporary projects. The Ortho
 * fixture supplies a small mosaic with single orthos and predictable pixels and labels; the tests
 * export its layout, add blobs, read everything back and compare. Blobs are also cut short through
 * direct SQL to see what each kind of read does with them, and tables of older formats are written
 * by hand. The order is the same throughout: the layout export creates the rows, then a slot is
 * opened in the one-file mode, then blobs are written.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "ortho/dom_store/stored_blobs.h"
#include "testing/lz4_block_reference.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;
using varelto::test::Project;

// Tiles of 24 x 16 pixels, 3 x 2 of them, 3 channels of 8 bits; five single
// orthos of different sizes, one of 16-bit samples.
struct Ortho {
    Ortho()
    {
        dom.x0 = 500;
        dom.y0 = 250;
        dom.cell = 0.1;
        dom.proj3 = 1;
        dom.proj5 = 1;
        dom.proj7 = 3.5;
        dom.nx = 3;
        dom.ny = 2;
        dom.channels = 3;
        dom.type = 1;
        // Allocated with safe_calloc because the destructor hands the record to vexa_free_dom,
        // which releases its arrays with safe_free.
        dom.tiles = static_cast<dom_tile_t *>(safe_calloc(6, sizeof(dom_tile_t)));
        for (int i = 0; i < 6; ++i) {
            dom_tile_t &t = dom.tiles[i];
            t.col = i % 3;
            t.row = i / 3;
            // Tiles are placed 4096 pixels apart although each holds only 24 x 16, so there are
            // wide gaps between them: tile 1 starts at x 500 + 409.6 = 909.6, while tile 0 ends at
            // 502.4.
            t.x0 = dom.x0 + t.col * 4096 * dom.cell;
            t.y0 = dom.y0 + t.row * 4096 * dom.cell;
            t.nx = 24;
            t.ny = 16;
            t.cell = dom.cell;
            t.channels = 3;
            t.type = 1;
        }
        dom.nsdom = 5;
        dom.sdom = static_cast<single_dom_t *>(safe_calloc(5, sizeof(single_dom_t)));
        for (int j = 0; j < 5; ++j) {
            single_dom_t &s = dom.sdom[j];
            s.id = j + 1;
            // Sizes grow from 10 x 7 to 14 x 15, so a blob read into the wrong record would not
            // have the right length. The last ortho has 1 channel of 2 bytes, which makes 420
            // bytes of pixels.
            s.nx = 10 + j;
            s.ny = 7 + 2 * j;
            s.x0 = 501 + j;
            s.y0 = 251 - j;
            s.cell = dom.cell;
            s.channels = j == 4 ? 1 : 3;
            s.type = j == 4 ? 2 : 1;
        }
    }
    ~Ortho() { vexa_free_dom(&dom); }
    // The factor depends on the tile, so two tiles never share the same pixels: at k = 7 tile 0
    // has 3 and tile 1 has 4.
    std::vector<uint8_t> pixels(int i) const
    {
        std::vector<uint8_t> v(24 * 16 * 3);
        for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint8_t>(k * (i + 3) / 7);
        return v;
    }
    // Runs of 40 equal labels with values from 0 to 5, that is, no ortho or one of the fixture's
    // ids 1 to 5. Tile 0 begins with 40 zeros, then 40 ones.
    std::vector<int32_t> labels(int i) const
    {
        std::vector<int32_t> v(24 * 16);
        for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<int32_t>((k / 40 + i) % 6);
        return v;
    }
    dom_t dom{};
};

// The length the store should report for the same bytes, since it packs with the same function.
int lz4_size(const void *src, size_t n)
{
    void *buf = nullptr;
    int cap = 0;
    const int len = vexa_lz4_compress(src, static_cast<int>(n), &buf, &cap);
    safe_free(buf);
    return len;
}

void expect_same_layout(const dom_t &a, const dom_t &b)
{
    EXPECT_EQ(a.x0, b.x0);
    EXPECT_EQ(a.cell, b.cell);
    EXPECT_EQ(a.proj3, b.proj3);
    EXPECT_EQ(a.proj7, b.proj7);
    EXPECT_EQ(a.nx, b.nx);
    EXPECT_EQ(a.ny, b.ny);
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_EQ(a.type, b.type);
    // Stops the comparison here on a mismatch, because the loop over the single orthos indexes
    // both arrays up to a.nsdom.
    ASSERT_EQ(a.nsdom, b.nsdom);
    for (int i = 0; i < a.nx * a.ny; ++i) {
        EXPECT_EQ(a.tiles[i].col, b.tiles[i].col);
        EXPECT_EQ(a.tiles[i].row, b.tiles[i].row);
        EXPECT_EQ(a.tiles[i].x0, b.tiles[i].x0);
        EXPECT_EQ(a.tiles[i].nx, b.tiles[i].nx);
        EXPECT_EQ(a.tiles[i].channels, b.tiles[i].channels);
        // Importing a layout brings headers only; pixels are fetched tile by tile.
        EXPECT_EQ(b.tiles[i].data, nullptr);
    }
    for (int j = 0; j < a.nsdom; ++j) {
        EXPECT_EQ(a.sdom[j].id, b.sdom[j].id);
        EXPECT_EQ(a.sdom[j].nx, b.sdom[j].nx);
        EXPECT_EQ(a.sdom[j].y0, b.sdom[j].y0);
        EXPECT_EQ(a.sdom[j].type, b.sdom[j].type);
    }
}

// The parameter is the project's layout: 1 keeps everything in one file per kind, 2 uses one file
// per tile and photo.
class DomLayouts : public ::testing::TestWithParam<int> {};

TEST_P(DomLayouts, LayoutBlobsAndProbes)
{
    Project p(GetParam(), 5);
    ASSERT_TRUE(p.ok);
    vexa_t *ctx = p.ctx.get();
    const bool per_tile = GetParam() == 2;
    Ortho o;
    ASSERT_EQ(vexa_export_dom(ctx, &o.dom), 1);
    // The per-tile layout has no shared slot to open, so begin returns 0 there, and the writes
    // below must work all the same.
    EXPECT_EQ(vexa_begin_export_dom(ctx), per_tile ? 0 : 1);
    EXPECT_EQ(vexa_begin_export_single_dom(ctx), per_tile ? 0 : 1);
    for (int i = 0; i < 6; ++i) {
        // The rows exist at this point but their blobs are still NULL, which the probes report as
        // length 0.
        EXPECT_EQ(vexa_dom_data_generated(ctx, &o.dom, i), 0);
        EXPECT_EQ(vexa_dom_mask_generated(ctx, &o.dom, i), 0);
    }
    for (int j = 0; j < 5; ++j) EXPECT_EQ(vexa_sdom_generated(ctx, &o.dom, j), 0);

    // Single orthos, then masks and pixels, through the three writers.
    void *buf = nullptr, *mbuf = nullptr;
    // The two buffers and their capacities are reused by all the writers below and freed once
    // after the last of them.
    int32_t cap = 0, mcap = 0;
    std::vector<std::vector<uint8_t>> sdata(5), smask(5);
    for (int j = 0; j < 5; ++j) {
        // A copy, so that the vectors' memory is never attached to o.dom, whose destructor would
        // try to free it.
        single_dom_t s = o.dom.sdom[j];
        sdata[j].resize(size_t(s.nx) * s.ny * s.channels * s.type);
        for (size_t k = 0; k < sdata[j].size(); ++k) sdata[j][k] = uint8_t(k * 13 + j);
        smask[j].assign(size_t(s.nx) * s.ny, 255);
        smask[j][0] = 0;
        s.data = sdata[j].data();
        s.mask = smask[j].data();
        ASSERT_EQ(vexa_export_single_dom(ctx, &o.dom, &s, &cap, &buf, &mcap, &mbuf), 1);
        EXPECT_EQ(vexa_sdom_generated(ctx, &o.dom, j), lz4_size(sdata[j].data(), sdata[j].size()));
    }
    for (int i = 0; i < 6; ++i) {
        const auto px = o.pixels(i);
        const auto lb = o.labels(i);
        // Even tiles get their blobs in two separate updates, odd ones in a single update. Between
        // the two the data probe must still give 0, which shows that writing the mask leaves the
        // pixel column alone.
        if (i % 2 == 0) {
            ASSERT_EQ(vexa_export_dom_mask(ctx, &o.dom, i, lb.data(), &mcap, &mbuf), 1);
            EXPECT_EQ(vexa_dom_data_generated(ctx, &o.dom, i), 0);
            ASSERT_EQ(vexa_export_dom_data(ctx, &o.dom, i, px.data(), &cap, &buf), 1);
        } else {
            ASSERT_EQ(vexa_export_dom_data_mask(ctx, &o.dom, i, px.data(), lb.data()), 1);
        }
        EXPECT_EQ(vexa_dom_data_generated(ctx, &o.dom, i), lz4_size(px.data(), px.size()));
        EXPECT_EQ(vexa_dom_mask_generated(ctx, &o.dom, i), lz4_size(lb.data(), lb.size() * 4));
    }
    // The stored pixels are plain LZ4 blocks.
    {
        // Opened on a separate connection. Row id 4 is tile index 3, and in the per-tile layout
        // the same number selects the file.
        sqlite3 *db = vexa_open_product_db(ctx, 12, per_tile ? 4 : 0, 0);
        ASSERT_NE(db, nullptr);
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "select data from dom_tile where id=4", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        auto raw = test::lz4_block_reference(static_cast<const uint8_t *>(sqlite3_column_blob(st, 0)),
                                             size_t(sqlite3_column_bytes(st, 0)));
        ASSERT_TRUE(raw);
        EXPECT_EQ(*raw, o.pixels(3));
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    safe_free(buf);
    safe_free(mbuf);
    // Closes the writers' slots before the layout is imported and the slots are opened again for
    // reading.
    vexa_end_export_dom(ctx);
    vexa_end_export_single_dom(ctx);

    dom_t back{};
    ASSERT_EQ(vexa_import_dom(ctx, &back), 1);
    expect_same_layout(o.dom, back);
    EXPECT_EQ(vexa_begin_import_dom(ctx), per_tile ? 0 : 1);
    EXPECT_EQ(vexa_begin_import_single_dom(ctx), per_tile ? 0 : 1);
    for (int i = 0; i < 6; ++i) {
        std::vector<uint8_t> px(24 * 16 * 3);
        std::vector<int32_t> lb(24 * 16);
        ASSERT_EQ(vexa_import_dom_tile(ctx, &back, i, px.data(), lb.data()), 1);
        EXPECT_EQ(px, o.pixels(i));
        EXPECT_EQ(lb, o.labels(i));
    }
    sqlite3 *reader = nullptr;
    // Only the one-file layout has a common single-ortho file to open. In the other one reader
    // stays null and the second read in the loop is skipped.
    ASSERT_EQ(vexa_begin_import_single_dom_db(ctx, &reader), per_tile ? 0 : 1);
    for (int j = 0; j < 5; ++j) {
        std::vector<uint8_t> px(sdata[j].size()), mk(smask[j].size());
        ASSERT_EQ(vexa_import_single_dom(ctx, &back, j, px.data(), mk.data()), 1);
        EXPECT_EQ(px, sdata[j]);
        EXPECT_EQ(mk, smask[j]);
        if (reader) {
            // Cleared so that the comparison cannot pass on the pixels left from the read before
            // it.
            std::fill(px.begin(), px.end(), 0);
            ASSERT_EQ(vexa_import_single_dom_db(ctx, &back, j, px.data(), nullptr, reader), 1);
            EXPECT_EQ(px, sdata[j]);
        }
    }
    vexa_end_import_single_dom_db(ctx, reader);
    // Ending an import also ends an export: one function.
    vexa_end_import_dom(ctx);
    vexa_end_import_single_dom(ctx);
    EXPECT_EQ(ctx->dat_db[12], nullptr);
    EXPECT_EQ(ctx->dat_db[11], nullptr);
    vexa_free_dom(&back);

    if (per_tile) {
        // A photo without its file: the others keep their order.
        const std::string sdom = p.dat_path(11);
        // The folder of the per-photo files has the name of the common file without its last four
        // characters.
        ASSERT_TRUE(fs::remove(sdom.substr(0, sdom.size() - 4) + "/3.qvb"));
        ASSERT_EQ(vexa_import_dom(ctx, &back), 1);
        ASSERT_EQ(back.nsdom, 4);
        const int ids[] = {1, 2, 4, 5};
        for (int j = 0; j < 4; ++j) EXPECT_EQ(back.sdom[j].id, ids[j]);
        // Record 2 now belongs to photo 4, which was index 3 in the fixture and so is 10 + 3 = 13
        // pixels wide.
        EXPECT_EQ(back.sdom[2].nx, 13);
        vexa_free_dom(&back);
        // Clearing the mosaic's data is expected to remove the files of the single orthos as well.
        vexa_clear_data(ctx, 12);
        EXPECT_FALSE(fs::exists(sdom.substr(0, sdom.size() - 4) + "/1.qvb"));
    }
}

// The label-map check of results from processing nodes (folder layout): a
// tile that no single ortho reaches gets no map from the mask pass and needs
// none; a tile that one reaches needs its map; a stored map is checked
// anywhere.
TEST(DomStore, LabelMapsAreNeededWhereSingleOrthosReach)
{
    Project p(2, 5);
    ASSERT_TRUE(p.ok);
    vexa_t *ctx = p.ctx.get();
    Ortho o;  // its single orthos lie inside tile 0
    ASSERT_EQ(vexa_export_dom(ctx, &o.dom), 1);
    // Ortho 1 spans 501 to 502 in x and starts at y 251, within tile 0's 500 to 502.4 and 250 to
    // 251.6. The tile needs a map and has none yet.
    EXPECT_EQ(stored_tile_labels(ctx, &o.dom, 0), Stored::absent);
    // The next column starts at x 909.6 and the next row at y 659.6, beyond the last ortho's end
    // at 506.4, so none of these tiles needs a map.
    for (int i = 1; i < 6; ++i) EXPECT_EQ(stored_tile_labels(ctx, &o.dom, i), Stored::valid) << i;
    // Single orthos without content reach no tile.
    std::vector<int> sizes;
    // Sets each width to 0 and keeps the old one, which is put back below for the checks that
    // follow.
    for (int j = 0; j < o.dom.nsdom; ++j) sizes.push_back(std::exchange(o.dom.sdom[j].nx, 0));
    EXPECT_EQ(stored_tile_labels(ctx, &o.dom, 0), Stored::valid);
    for (int j = 0; j < o.dom.nsdom; ++j) o.dom.sdom[j].nx = sizes[j];

    vexa_begin_export_dom(ctx);
    void *buf = nullptr;
    int32_t cap = 0;
    const auto own = o.labels(0);
    // 99 is not the id of any ortho in the fixture, whose ids are 1 to 5.
    const std::vector<int32_t> stranger(own.size(), 99);
    ASSERT_EQ(vexa_export_dom_mask(ctx, &o.dom, 0, own.data(), &cap, &buf), 1);
    ASSERT_EQ(vexa_export_dom_mask(ctx, &o.dom, 1, stranger.data(), &cap, &buf), 1);
    safe_free(buf);
    vexa_end_export_dom(ctx);
    EXPECT_EQ(stored_tile_labels(ctx, &o.dom, 0), Stored::valid);
    // Tile 1 would be valid without a map, but now that one is stored its labels are checked and
    // 99 is refused.
    EXPECT_EQ(stored_tile_labels(ctx, &o.dom, 1), Stored::invalid);
}

INSTANTIATE_TEST_SUITE_P(Layout, DomLayouts, ::testing::Values(1, 2));

TEST(DomStore, TruncatedBlobLeavesBuffersAlone)
{
    Project p(1, 5);
    vexa_t *ctx = p.ctx.get();
    Ortho o;
    ASSERT_EQ(vexa_export_dom(ctx, &o.dom), 1);
    // Opens the slot that the writes need in this layout, and whose connection the SQL below uses
    // directly.
    ASSERT_EQ(vexa_begin_export_dom(ctx), 1);
    const auto px = o.pixels(0);
    const auto lb = o.labels(0);
    ASSERT_EQ(vexa_export_dom_data_mask(ctx, &o.dom, 0, px.data(), lb.data()), 1);
    // Without its last 4 bytes the blob no longer decodes to the tile's 1152 bytes, while the mask
    // in the same row stays whole.
    ASSERT_EQ(sqlite3_exec(ctx->dat_db[12], "update dom_tile set data=substr(data,1,length(data)-4) where id=1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Filled with values that a read would replace, so any write to the buffers becomes visible.
    std::vector<uint8_t> pixels(px.size(), 0xAB);
    std::vector<int32_t> labels(lb.size(), -1);
    // The row was found, so the call succeeds even though the pixels could not be delivered.
    EXPECT_EQ(vexa_import_dom_tile(ctx, &o.dom, 0, pixels.data(), labels.data()), 1);
    EXPECT_EQ(pixels, std::vector<uint8_t>(px.size(), 0xAB));
    EXPECT_EQ(labels, lb);  // the mask blob is whole
    // A tile of another size than its blob: untouched as well.
    o.dom.tiles[0].ny = 15;
    std::fill(labels.begin(), labels.end(), -1);
    EXPECT_EQ(vexa_import_dom_tile(ctx, &o.dom, 0, nullptr, labels.data()), 1);
    EXPECT_EQ(labels, std::vector<int32_t>(lb.size(), -1));
    // Valid tile indices are 0 to 5.
    EXPECT_EQ(vexa_import_dom_tile(ctx, &o.dom, 6, nullptr, labels.data()), 0);
    vexa_end_export_dom(ctx);
}

// The passes' reads into buffers they never clear: every byte is written,
// the decoded blob or zeros in place of a broken one.
TEST(DomStore, FilledReadsOverwriteWholeBuffers)
{
    Project p(1, 5);
    vexa_t *ctx = p.ctx.get();
    Ortho o;
    ASSERT_EQ(vexa_export_dom(ctx, &o.dom), 1);
    ASSERT_EQ(vexa_begin_export_dom(ctx), 1);
    const auto lb = o.labels(0);
    ASSERT_EQ(vexa_export_dom_data_mask(ctx, &o.dom, 0, o.pixels(0).data(), lb.data()), 1);
    // A copy again, so that the pointers into the vectors do not reach the fixture's destructor.
    single_dom_t s = o.dom.sdom[1];
    std::vector<uint8_t> data(size_t(s.nx) * s.ny * 3), mask(size_t(s.nx) * s.ny, 255);
    for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(k * 7 + 1);
    s.data = data.data();
    s.mask = mask.data();
    int32_t cap = 0, mcap = 0;
    void *buf = nullptr, *mbuf = nullptr;
    ASSERT_EQ(vexa_begin_export_single_dom(ctx), 1);
    const int exported = vexa_export_single_dom(ctx, &o.dom, &s, &cap, &buf, &mcap, &mbuf);
    safe_free(buf);
    safe_free(mbuf);
    ASSERT_EQ(exported, 1);

    // Starting values that appear in neither blob as a whole, so bytes the read skipped would show
    // up in the comparison.
    std::vector<int32_t> labels(lb.size(), -1);
    std::vector<uint8_t> pixels(data.size(), 0xAB), valid(mask.size(), 0xAB);
    EXPECT_EQ(import_tile_labels_filled(ctx, &o.dom, 0, labels.data()), 1);
    EXPECT_EQ(labels, lb);
    EXPECT_EQ(import_single_ortho_filled(ctx, &o.dom, 1, pixels.data(), valid.data(), nullptr), 1);
    EXPECT_EQ(pixels, data);
    EXPECT_EQ(valid, mask);

    ASSERT_EQ(sqlite3_exec(ctx->dat_db[12], "update dom_tile set mask=substr(mask,1,length(mask)-4) where id=1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Row id 2 is the ortho at index 1, the one exported above. Only its pixels are damaged, so
    // the mask must still arrive intact.
    ASSERT_EQ(sqlite3_exec(ctx->dat_db[11], "update single_dom set data=substr(data,1,length(data)-4) where id=2;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::fill(labels.begin(), labels.end(), -1);
    std::fill(pixels.begin(), pixels.end(), 0xAB);
    std::fill(valid.begin(), valid.end(), 0xAB);
    EXPECT_EQ(import_tile_labels_filled(ctx, &o.dom, 0, labels.data()), 1);
    EXPECT_EQ(labels, std::vector<int32_t>(lb.size(), 0));
    EXPECT_EQ(import_single_ortho_filled(ctx, &o.dom, 1, pixels.data(), valid.data(), nullptr), 1);
    EXPECT_EQ(pixels, std::vector<uint8_t>(data.size(), 0));
    EXPECT_EQ(valid, mask);  // the mask blob is whole
    // A tile without its map stored reads as zeros.
    labels.assign(lb.size(), -1);
    // Tile 2 has a row from the layout export, so the read succeeds with zeros; a missing row
    // would return 0 instead.
    EXPECT_EQ(import_tile_labels_filled(ctx, &o.dom, 2, labels.data()), 1);
    EXPECT_EQ(labels, std::vector<int32_t>(lb.size(), 0));
    vexa_end_export_single_dom(ctx);
    vexa_end_export_dom(ctx);
}

// An orthophoto written by an older writer: dom_info and rows in the
// columns of its format.
TEST(DomStore, OlderFormats)
{
    // The table as the older writer left it, followed by the values the import should arrive at,
    // stored or filled in by default.
    struct Case {
        int version;
        const char *info;
        int channels, type;
        double proj1, proj3, proj7;
    };
    // The versions at which the columns read change. The last two rows store the same values and
    // differ only in version: proj7 holds 9 in both, but format 68 must leave it at 0 and format
    // 70 must read it.
    const Case cases[] = {
        {52, "create table dom_info(id integer primary key,x0,y0,nx,ny,cell);"
             "insert into dom_info values(1,5,6,2,1,0.5);",
         3, 1, 0, 1, 0},
        {53, "create table dom_info(id integer primary key,x0,y0,nx,ny,cell,proj1,proj2,proj3,proj4,proj5,proj6);"
             "insert into dom_info values(1,5,6,2,1,0.5,0.6,0,0.8,0,1,0);",
         3, 1, 0.6, 0.8, 0},
        {68, "create table dom_info(id integer primary key,x0,y0,nx,ny,cell,channels,type,proj1,proj2,proj3,proj4,"
             "proj5,proj6,proj7,proj8,proj9);"
             "insert into dom_info values(1,5,6,2,1,0.5,1,2,0,0,1,0,1,0,9,9,9);",
         1, 2, 0, 1, 0},
        {70, "create table dom_info(id integer primary key,x0,y0,nx,ny,cell,channels,type,proj1,proj2,proj3,proj4,"
             "proj5,proj6,proj7,proj8,proj9);"
             "insert into dom_info values(1,5,6,2,1,0.5,1,2,0,0,1,0,1,0,9,9,9);",
         1, 2, 0, 1, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        // Two photos, which limits the single orthos that can be imported to two.
        Project p(1, 2);
        vexa_t *ctx = p.ctx.get();
        const bool typed = c.version >= 68;
        const std::string cols = typed ? "channels,type," : "";
        const std::string vals = typed ? "1,2," : "";
        std::string sql = "create table version(version); insert into version values(" +
                          std::to_string(c.version) + ");" + c.info +
                          "create table dom_tile(id integer primary key,x0,y0,nx,ny,cell," + cols + "data,mask);";
        // Inserted out of order and with one id too many for the 2 x 1 grid. x0 is ten times the
        // id, so the checks below can tell which row landed in which tile.
        for (int id : {2, 1, 7})
            sql += "insert into dom_tile(id,x0,y0,nx,ny,cell," + cols + "data) values(" + std::to_string(id) + "," +
                   std::to_string(id * 10) + ",0,8,8,0.5," + vals + "NULL);";
        sqlite3 *db = vexa_open_product_db(ctx, 12, 0, 1);
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        db = vexa_open_product_db(ctx, 11, 0, 1);
        const std::string single = "create table single_dom(id integer primary key,x0,y0,nx,ny,cell," + cols +
                                   "data,mask); insert into single_dom(id,x0,y0,nx,ny,cell," + cols +
                                   "data) values(2,1,1,4,4,0.5," + vals + "NULL);"
                                   "insert into single_dom(id,x0,y0,nx,ny,cell," + cols +
                                   "data) values(9,1,1,4,4,0.5," + vals + "NULL);"
                                   "insert into single_dom(id,x0,y0,nx,ny,cell," + cols +
                                   "data) values(11,1,1,4,4,0.5," + vals + "NULL);";
        ASSERT_EQ(sqlite3_exec(db, single.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);

        dom_t dom{};
        ASSERT_EQ(vexa_import_dom(ctx, &dom), 1);
        EXPECT_EQ(dom.x0, 5);
        EXPECT_EQ(dom.nx, 2);
        EXPECT_EQ(dom.channels, c.channels);
        EXPECT_EQ(dom.type, c.type);
        EXPECT_EQ(dom.proj1, c.proj1);
        EXPECT_EQ(dom.proj3, c.proj3);
        EXPECT_EQ(dom.proj5, 1.0);
        EXPECT_EQ(dom.proj7, c.proj7);
        // Tile rows by id; id 7 lies outside the grid.
        EXPECT_EQ(dom.tiles[0].x0, 10);
        EXPECT_EQ(dom.tiles[1].x0, 20);
        EXPECT_EQ(dom.tiles[1].col, 1);
        EXPECT_EQ(dom.tiles[1].channels, c.channels);
        EXPECT_EQ(dom.tiles[1].type, c.type);
        // Two photos: the third row has no record.
        EXPECT_EQ(dom.nsdom, 2);
        // Of the rows 2, 9 and 11 the first two are kept. Ids are taken from the rows and need not
        // match the record's position.
        EXPECT_EQ(dom.sdom[1].id, 9);
        EXPECT_EQ(dom.sdom[1].channels, c.channels);
        vexa_free_dom(&dom);
    }
    // No dom_info row: no tiles, 3 channels of 1 byte.
    Project p(1, 2);
    sqlite3 *db = vexa_open_product_db(p.ctx.get(), 12, 0, 1);
    sqlite3_exec(db, "create table dom_info(id integer primary key,x0);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    dom_t dom{};
    // The result is 0, yet the defaults below are set: the mosaic part was already taken over when
    // the single-ortho database turned out to be missing.
    EXPECT_EQ(vexa_import_dom(p.ctx.get(), &dom), 0);  // no single-ortho database
    EXPECT_EQ(dom.nx, 0);
    EXPECT_EQ(dom.tiles, nullptr);
    EXPECT_EQ(dom.channels, 3);
    EXPECT_EQ(dom.type, 1);
    EXPECT_EQ(dom.proj3, 1.0);
    vexa_free_dom(&dom);
    // No database at all: the record stays as it was.
    Project none(1, 2);
    // A mark that would be lost if the failed import replaced the record.
    dom.cell = 4;
    EXPECT_EQ(vexa_import_dom(none.ctx.get(), &dom), 0);
    EXPECT_EQ(dom.cell, 4);
}

}  // namespace
}  // namespace varelto::dem
