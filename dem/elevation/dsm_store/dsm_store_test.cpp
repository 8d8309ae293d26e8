/*
 * Checks that elevation tiles come back from the product files bit for bit, and what the store
 * does with old, damaged or stray content. Most tests build a record, write its info, open an
 * export session, write the tiles and close it, then read the grid into a new record and load
 * tiles one by one. The number given to Project picks the layout: 1 keeps all tiles in one
 * database, 2 gives each tile a file of its own. Peek works on the same files through a separate
 * connection, to inspect or alter rows behind the engine, and Legacy uses it to build files of
 * earlier versions by hand. The remaining tests cover point lookup, loading by window and the
 * keyed open itself.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "testing/dsm_fixture.h"
#include "testing/lz4_block_reference.h"
#include "truth/truth.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;
using varelto::test::Project;

// A connection of our own to a product file, keyed like the engine's.
struct Peek {
    // Leaves db null when the file cannot be opened or keyed, so a test can check it before
    // trusting any query.
    Peek(const vexa_t *ctx, const std::string &path)
    {
        // Without SQLITE_OPEN_CREATE a missing file is an error here, so looking at a product can
        // never bring it into being.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_key(db, ctx->data_key, 128) != SQLITE_OK) {
            // SQLite usually hands back a handle even when the open fails, and it still has to be
            // closed. Closing a null handle, as the destructor then does, is a no-op.
            sqlite3_close(db);
            db = nullptr;
        }
    }
    ~Peek() { sqlite3_close(db); }
    int64_t integer(const std::string &sql) const { return varelto::test::query_int(db, sql); }
    // Returns the first column of the first row. An SQL error, no row, a NULL and a zero-length
    // blob all come back as an empty vector, so callers that care must check the size.
    std::vector<uint8_t> blob(const std::string &sql) const
    {
        std::vector<uint8_t> out;
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(st, 0));
            // Copies before the statement is finalized, which ends the life of the column pointer.
            // For a NULL column the pointer is null and the size 0, which makes an empty range.
            out.assign(p, p + sqlite3_column_bytes(st, 0));
        }
        sqlite3_finalize(st);
        return out;
    }
    bool exec(const std::string &sql) const { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == 0; }
    // The statement must have one parameter, which receives the blob. True means that it ran to
    // completion, not that a row matched: an update that finds no row also ends in SQLITE_DONE.
    bool set_blob(const std::string &sql, const void *data, int size) const
    {
        sqlite3_stmt *st = nullptr;
        bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
                  sqlite3_bind_blob(st, 1, data, size, SQLITE_TRANSIENT) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        return ok;
    }
    sqlite3 *db = nullptr;
};

// The expected height range, gathered independently of the writer. Cells at or below -32768 do not
// count, so data without a single height leaves the range inverted at FLT_MAX and -FLT_MAX.
struct Range {
    float minh = FLT_MAX, maxh = -FLT_MAX;
    void add(const float *v, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            if (v[i] > -32768.0f) {
                minh = std::min(minh, v[i]);
                maxh = std::max(maxh, v[i]);
            }
        }
    }
};

// Writes the record as a DSM (info, then every tile) in the project's layout
// and reads it back into a fresh record; checks the heights bit for bit.
void write_and_reread(Project &p, dsm_t &rec)
{
    vexa_t *ctx = p.ctx.get();
    const int n = rec.nx * rec.ny;
    ASSERT_EQ(vexa_export_dsm_info(ctx, &rec), 1);
    // With a file per tile there is no shared database to hold open, so the begin calls are
    // expected to return 0 in that layout; it is not a failure there.
    const bool per_tile = ctx->edition == 2;
    EXPECT_EQ(vexa_begin_export_dsm(ctx), per_tile ? 0 : 1);
    // One buffer serves all tiles: each export gets the same pointer and capacity, and it is freed
    // once after the loop.
    void *buf = nullptr;
    int cap = 0;
    Range expected;
    for (int t = 0; t < n; ++t) {
        // Zero means that the tile has no stored data yet. After the export the same call gives
        // the size of its blob in bytes, as checked further down.
        EXPECT_EQ(vexa_dsm_generated(ctx, t), 0);
        ASSERT_EQ(vexa_export_dsm(ctx, &rec, t, &cap, &buf), 1) << "tile " << t;
        expected.add(rec.tiles[t].data, size_t(rec.tiles[t].nx) * rec.tiles[t].ny);
    }
    safe_free(buf);
    // The tile exports have updated the record's own range along the way; it must now equal the
    // one gathered here.
    EXPECT_EQ(rec.minh, expected.minh);
    EXPECT_EQ(rec.maxh, expected.maxh);
    vexa_end_import_dsm(ctx);

    dsm_t back{};
    ASSERT_EQ(vexa_import_dsm(ctx, &back), n);
    EXPECT_EQ(back.type, 9);
    EXPECT_EQ(back.nx, rec.nx);
    EXPECT_EQ(back.ny, rec.ny);
    EXPECT_EQ(back.x0, rec.x0);
    EXPECT_EQ(back.cell, rec.cell);
    // Fixed values, so every record passed to this helper must carry 12.5 in proj7 and 7.0 in
    // proj9.
    EXPECT_EQ(back.proj7, 12.5);
    EXPECT_EQ(back.proj9, 7.0);
    EXPECT_EQ(back.minh, expected.minh);
    EXPECT_EQ(back.maxh, expected.maxh);
    EXPECT_EQ(vexa_begin_import_dsm(ctx), per_tile ? 0 : 1);
    for (int t = 0; t < n; ++t) {
        SCOPED_TRACE("tile " + std::to_string(t));
        ASSERT_EQ(dsm_import_index(ctx, &back, t), 1);
        const dsm_tile_t &a = rec.tiles[t], &b = back.tiles[t];
        ASSERT_NE(b.data, nullptr);
        ASSERT_EQ(b.nx, a.nx);
        ASSERT_EQ(b.ny, a.ny);
        // Comparing bytes is stricter than comparing floats: it would tell -0.0 from 0.0, and no
        // tolerance can hide a changed bit.
        EXPECT_EQ(std::memcmp(a.data, b.data, sizeof(float) * a.nx * a.ny), 0);
        EXPECT_EQ(b.minh, a.minh);
        EXPECT_EQ(b.maxh, a.maxh);
        EXPECT_GT(vexa_dsm_generated(ctx, t), 0);
    }
    vexa_end_import_dsm(ctx);
    vexa_free_dsm(&back);

    // Every stored blob: format 78, read by a plain LZ4 block reader.
    vexa_begin_import_dsm(ctx);
    for (int t = 0; t < n; ++t) {
        // Dropping the last four characters of the product's path gives the tile folder. Files and
        // row ids count from 1, so tile 0 is row 1 in 1.qvb.
        const std::string file = per_tile ? p.dat_path(9).substr(0, p.dat_path(9).size() - 4) + "/" +
                                                std::to_string(t + 1) + ".qvb"
                                          : p.dat_path(9);
        Peek peek(ctx, file);
        ASSERT_NE(peek.db, nullptr) << file;
        EXPECT_EQ(peek.integer("select version from version"), 78);
        const std::vector<uint8_t> blob = peek.blob("select data from dsm_tile where id=" + std::to_string(t + 1));
        EXPECT_EQ(vexa_dsm_generated(ctx, t), int(blob.size()));
        // The reference decoder is separate from the engine's, so a writer and reader that merely
        // agreed on a private variant of the format would still fail here.
        auto raw = test::lz4_block_reference(blob.data(), blob.size());
        ASSERT_TRUE(raw);
        ASSERT_EQ(raw->size(), sizeof(float) * rec.tiles[t].nx * rec.tiles[t].ny);
        EXPECT_EQ(std::memcmp(raw->data(), rec.tiles[t].data, raw->size()), 0);
    }
    vexa_end_import_dsm(ctx);
}

// The parameter is the edition handed to Project, so each test below runs once for each layout.
class DsmLayouts : public ::testing::TestWithParam<int> {};

TEST_P(DsmLayouts, SyntheticTwoByTwoRoundTrip)
{
    Project p(GetParam());
    ASSERT_TRUE(p.ok);
    // A fixed seed keeps the heights the same from run to run.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> h(-20.0f, 300.0f);
    // Scatters no-data cells that shift with the tile: in tile 0 the cells (0, 0) and (2, 3) have
    // none, as 0 and 2 + 9 = 11 are multiples of 11. The other cells get random heights, so both
    // kinds go through the round trip.
    dsm_t rec = make_dsm(2, 2, 96, 80, 0.5, [&](int t, int i, int j) {
        if ((i + j * 3 + t) % 11 == 0) return -32768.0f;
        return h(rng);
    });
    write_and_reread(p, rec);
    if (GetParam() == 2) {
        const std::string folder = p.dat_path(9).substr(0, p.dat_path(9).size() - 4);
        for (int t = 1; t <= 4; ++t) EXPECT_TRUE(fs::exists(folder + "/" + std::to_string(t) + ".qvb"));
        // Clearing the product has to remove the numbered tile files as well as the main one.
        vexa_clear_data(p.ctx.get(), 9);
        for (int t = 1; t <= 4; ++t) EXPECT_FALSE(fs::exists(folder + "/" + std::to_string(t) + ".qvb"));
        EXPECT_FALSE(fs::exists(p.dat_path(9)));
    }
    vexa_free_dsm(&rec);
}

TEST_P(DsmLayouts, BlockSmallSurfaceAsOneTile)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    truth::Raster dsm;
    std::string error;
    ASSERT_TRUE(truth::read_raster(varelto::test::shared_data_dir() / "block-small" / "dsm.tif", dsm, error)) << error;
    // Pins the input, so a different raster under the same name fails here and not in a puzzling
    // way later.
    ASSERT_EQ(dsm.width, 1100);
    ASSERT_EQ(dsm.height, 1000);
    Project p(GetParam());
    ASSERT_TRUE(p.ok);
    dsm_t rec = dsm_from_raster(dsm);
    write_and_reread(p, rec);
    vexa_free_dsm(&rec);
}

INSTANTIATE_TEST_SUITE_P(Layout, DsmLayouts, ::testing::Values(1, 2));

// A DSM database written by an older writer: version, dsm_info (with proj7..9
// stored, to see that they are ignored before 70) and one tile of 8 x 4.
struct Legacy {
    // The tile's row goes in without data, which set_blob then fills in; null_blob leaves the
    // column NULL. The stored range of -1 to 1 is unrelated to the heights the tests pack.
    Legacy(int version, std::vector<uint8_t> blob, bool null_blob = false) : p(1)
    {
        Peek peek(p.ctx.get(), create());
        peek.exec("create table version(version); insert into version values(" + std::to_string(version) + ");");
        peek.exec("create table dsm_info(x0,y0,nx,ny,cell,proj1,proj2,proj3,proj4,proj5,proj6,proj7,proj8,proj9);"
                  "insert into dsm_info values(1.5,2.5,1,1,0.25,0,0,1,0,1,0,9,8,7);");
        peek.exec("create table dsm_tile(id integer primary key,x0,y0,nx,ny,cell,minh,maxh,data);"
                  "insert into dsm_tile(id,x0,y0,nx,ny,cell,minh,maxh) values(1,1.5,2.5,8,4,0.25,-1,1);");
        if (!null_blob) peek.set_blob("update dsm_tile set data=? where id=1", blob.data(), int(blob.size()));
    }
    // Lets the engine create the empty keyed file, because Peek opens existing files only. The
    // connection is closed again before Peek opens its own.
    std::string create()
    {
        const std::string path = p.dat_path(9);
        sqlite3 *db = vexa_open_product_db(p.ctx.get(), 9, 0, 1);
        sqlite3_close(db);
        return path;
    }
    Project p;
};

std::vector<uint8_t> bytes_of(const std::vector<float> &v)
{
    std::vector<uint8_t> out(v.size() * 4);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// Compresses with the engine's own LZW or LZ4 routine. The routine allocates the buffer and
// returns the packed size; the bytes are copied out before it is freed.
std::vector<uint8_t> packed(const std::vector<uint8_t> &raw, bool lzw)
{
    void *buf = nullptr;
    int cap = 0;
    const int n = lzw ? vexa_lzw_compress(raw.data(), int(raw.size()), &buf, &cap)
                      : vexa_lz4_compress(raw.data(), int(raw.size()), &buf, &cap);
    std::vector<uint8_t> out(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + n);
    safe_free(buf);
    return out;
}

TEST(DsmStore, LegacyFormats)
{
    // The 32 heights fill the 8 x 4 tile, 128 bytes in all. Cell 5 lies below the no-data value,
    // to show which versions raise it to -32768 and which keep it.
    std::vector<float> heights(32);
    for (int i = 0; i < 32; ++i) heights[i] = 100.0f + i;
    heights[5] = -40000.0f;
    std::vector<float> clamped = heights;
    clamped[5] = -32768.0f;
    const std::vector<float> none(32, -32768.0f);
    const std::vector<uint8_t> raw = bytes_of(heights);
    std::vector<uint8_t> short_raw(raw.begin(), raw.end() - 1);
    const std::vector<uint8_t> lzw = packed(raw, true);
    const std::vector<uint8_t> cut_lzw(lzw.begin(), lzw.end() - 9);
    // Two floats too many: 136 bytes once unpacked where the tile takes 128. The stream itself is
    // intact, so only a check of the unpacked size can reject it.
    std::vector<uint8_t> longer = raw;
    longer.insert(longer.end(), raw.begin(), raw.begin() + 8);
    const std::vector<uint8_t> long_lzw = packed(longer, true);
    struct Case {
        const char *name;
        int version;
        std::vector<uint8_t> blob;
        bool loads;
        std::vector<float> expected;
    };
    // Blobs are raw at 49, LZW at 50 and 53, and LZ4 from 58 on. The pair 58 and 59 packs the same
    // bytes and differs only in whether -40000 is raised. An empty blob counts as a tile without
    // heights, whereas one of the wrong length is not loaded at all.
    const std::vector<Case> cases = {
        {"v49 raw", 49, raw, true, clamped},
        {"v49 raw one byte short", 49, short_raw, false, {}},
        {"v50 LZW", 50, lzw, true, clamped},
        {"v50 empty blob", 50, {}, true, none},
        {"v53 LZW cut short", 53, cut_lzw, false, {}},
        {"v53 LZW of a longer tile", 53, long_lzw, false, {}},
        {"v58 LZ4 raises -40000", 58, packed(raw, false), true, clamped},
        {"v59 LZ4 keeps -40000", 59, packed(raw, false), true, heights},
        {"v69 LZ4", 69, packed(raw, false), true, heights},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Legacy fixture(c.version, c.blob);
        vexa_t *ctx = fixture.p.ctx.get();
        dsm_t rec{};
        rec.proj7 = 55;  // overwritten by the DSM reader
        ASSERT_EQ(vexa_import_dsm(ctx, &rec), 1);
        EXPECT_EQ(rec.x0, 1.5);
        EXPECT_EQ(rec.cell, 0.25);
        EXPECT_EQ(rec.proj3, 1.0);
        EXPECT_EQ(rec.proj7, 0.0);  // stored only from 70 on
        EXPECT_EQ(rec.proj9, 0.0);
        ASSERT_EQ(vexa_begin_import_dsm(ctx), 1);
        // The call returns 1 even for a blob it rejects. Only the data pointer tells whether
        // heights were loaded.
        EXPECT_EQ(dsm_import_index(ctx, &rec, 0), 1);
        if (c.loads) {
            ASSERT_NE(rec.tiles[0].data, nullptr);
            EXPECT_EQ(std::vector<float>(rec.tiles[0].data, rec.tiles[0].data + 32), c.expected);
        } else {
            EXPECT_EQ(rec.tiles[0].data, nullptr);
        }
        // The sevens show whether the buffer was touched: a rejected blob has to leave the
        // caller's memory as it was.
        std::vector<float> dst(32, 7.0f);
        dsm_import_index_data(ctx, &rec, 0, dst.data());
        EXPECT_EQ(dst, c.loads ? c.expected : std::vector<float>(32, 7.0f));
        vexa_end_import_dsm(ctx);
        vexa_free_dsm(&rec);
    }
}

TEST(DsmStore, DamagedBlobsAndForeignRows)
{
    Project p(1);
    ASSERT_TRUE(p.ok);
    vexa_t *ctx = p.ctx.get();
    // Tile 0 holds 0 to 39 * 3 + 29 = 146 and tile 1 holds 1000 to 1146, so the range of the whole
    // grid is 0 to 1146.
    dsm_t rec = make_dsm(2, 1, 40, 30, 1.0, [](int t, int i, int j) { return float(t * 1000 + i * 3 + j); });
    ASSERT_EQ(vexa_export_dsm_info(ctx, &rec), 1);
    ASSERT_EQ(vexa_begin_export_dsm(ctx), 1);
    void *buf = nullptr;
    int cap = 0;
    for (int t = 0; t < 2; ++t) ASSERT_EQ(vexa_export_dsm(ctx, &rec, t, &cap, &buf), 1);
    safe_free(buf);
    vexa_end_import_dsm(ctx);
    {
        // The inner block closes this connection before the engine reads the file again.
        Peek peek(ctx, p.dat_path(9));
        std::vector<uint8_t> blob = peek.blob("select data from dsm_tile where id=1");
        ASSERT_GT(blob.size(), 6u);
        // Cutting the tail makes the LZ4 block end too early.
        blob.resize(blob.size() - 6);
        ASSERT_TRUE(peek.set_blob("update dsm_tile set data=? where id=1", blob.data(), int(blob.size())));
        blob = peek.blob("select data from dsm_tile where id=2");
        // The first byte of an LZ4 block is a token with a literal length and a match length;
        // inverting it falsifies both while the blob keeps its size.
        blob[0] ^= 0xFF;
        ASSERT_TRUE(peek.set_blob("update dsm_tile set data=? where id=2", blob.data(), int(blob.size())));
        // Rows outside the grid name no tile.
        ASSERT_TRUE(peek.exec("insert into dsm_tile(id,x0,y0,nx,ny,cell,minh,maxh) values(0,0,0,9,9,1,-5000,5000);"
                              "insert into dsm_tile(id,x0,y0,nx,ny,cell,minh,maxh) values(3,0,0,9,9,1,-5000,5000);"));
    }
    dsm_t back{};
    ASSERT_EQ(vexa_import_dsm(ctx, &back), 2);
    // Had the two stray rows been counted, their -5000 and 5000 would have replaced 0 and 1146.
    EXPECT_EQ(back.minh, rec.minh);
    EXPECT_EQ(back.maxh, rec.maxh);
    ASSERT_EQ(vexa_begin_import_dsm(ctx), 1);
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(dsm_import_index(ctx, &back, t), 1);
        // Damage costs only the tile itself: the grid still imports, the call still returns 1, and
        // the tile is left without data.
        EXPECT_EQ(back.tiles[t].data, nullptr) << "tile " << t;
    }
    vexa_end_import_dsm(ctx);
    vexa_free_dsm(&back);
    vexa_free_dsm(&rec);
    dsm_t zero{};
    vexa_free_dsm(&zero);  // harmless
}

TEST(DsmStore, InfoWritersRefuse)
{
    {
        // A tile file that cannot be written: the layout is incomplete.
        Project p(2);
        ASSERT_TRUE(p.ok);
        dsm_t rec = make_dsm(2, 1, 8, 8, 1.0, [](int, int, int) { return 1.0f; });
        const std::string folder = p.dat_path(9).substr(0, p.dat_path(9).size() - 4);
        // A folder standing where the second tile's file belongs makes that file impossible to
        // create.
        fs::create_directories(folder + "/2.qvb");
        EXPECT_EQ(vexa_export_dsm_info(p.ctx.get(), &rec), 0);
        rec.type = 10;
        EXPECT_EQ(vexa_export_dem_info(p.ctx.get(), &rec), 1);  // the DEM's folder is fine
        vexa_free_dsm(&rec);
    }
    {
        Project p(1);
        dsm_t rec = make_dsm(1, 1, 8, 8, 1.0, [](int, int, int) { return 1.0f; });
        // NaN in a projection field must be refused before anything is created, hence the check
        // that no file is left behind.
        rec.proj4 = NAN;
        EXPECT_EQ(vexa_export_dsm_info(p.ctx.get(), &rec), 0);
        EXPECT_FALSE(fs::exists(p.dat_path(9)));
        rec.proj4 = 0;
        // Read back as 0.123457 below: the info is rounded when stored, so a reader does not get
        // the exact double that was written.
        rec.x0 = 0.1234567;
        EXPECT_EQ(vexa_export_dsm_info(p.ctx.get(), &rec), 1);
        Peek peek(p.ctx.get(), p.dat_path(9));
        EXPECT_EQ(varelto::test::query_double(peek.db, "select x0 from dsm_info"), 0.123457);
        // A tile written before its header row exists is not stored.
        EXPECT_TRUE(peek.exec("delete from dsm_tile"));
        void *buf = nullptr;
        int cap = 0;
        ASSERT_EQ(vexa_begin_export_dsm(p.ctx.get()), 1);
        EXPECT_EQ(vexa_export_dsm(p.ctx.get(), &rec, 0, &cap, &buf), 0);
        vexa_end_import_dsm(p.ctx.get());
        safe_free(buf);
        vexa_free_dsm(&rec);
    }
}

TEST(DsmStore, DemLayoutKeepsProjectionAndRange)
{
    for (int edition : {1, 2}) {
        SCOPED_TRACE(edition);
        Project p(edition);
        vexa_t *ctx = p.ctx.get();
        // Gives heights from 0 + 0 - 7 = -7 up to 1 + 15 - 0 = 16, so negative values are stored
        // as well.
        dsm_t rec = make_dsm(1, 2, 16, 8, 2.0, [](int t, int i, int j) { return float(t + i - j); });
        rec.type = 10;
        rec.minh = -7;
        rec.maxh = 22;
        ASSERT_EQ(vexa_export_dem_info(ctx, &rec), 1);
        EXPECT_EQ(vexa_begin_export_dem(ctx), edition == 2 ? 0 : 1);
        for (int t = 0; t < 2; ++t) ASSERT_EQ(vexa_export_dem(ctx, &rec, t), 1);
        EXPECT_EQ(rec.minh, -7.0f);  // the DEM writer leaves the record's range
        vexa_end_export_dem(ctx);
        dsm_t back{};
        // Set beforehand to show that the DEM reader leaves the caller's projection fields alone:
        // proj1 keeps 0.25 and proj3 its zero. The DSM reader, by contrast, overwrites them.
        back.proj1 = 0.25;
        ASSERT_EQ(vexa_import_dem(ctx, &back), 2);
        EXPECT_EQ(back.type, 10);
        EXPECT_EQ(back.proj1, 0.25);
        EXPECT_EQ(back.proj3, 0.0);
        vexa_begin_import_dem(ctx);
        ASSERT_EQ(dsm_import_index(ctx, &back, 1), 1);
        ASSERT_NE(back.tiles[1].data, nullptr);
        EXPECT_EQ(std::memcmp(back.tiles[1].data, rec.tiles[1].data, 16 * 8 * 4), 0);
        vexa_end_import_dem(ctx);
        vexa_free_dsm(&back);
        vexa_free_dsm(&rec);
        const std::string tile_file = p.dat_path(10).substr(0, p.dat_path(10).size() - 4) + "/1.qvb";
        // Only edition 2 has a file for each tile; in edition 1 both tiles sit in the main file.
        EXPECT_EQ(fs::exists(tile_file), edition == 2);
        vexa_clear_data(ctx, 10);
        EXPECT_FALSE(fs::exists(tile_file));
        EXPECT_FALSE(fs::exists(p.dat_path(10)));
    }
}

TEST(DsmStore, HeightAtPoint)
{
    // Two tiles side by side, 4096 cells wide and 4 rows high.
    dsm_t rec = make_dsm(2, 1, 4096, 4, 0.5, [](int t, int i, int j) {
        // Two neighbours on either side of the limit: exactly -32768 is no data, while half a unit
        // above it is a real height.
        if (i == 3 && j == 1) return -32768.0f;
        if (i == 4 && j == 1) return -32767.5f;
        // Each height encodes its tile, row and column, so a wrong cell shows up as a wrong
        // number. The largest, 116383, is still exact in a float.
        return float(t * 100000 + j * 4096 + i);
    });
    // With 4096 cells of 0.5 a tile is 2048 units wide, so tile 1 begins at x = 2058. An origin
    // other than zero proves that it is subtracted.
    rec.x0 = 10;
    rec.y0 = 20;
    struct Case {
        double x, y;
        int index;
        double h;
    };
    // The index counts within the tile, and -1 stands for no height. In the fourth case 2.75 / 0.5
    // = 5.5 gives column 5 and 0.75 / 0.5 = 1.5 gives row 1, so the index is 4096 + 5 = 4101 and
    // the height in tile 1 is 104101.
    const Case cases[] = {
        {10 - 1e-9, 20.1, -1, 0},                      // just left of the grid
        {10.0, 20.0, 0, 0},                            // first cell
        {10 + 2048.0, 20.25, 0, 100000},               // first cell of tile (1, 0)
        {10 + 2048.0 + 2.75, 20.5 + 0.25, 5 + 4096, 100000 + 4096 + 5},
        {10 + 1.5, 20.5, -1, 0},                       // exactly no data
        {10 + 2.0, 20.5, 4 + 4096, -32767.5},          // just above: data
        {10 + 10.0, 20 + 2.0, -1, 0},                  // row 4 lies outside the tile's 4 rows
        {10 + 4096.0, 20.0, -1, 0},                    // right of the grid
        {10, 20 + 2048.0, -1, 0},                      // above the grid
    };
    for (const Case &c : cases) {
        double h = -1;
        EXPECT_EQ(get_dem_height(&rec, c.x, c.y, &h), c.index) << c.x << "," << c.y;
        if (c.index >= 0) {
            EXPECT_EQ(h, c.h);
        }
    }
    safe_free(rec.tiles[1].data);
    // Cleared so that freeing the record does not release the block twice, and so that the lookup
    // below sees the tile as not loaded. The point it asks for had a height in the table above.
    rec.tiles[1].data = nullptr;
    double h;
    EXPECT_EQ(get_dem_height(&rec, 10 + 2048.0, 20, &h), -1);  // not loaded
    vexa_free_dsm(&rec);
}

TEST(DsmStore, WindowOfLoadedTiles)
{
    Project p(2);
    ASSERT_TRUE(p.ok);
    vexa_t *ctx = p.ctx.get();
    dsm_t rec = make_dsm(3, 2, 8, 8, 1.0, [](int t, int i, int) { return float(t * 10 + i); });
    ASSERT_EQ(vexa_export_dsm_info(ctx, &rec), 1);
    void *buf = nullptr;
    int cap = 0;
    for (int t = 0; t < 6; ++t) ASSERT_EQ(vexa_export_dsm(ctx, &rec, t, &cap, &buf), 1);
    safe_free(buf);
    dsm_t back{};
    ASSERT_EQ(vexa_import_dsm(ctx, &back), 6);
    // One digit per tile in index order, the first three for grid row 0 and the last three for row
    // 1.
    auto loaded = [&] {
        std::string s;
        for (int t = 0; t < 6; ++t) s += back.tiles[t].data ? '1' : '0';
        return s;
    };
    // A rectangle is first column, last column, first row, last row, all inclusive.
    struct Step {
        std::array<int, 4> rect;
        std::array<int, 4> clamped;
        const char *loaded;
    };
    // The steps share one record, so each also shows what is dropped from the last window. In the
    // second, columns 1 to 9 and rows 0 to 9 shrink to 1 to 2 and 0 to 1; that loads tiles 1, 2, 4
    // and 5 and frees tile 0. In the third the lower bounds stay past the clamped upper ones,
    // which makes the window empty.
    const Step steps[] = {
        {{-3, 1, -1, 0}, {0, 1, 0, 0}, "110000"},
        {{1, 9, 0, 9}, {1, 2, 0, 1}, "011011"},
        {{3, 5, 2, 4}, {3, 2, 2, 1}, "000000"},  // wholly beyond the grid: frees all
        {{2, 2, 1, 1}, {2, 2, 1, 1}, "000001"},
    };
    for (const Step &s : steps) {
        // The import clamps the rectangle in place, so it gets a copy and the table stays intact.
        std::array<int, 4> r = s.rect;
        EXPECT_EQ(dsm_import_rect(ctx, &back, r.data()), 1);
        EXPECT_EQ(r, s.clamped);
        EXPECT_EQ(loaded(), s.loaded);
    }
    // Tile 5, column 3: 5 * 10 + 3.
    EXPECT_EQ(back.tiles[5].data[3], 53.0f);
    vexa_free_dsm(&back);
    vexa_free_dsm(&rec);
}

TEST(ProductFile, KeyedOpenNeverCreatesOnRead)
{
    Project p(2);
    ASSERT_TRUE(p.ok);
    vexa_t *ctx = p.ctx.get();
    const std::string folder = p.dat_path(10).substr(0, p.dat_path(10).size() - 4);
    // The third argument picks tile file 3, or the product's main file when it is 0. The last one
    // allows creation; without it a missing file gives null and must not appear on disk.
    EXPECT_EQ(vexa_open_product_db(ctx, 10, 3, 0), nullptr);
    EXPECT_FALSE(fs::exists(folder + "/3.qvb"));
    EXPECT_EQ(vexa_open_product_db(ctx, 10, 0, 0), nullptr);
    EXPECT_FALSE(fs::exists(p.dat_path(10)));
    EXPECT_EQ(vexa_open_product_db(ctx, 8, 0, 1), nullptr);  // not a product kind
    // A negative tile number is refused even though creation is allowed.
    EXPECT_EQ(vexa_open_product_db(ctx, 10, -1, 1), nullptr);
    sqlite3 *db = vexa_open_product_db(ctx, 10, 3, 1);
    ASSERT_NE(db, nullptr);
    sqlite3_close(db);
    EXPECT_TRUE(fs::exists(folder + "/3.qvb"));
    // Another key does not open it.
    char saved[128];
    std::memcpy(saved, ctx->data_key, 128);
    // A single flipped bit among the 128 bytes must be enough for the open to fail, although the
    // file now exists.
    ctx->data_key[0] ^= 1;
    EXPECT_EQ(vexa_open_product_db(ctx, 10, 3, 0), nullptr);
    // Puts the key back, so the context leaves the test as the fixture made it.
    std::memcpy(ctx->data_key, saved, 128);
}

}  // namespace
}  // namespace varelto::dem
