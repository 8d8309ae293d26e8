// The orthophoto databases: the mosaic (dom_info, one dom_tile row per tile
// with pixel and label blobs) and the single orthos (one single_dom row per
// photo with pixel and mask blobs), in one file each or one file per tile
// and per photo.

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "dem.h"
#include "elevation/codec/tile_blob.h"
#include "elevation/product_file/product_file.h"
#include "ortho/dom_store/stored_blobs.h"

namespace varelto::dem {
namespace {

// The two database kinds. Each indexes ctx->dat_db for the shared slot and tells open_item which
// product file an item belongs to.
constexpr int kSdom = VEXA_DAT_SDOM;
constexpr int kDom = VEXA_DAT_DOM;
// Upper bound on the grid, 268,435,456 tiles. It keeps a tile index, and the row id index + 1,
// within an int, which the casts in the export and import loops rely on.
constexpr int64_t kMaxTiles = int64_t{1} << 28;

// write_info fills this table by position and vexa_import_dom reads it with select *, also by
// position. Moving or inserting a column here breaks both, as well as the reading of files already
// stored.
constexpr const char *kCreateInfo =
    "create table if not exists dom_info(id integer primary key,x0,y0,nx,ny,cell,channels,type,proj1,proj2,proj3,"
    "proj4,proj5,proj6,proj7,proj8,proj9);";
constexpr const char *kCreateTile =
    "create table if not exists dom_tile(id integer primary key,x0,y0,nx,ny,cell,channels,type,data,mask);";
// The blobs must stay last, in the order data, mask: readers using select * find data at column 8
// and mask at 9, and export_single_ortho_packed inserts ten values without naming columns.
constexpr const char *kCreateSingle =
    "create table if not exists single_dom(id integer primary key,x0,y0,nx,ny,cell,channels,type,data,mask);";
constexpr const char *kInsertTile = "insert into dom_tile(id,x0,y0,nx,ny,cell,channels,type) values(?,?,?,?,?,?,?,?);";
constexpr const char *kInsertSingle =
    "insert into single_dom(id,x0,y0,nx,ny,cell,channels,type) values(?,?,?,?,?,?,?,?);";

// Returns -1 for a null record, a negative side or a grid that is too large, so callers need only
// one sign check. The product is formed in 64 bits: 70000 x 70000 gives 4,900,000,000 and is
// refused rather than wrapping around in an int.
int64_t tile_count(const dom_t *dom)
{
    if (!dom || dom->nx < 0 || dom->ny < 0) return -1;
    const int64_t n = int64_t{dom->nx} * dom->ny;
    return n > kMaxTiles ? -1 : n;
}

// Also covers a null or malformed dom: tile_count is then -1 and no i >= 0 is below it.
bool valid_tile_index(const dom_t *dom, int i)
{
    return i >= 0 && i < tile_count(dom);
}

// For callers that read the tile record itself. The length probes need only the index, so they use
// valid_tile_index and work without a tiles array.
bool valid_tile(const dom_t *dom, int i)
{
    return valid_tile_index(dom, i) && dom->tiles;
}

// The id must be positive because it is both the row key and, in the per-tile layout, the number
// of the photo's file.
bool valid_single(const dom_t *dom, int j)
{
    return dom && dom->sdom && j >= 0 && j < dom->nsdom && dom->sdom[j].id > 0;
}

// The connection of one blob operation: the item's file in the per-tile
// layout, else the kind's slot.
bool connect(vexa_t *ctx, int kind, int item, bool write, ProductConnection &c)
{
    // Item 0 stands for the product's common file in open_item, so a blob operation must not pass
    // it here.
    if (per_tile_layout(ctx)) return item > 0 && open_item(ctx, kind, item, write, c);
    return use_slot(ctx, kind, c);
}

// Binds the eight header columns shared by dom_tile and single_dom rows.
bool bind_header(SqliteStmt &st, int id, double x0, double y0, int nx, int ny, double cell, int channels, int type)
{
    // Parameters 1 to 8 follow the column order of kInsertTile and kInsertSingle. A statement that
    // also takes blobs binds them from 9 on.
    return st.bind_int(1, id) && st.bind_double(2, x0) && st.bind_double(3, y0) && st.bind_int(4, nx) &&
           st.bind_int(5, ny) && st.bind_double(6, cell) && st.bind_int(7, channels) && st.bind_int(8, type);
}

// Row ids start at 1, so tile index 0 is stored as id 1. The blob columns are not named in the
// insert and stay NULL until an export of pixels or labels updates the row.
bool insert_tile_row(SqliteStmt &insert, const dom_tile_t &t, int i)
{
    const bool ok = bind_header(insert, i + 1, t.x0, t.y0, t.nx, t.ny, t.cell, t.channels, t.type) && insert.run();
    // The one prepared statement serves a whole loop of rows; SQLite needs the reset before it can
    // be bound again, also after a failed run.
    insert.reset();
    return ok;
}

bool insert_single_row(SqliteStmt &insert, const single_dom_t &s)
{
    const bool ok = bind_header(insert, s.id, s.x0, s.y0, s.nx, s.ny, s.cell, s.channels, s.type) && insert.run();
    insert.reset();
    return ok;
}

bool write_info(sqlite3 *db, const dom_t *dom)
{
    // The result is ignored because on a first export there is no table to drop. What counts is
    // that the create after it succeeds.
    sql_exec(db, "drop table dom_info;");
    if (!sql_exec(db, kCreateInfo)) return false;
    SqliteTransaction tx(db);
    SqliteStmt insert(db, "insert into dom_info values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
    const double proj[9] = {dom->proj1, dom->proj2, dom->proj3, dom->proj4, dom->proj5,
                            dom->proj6, dom->proj7, dom->proj8, dom->proj9};
    bool ok = tx.ok() && insert.bind_int(1, 1) && insert.bind_double(2, dom->x0) && insert.bind_double(3, dom->y0) &&
              insert.bind_int(4, dom->nx) && insert.bind_int(5, dom->ny) && insert.bind_double(6, dom->cell) &&
              insert.bind_int(7, dom->channels) && insert.bind_int(8, dom->type);
    // proj1 to proj9 take parameters 9 to 17, after the eight header values. The loop stops at the
    // first failed bind, and ok then keeps the row from being inserted.
    for (int k = 0; k < 9 && ok; ++k) ok = insert.bind_double(9 + k, proj[k]);
    return ok && insert.run() && tx.commit();
}

// The layout of the one-file mode: every tile row in the DOM database, every
// single-ortho row in the single-ortho database, each set in one
// transaction.
bool export_single_file(vexa_t *ctx, sqlite3 *db, const dom_t *dom, int64_t n)
{
    sql_exec(db, "drop table dom_tile;");
    if (!sql_exec(db, kCreateTile)) return false;
    {
        // This block ends the tile transaction and its statement before the single-ortho database
        // is opened. The statement is declared after the transaction and so is destroyed first, on
        // the early returns too.
        SqliteTransaction tx(db);
        SqliteStmt insert(db, kInsertTile);
        if (!tx.ok() || !insert.ok()) return false;
        for (int64_t i = 0; i < n; ++i) {
            if (!insert_tile_row(insert, dom->tiles[i], static_cast<int>(i))) return false;
            vexa_step_prog(ctx, nullptr);
        }
        if (!tx.commit()) return false;
    }
    ProductConnection single;
    // Item 0 is the common file of all single orthos. It is opened here on a connection of its
    // own, apart from the DOM database passed in as db.
    if (!open_item(ctx, kSdom, 0, true, single) || !write_version(single.db)) return false;
    // Afresh: rows of an earlier layout would refuse the new ones.
    sql_exec(single.db, "drop table single_dom;");
    if (!sql_exec(single.db, kCreateSingle)) return false;
    SqliteTransaction tx(single.db);
    SqliteStmt insert(single.db, kInsertSingle);
    if (!tx.ok() || !insert.ok()) return false;
    for (int j = 0; j < dom->nsdom; ++j) {
        if (!insert_single_row(insert, dom->sdom[j])) return false;
        vexa_step_prog(ctx, nullptr);
    }
    return tx.commit();
}

// The layout of the per-tile mode: one file per tile and per photo, each
// with the version and its one row.
bool export_per_tile(vexa_t *ctx, const dom_t *dom, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) {
        ProductConnection c;
        // The file number is the row id, i + 1, so that connect with the same number later finds
        // this file and the blob queries find the row in it.
        if (!open_item(ctx, kDom, static_cast<int>(i + 1), true, c) || !write_version(c.db)) return false;
        sql_exec(c.db, "drop table dom_tile;");
        if (!sql_exec(c.db, kCreateTile)) return false;
        SqliteTransaction tx(c.db);
        SqliteStmt insert(c.db, kInsertTile);
        if (!tx.ok() || !insert.ok() || !insert_tile_row(insert, dom->tiles[i], static_cast<int>(i)) ||
            !tx.commit())
            return false;
        vexa_update_prog(ctx, static_cast<int32_t>(i + 1), nullptr);
    }
    for (int j = 0; j < dom->nsdom; ++j) {
        const single_dom_t &s = dom->sdom[j];
        ProductConnection c;
        // Unlike the tile table above, single_dom is created only if missing and not dropped. The
        // row of this photo is therefore deleted below before the new one goes in, inside one
        // transaction.
        if (s.id <= 0 || !open_item(ctx, kSdom, s.id, true, c) || !write_version(c.db) ||
            !sql_exec(c.db, kCreateSingle))
            return false;
        SqliteTransaction tx(c.db);
        SqliteStmt remove(c.db, "delete from single_dom where id=?;");
        SqliteStmt insert(c.db, kInsertSingle);
        if (!tx.ok() || !remove.bind_int(1, s.id) || !remove.run() || !insert.ok() || !insert_single_row(insert, s) ||
            !tx.commit())
            return false;
        vexa_step_prog(ctx, nullptr);
    }
    return true;
}

// Header columns of a tile or single-ortho row from column `at`: x0, y0,
// nx, ny, cell and, from format 68, channels and type (older: 3 and 1).
template <class Record>
void read_header(Record &r, const SqliteStmt &q, int at, int version)
{
    r.x0 = q.column_double(at);
    r.y0 = q.column_double(at + 1);
    r.nx = q.column_int(at + 2);
    r.ny = q.column_int(at + 3);
    r.cell = q.column_double(at + 4);
    // Rows before format 68 have no channels and type columns, so reading at + 5 there would land
    // on the data blob when the query is select *. Such files hold 3 channels of 1 byte.
    if (version >= 68) {
        r.channels = q.column_int(at + 5);
        r.type = q.column_int(at + 6);
    } else {
        r.channels = 3;
        r.type = 1;
    }
}

// The columns are named in the query, so a file before format 68 needs its own text: SQLite
// refuses to prepare a statement naming a column that the table lacks.
const char *tile_query(int version)
{
    return version >= 68 ? "select id,x0,y0,nx,ny,cell,channels,type from dom_tile;"
                         : "select id,x0,y0,nx,ny,cell from dom_tile;";
}

const char *single_query(int version)
{
    return version >= 68 ? "select id,x0,y0,nx,ny,cell,channels,type from single_dom;"
                         : "select id,x0,y0,nx,ny,cell from single_dom;";
}

// The row holds no grid position; it follows from the index, row by row. In a grid 3 wide, index 4
// becomes col 1, row 1. A valid index implies nx > 0, so the division is defined.
void fill_tile(dom_t *dom, int i, const SqliteStmt &q, int version)
{
    dom_tile_t &t = dom->tiles[i];
    read_header(t, q, 1, version);
    t.col = i % dom->nx;
    t.row = i / dom->nx;
}

// Frees the arrays and the buffers hanging off their records. The number of tiles comes from
// dom->nx and dom->ny, so these must still describe the old array when this runs. The other header
// fields are left alone.
void release_arrays(dom_t *dom)
{
    const int64_t n = tile_count(dom);
    if (dom->tiles) {
        for (int64_t i = 0; i < n; ++i) {
            safe_free(dom->tiles[i].data);
            safe_free(dom->tiles[i].mask);
        }
    }
    safe_free(dom->tiles);
    if (dom->sdom) {
        for (int j = 0; j < dom->nsdom; ++j) {
            safe_free(dom->sdom[j].data);
            safe_free(dom->sdom[j].mask);
        }
    }
    safe_free(dom->sdom);
    dom->tiles = nullptr;
    dom->sdom = nullptr;
    dom->nsdom = 0;
}

// Replaces one row's blobs: `sql` binds the blobs first and the row id
// last. False unless exactly that row changed (a failure changes nothing).
bool update_blobs(vexa_t *ctx, int kind, int id, const char *sql,
                  std::initializer_list<std::pair<const void *, int>> blobs)
{
    ProductConnection c;
    if (!connect(ctx, kind, id, true, c)) return false;
    SqliteTransaction tx(c.db);
    SqliteStmt update(c.db, sql);
    if (!tx.ok() || !update.ok()) return false;
    int at = 1;
    // The blobs take parameters 1, 2 and so on, and at ends one past the last of them, where the
    // row id goes. With data and mask the id is parameter 3.
    for (const auto &blob : blobs) {
        if (!update.bind_blob(at++, blob.first, blob.second)) return false;
    }
    // An update that matches no row succeeds in SQLite with zero changes. Without the count,
    // writing to a tile whose row was never exported would pass for a success.
    return update.bind_int(at, id) && update.run() && sql_changes(c.db) == 1 && tx.commit();
}

// LZ4 of `bytes` bytes into the caller's buffer: the packed size, or 0.
int pack(const void *src, int64_t bytes, int32_t *cap, void **buf)
{
    if (!src || bytes <= 0 || !cap || !buf) return 0;
    return vexa_lz4_compress(src, static_cast<int>(bytes), buf, cap);
}

// Size of the unpacked pixels, with type counting the bytes of one sample. A tile of 24 x 16 with
// 3 channels of 1 byte takes 1152 bytes. Channel counts outside 1 to 64 and sample sizes outside 1
// to 8 give -1, which the packing and decoding callers treat as unusable.
int64_t pixel_bytes(int nx, int ny, int channels, int type)
{
    if (channels <= 0 || type <= 0 || channels > 64 || type > 8) return -1;
    return tile_bytes(nx, ny, int64_t{channels} * type);
}

// Decodes an LZ4 blob straight into a buffer of `expected` bytes (no
// scratch copy); a blob that is absent or does not decode to exactly that
// size leaves the buffer zeroed.
void decode_or_clear(std::span<const unsigned char> blob, int64_t expected, void *dst)
{
    // The decoder takes int sizes, so a size beyond INT32_MAX cannot be passed on. In these cases
    // nothing at all is written, not even zeros.
    if (!dst || expected <= 0 || expected > INT32_MAX) return;
    if (blob.empty() || blob.size() > INT32_MAX ||
        vexa_lz4_decompress(blob.data(), static_cast<int>(blob.size()), dst, static_cast<int>(expected)) != expected)
        std::memset(dst, 0, static_cast<size_t>(expected));
}

// How a blob reaches the caller's buffer: written only when it decodes to
// exactly its size (the buffer otherwise as it was), or always written,
// with zeros in place of a blob that does not decode.
enum class Fill { when_whole, always };

void decode_blob(std::span<const unsigned char> blob, int64_t expected, void *dst, Fill fill)
{
    if (fill == Fill::always)
        decode_or_clear(blob, expected, dst);
    else
        decode_lz4_exact(blob, expected, dst);
}

// Reads single ortho `s`'s row on `db`: header into the record, blobs into
// the buffers as `fill` says. A stored size other than the record's, which
// sized the buffers, is only ever decoded when whole.
int import_single_row(sqlite3 *db, single_dom_t &s, uint8_t *pixels, uint8_t *mask, Fill fill = Fill::when_whole)
{
    const int version = read_version(db);
    SqliteStmt q(db, "select * from single_dom where id=?;");
    if (!q.bind_int(1, s.id) || !q.next()) return 0;
    const int64_t pixels_sized = pixel_bytes(s.nx, s.ny, s.channels, s.type), mask_sized = tile_bytes(s.nx, s.ny, 1);
    read_header(s, q, 1, version);
    // In a select * row the id is column 0 and the five old header columns are 1 to 5, which puts
    // data at 6. Format 68 adds channels and type before it and moves data to 8. The mask is
    // always the next column.
    const int data_at = version >= 68 ? 8 : 6;
    const int64_t pixels_stored = pixel_bytes(s.nx, s.ny, s.channels, s.type), mask_stored = tile_bytes(s.nx, s.ny, 1);
    if (pixels)
        decode_blob(q.column_blob(data_at), pixels_stored, pixels,
                    pixels_stored == pixels_sized ? fill : Fill::when_whole);
    if (mask)
        decode_blob(q.column_blob(data_at + 1), mask_stored, mask, mask_stored == mask_sized ? fill : Fill::when_whole);
    return 1;
}

// The writers' slot of a kind, with the version brought up to date when
// the slot is opened.
int begin_export(vexa_t *ctx, int kind)
{
    if (!ctx || per_tile_layout(ctx)) return 0;
    // A second begin keeps the connection that is already open.
    if (ctx->dat_db[kind]) return 1;
    if (!begin_slot(ctx, kind, true)) return 0;
    if (!upgrade_version(ctx->dat_db[kind])) {
        // The slot is closed again so that a later begin starts afresh instead of finding it open
        // and returning 1 for a database whose version was not brought up to date.
        end_slot(ctx, kind);
        return 0;
    }
    return 1;
}

// Runs a query with the id as its one parameter and returns the first integer of the answer; 0
// also stands for a database that cannot be opened.
int probe(vexa_t *ctx, int kind, int id, const char *sql)
{
    ProductConnection c;
    if (!connect(ctx, kind, id, false, c)) return 0;
    return first_int(c.db, sql, id);
}

// A blob of `expected` bytes: empty is absent, anything else must decode
// to exactly that size (into `out`).
Stored decoded(std::span<const unsigned char> blob, int64_t expected, std::vector<unsigned char> &out)
{
    if (blob.empty()) return Stored::absent;
    if (expected <= 0) return Stored::invalid;
    // The vector is resized and cleared on each call, so one scratch buffer can serve blobs of
    // different sizes in turn.
    out.assign(static_cast<size_t>(expected), 0);
    return decode_lz4_exact(blob, expected, out.data()) ? Stored::valid : Stored::invalid;
}

}  // namespace

// Checks both blobs by decoding them into a scratch buffer that is then dropped. It also has a
// side effect: the record in dom takes over the stored header, which is what the blobs are
// measured against.
Stored stored_single_ortho(vexa_t *ctx, dom_t *dom, int j)
{
    if (!ctx || !valid_single(dom, j)) return Stored::absent;
    single_dom_t &s = dom->sdom[j];
    ProductConnection c;
    if (!connect(ctx, kSdom, s.id, false, c)) return Stored::absent;
    const int version = read_version(c.db);
    SqliteStmt q(c.db, "select * from single_dom where id=?;");
    if (!q.bind_int(1, s.id) || !q.next()) return Stored::absent;
    read_header(s, q, 1, version);
    const int data_at = version >= 68 ? 8 : 6;
    std::vector<unsigned char> buf;
    const Stored data = decoded(q.column_blob(data_at), pixel_bytes(s.nx, s.ny, s.channels, s.type), buf);
    const Stored mask = decoded(q.column_blob(data_at + 1), tile_bytes(s.nx, s.ny, 1), buf);
    // Only a row with neither blob counts as absent. Valid pixels with an empty mask, or the
    // reverse, make the pair invalid.
    if (data == Stored::absent && mask == Stored::absent) return Stored::absent;
    return data == Stored::valid && mask == Stored::valid ? Stored::valid : Stored::invalid;
}

// Judges the label map of tile i. A stored map must decode to 4 bytes per pixel of the tile record
// and may contain only 0 and the ids of dom's single orthos. A missing row is absent whatever the
// geometry.
Stored stored_tile_labels(vexa_t *ctx, dom_t *dom, int i)
{
    if (!ctx || !valid_tile(dom, i)) return Stored::absent;
    const dom_tile_t &t = dom->tiles[i];
    ProductConnection c;
    if (!connect(ctx, kDom, i + 1, false, c)) return Stored::absent;
    SqliteStmt q(c.db, "select mask from dom_tile where id=?;");
    if (!q.bind_int(1, i + 1) || !q.next()) return Stored::absent;
    std::vector<unsigned char> buf;
    const Stored got = decoded(q.column_blob(0), tile_bytes(t.nx, t.ny, 4), buf);
    if (got == Stored::absent) {
        bool reached = false;
        // An empty mask is acceptable only where no single ortho touches the tile. One that does
        // is enough to report the map as absent, so the search stops there.
        for (int j = 0; j < dom->nsdom && !reached; ++j) reached = single_ortho_reaches_tile(*dom, t, dom->sdom[j]);
        return reached ? Stored::absent : Stored::valid;
    }
    if (got != Stored::valid) return got;
    std::vector<int32_t> ids;
    for (int j = 0; j < dom->nsdom; ++j) ids.push_back(dom->sdom[j].id);
    // Sorted for the binary search below; the order of the records in dom->sdom is not assumed.
    std::sort(ids.begin(), ids.end());
    const size_t n = buf.size() / 4;
    int32_t last_ok = 0;
    for (size_t k = 0; k < n; ++k) {
        int32_t id;
        std::memcpy(&id, &buf[k * 4], 4);
        // 0 is accepted without a lookup, and so is the id just confirmed. Equal labels tend to
        // lie side by side, so a run of 40 pixels with id 3 costs one search instead of 40.
        if (id == 0 || id == last_ok) continue;
        if (!std::binary_search(ids.begin(), ids.end(), id)) return Stored::invalid;
        last_ok = id;
    }
    return Stored::valid;
}

// Reads through the caller's connection when db is given and otherwise through the usual slot or
// file. A blob of the expected size that is missing or broken gives zeros and still returns 1; 0
// means there was no row to read.
int import_single_ortho_filled(vexa_t *ctx, dom_t *dom, int j, uint8_t *pixels, uint8_t *mask, sqlite3 *db)
{
    if (!ctx || !valid_single(dom, j)) return 0;
    single_dom_t &s = dom->sdom[j];
    if (db) return import_single_row(db, s, pixels, mask, Fill::always);
    ProductConnection c;
    if (!connect(ctx, kSdom, s.id, false, c)) return 0;
    return import_single_row(c.db, s, pixels, mask, Fill::always);
}

// Meant for a buffer the caller has not cleared. Once the row is found the labels are overwritten,
// with zeros if the map is missing or broken, and the result is 1. On 0 the buffer is untouched.
int import_tile_labels_filled(vexa_t *ctx, dom_t *dom, int i, int32_t *labels)
{
    if (!ctx || !valid_tile(dom, i) || !labels) return 0;
    const dom_tile_t &t = dom->tiles[i];
    ProductConnection c;
    if (!connect(ctx, kDom, i + 1, false, c)) return 0;
    SqliteStmt q(c.db, "select mask from dom_tile where id=?;");
    if (!q.bind_int(1, i + 1) || !q.next()) return 0;
    decode_or_clear(q.column_blob(0), tile_bytes(t.nx, t.ny, 4), labels);
    return 1;
}

// Takes pixels that are already LZ4-packed and replaces only the data column. The row must exist,
// and its mask and header stay as they are.
int update_single_ortho_packed(vexa_t *ctx, const single_dom_t *s, const void *packed, int len)
{
    if (!ctx || !s || s->id <= 0 || !packed || len <= 0) return 0;
    return update_blobs(ctx, kSdom, s->id, "update single_dom set data=? where id=?;", {{packed, len}}) ? 1 : 0;
}

// Replaces the whole row, header included, and creates it if there was none. Both blobs arrive
// packed; vexa_export_single_dom passes null with length 0 for a part the ortho does not have.
int export_single_ortho_packed(vexa_t *ctx, const single_dom_t *s, const void *data, int data_len, const void *mask,
                               int mask_len)
{
    if (!ctx || !s || s->id <= 0) return 0;
    ProductConnection c;
    if (!connect(ctx, kSdom, s->id, true, c) || !upgrade_version(c.db) || !sql_exec(c.db, kCreateSingle)) return 0;
    // The old row goes only together with the new one going in.
    SqliteTransaction tx(c.db);
    SqliteStmt remove(c.db, "delete from single_dom where id=?;");
    SqliteStmt insert(c.db, "insert into single_dom values(?,?,?,?,?,?,?,?,?,?);");
    // The insert is checked before anything is committed. If the table's column count does not
    // match its ten values, preparing it fails and the function returns without a commit, so the
    // old row is not given up.
    if (!tx.ok() || !remove.bind_int(1, s->id) || !remove.run() || !insert.ok()) return 0;
    const bool ok = bind_header(insert, s->id, s->x0, s->y0, s->nx, s->ny, s->cell, s->channels, s->type) &&
                    insert.bind_blob(9, data, data_len) && insert.bind_blob(10, mask, mask_len) && insert.run();
    return ok && tx.commit() ? 1 : 0;
}

// Compares the two rectangles on the ground with their edges included, so mere contact counts. The
// tile is measured with the mosaic's cell, the ortho with its own. A tile of 24 pixels at x0 500
// and cell 0.1 ends at 502.4: an ortho starting at 502 reaches it in x, one starting at 503 does
// not.
bool single_ortho_reaches_tile(const dom_t &dom, const dom_tile_t &tile, const single_dom_t &s)
{
    if (s.nx <= 0 || s.ny <= 0) return false;
    const double tx1 = tile.x0 + tile.nx * dom.cell, ty1 = tile.y0 + tile.ny * dom.cell;
    const double sx1 = s.x0 + s.nx * s.cell, sy1 = s.y0 + s.ny * s.cell;
    return s.x0 <= tx1 && sx1 >= tile.x0 && s.y0 <= ty1 && sy1 >= tile.y0;
}

// Only decoding is checked here. The expected size comes from the tile record in dom, so a blob
// packed for another tile size is reported as invalid.
Stored stored_tile_pixels(vexa_t *ctx, dom_t *dom, int i)
{
    if (!ctx || !valid_tile(dom, i)) return Stored::absent;
    const dom_tile_t &t = dom->tiles[i];
    ProductConnection c;
    if (!connect(ctx, kDom, i + 1, false, c)) return Stored::absent;
    SqliteStmt q(c.db, "select data from dom_tile where id=?;");
    if (!q.bind_int(1, i + 1) || !q.next()) return Stored::absent;
    std::vector<unsigned char> buf;
    return decoded(q.column_blob(0), pixel_bytes(t.nx, t.ny, t.channels, t.type), buf);
}

}  // namespace varelto::dem

using namespace varelto;
using namespace varelto::dem;

extern "C" {

int vexa_begin_export_dom(vexa_t *ctx)
{
    return begin_export(ctx, kDom);
}

int vexa_begin_export_single_dom(vexa_t *ctx)
{
    return begin_export(ctx, kSdom);
}

int vexa_begin_import_dom(vexa_t *ctx)
{
    return begin_slot(ctx, kDom, false);
}

int vexa_begin_import_single_dom(vexa_t *ctx)
{
    return begin_slot(ctx, kSdom, false);
}

void vexa_end_export_dom(vexa_t *ctx)
{
    end_slot(ctx, kDom);
}

// Ending an import is ending an export: one function under two names.
void vexa_end_import_dom(vexa_t *ctx) __attribute__((alias("vexa_end_export_dom")));

void vexa_end_export_single_dom(vexa_t *ctx)
{
    end_slot(ctx, kSdom);
}

void vexa_end_import_single_dom(vexa_t *ctx) __attribute__((alias("vexa_end_export_single_dom")));

// Gives the caller a connection of its own, separate from ctx->dat_db, for use with
// vexa_import_single_dom_db. The caller owns it and hands it back to
// vexa_end_import_single_dom_db.
int vexa_begin_import_single_dom_db(vexa_t *ctx, sqlite3 **out)
{
    if (!ctx || !out) return 0;
    *out = vexa_open_product_db(ctx, kSdom, 0, 0);
    return *out ? 1 : 0;
}

void vexa_end_import_single_dom_db(vexa_t *ctx, sqlite3 *db)
{
    // sqlite3_close_v2 accepts a connection that still has open statements and frees it when the
    // last of them is finalized.
    if (db) sqlite3_close_v2(db);
}

// Writes the layout only: dom_info plus the header rows of tiles and single orthos. Tile rows are
// made anew, so blobs stored for an earlier layout are gone and have to be exported after this
// call.
int vexa_export_dom(vexa_t *ctx, dom_t *dom)
{
    const int64_t n = tile_count(dom);
    // A null dom gives n = -1, and that test comes before the first use of dom->nsdom, so the
    // order of the conditions matters.
    if (!ctx || n < 0 || (n > 0 && !dom->tiles) || dom->nsdom < 0 || (dom->nsdom > 0 && !dom->sdom)) return 0;
    ProductConnection product;
    // Item 0 is the file with dom_info, which exists in both layouts. In the one-file mode it also
    // receives the tile rows.
    if (!open_item(ctx, kDom, 0, true, product) || !upgrade_version(product.db) || !write_info(product.db, dom))
        return 0;
    vexa_begin_prog(ctx, static_cast<int32_t>(n + dom->nsdom), "Exporting DOM info...");
    bool ok;
    if (!per_tile_layout(ctx)) {
        ok = export_single_file(ctx, product.db, dom, n);
    } else {
        // The per-tile writer opens a file for each item and has no use for the common one, so
        // that is let go first.
        product = ProductConnection{};
        ok = export_per_tile(ctx, dom, n);
    }
    // Reached after a failed export as well, so each progress begin is matched by its end.
    vexa_end_prog(ctx);
    return ok ? 1 : 0;
}

// Reads headers but no blobs. The new layout is built aside, and until release_arrays runs a
// failure returns 0 with dom as it was. Later a missing single-ortho database also gives 0, but by
// then dom holds the new grid and tiles.
int vexa_import_dom(vexa_t *ctx, dom_t *dom)
{
    if (!ctx || !dom) return 0;
    ProductConnection product;
    if (!open_item(ctx, kDom, 0, false, product)) return 0;
    const int version = read_version(product.db);

    // What stands when dom_info has no row or an older format lacks the columns: an empty grid, 3
    // channels of 1 byte, and proj3 and proj5 at 1 with the other proj values at 0.
    dom_t layout{};
    layout.proj3 = 1.0;
    layout.proj5 = 1.0;
    layout.channels = 3;
    layout.type = 1;
    {
        SqliteStmt info(product.db, "select * from dom_info;");
        if (info.next()) {
            layout.x0 = info.column_double(1);
            layout.y0 = info.column_double(2);
            layout.nx = info.column_int(3);
            layout.ny = info.column_int(4);
            layout.cell = info.column_double(5);
            // The column where proj1 is found: 6 in the older files, 8 once channels and type come
            // before it.
            int at = 6;
            if (version >= 68) {
                layout.channels = info.column_int(6);
                layout.type = info.column_int(7);
                at = 8;
            }
            double *proj[9] = {&layout.proj1, &layout.proj2, &layout.proj3, &layout.proj4, &layout.proj5,
                               &layout.proj6, &layout.proj7, &layout.proj8, &layout.proj9};
            if (version >= 53) {
                for (int k = 0; k < 6; ++k) *proj[k] = info.column_double(at + k);
            }
            // Format 53 brought proj1 to proj6, and proj7 to proj9 count only from format 70. A
            // format 69 file therefore yields columns 8 to 13 and leaves the last three at 0, even
            // if its table has them.
            if (version >= 70) {
                for (int k = 6; k < 9; ++k) *proj[k] = info.column_double(at + k);
            }
        }
    }
    const int64_t n = tile_count(&layout);
    if (n < 0) return 0;
    // At most one single-ortho record per photo of the project, so this sizes the array and limits
    // the rows read into it.
    const int photos = ctx->npht > 0 ? ctx->npht : 0;
    if (n > 0) {
        layout.tiles = static_cast<dom_tile_t *>(safe_calloc(static_cast<uint64_t>(n), sizeof(dom_tile_t)));
        if (!layout.tiles) return 0;
    }
    if (photos > 0) {
        layout.sdom = static_cast<single_dom_t *>(safe_calloc(static_cast<uint64_t>(photos), sizeof(single_dom_t)));
        if (!layout.sdom) {
            safe_free(layout.tiles);
            return 0;
        }
    }
    // Must come before the assignment, because it counts the old tiles by the old nx and ny and
    // frees the old pointers.
    release_arrays(dom);
    *dom = layout;

    vexa_begin_prog(ctx, static_cast<int32_t>(n + photos), "Importing dom info...");
    int result = 1;
    if (!per_tile_layout(ctx)) {
        {
            SqliteStmt q(product.db, tile_query(version));
            while (q.next()) {
                // Read as 64 bits and compared with n before it is narrowed to an index. Rows may
                // come in any order; the id alone decides the place.
                const int64_t id = q.column_int64(0);
                if (id < 1 || id > n) continue;
                fill_tile(dom, static_cast<int>(id - 1), q, version);
                vexa_step_prog(ctx, nullptr);
            }
        }
        product = ProductConnection{};
        ProductConnection single;
        if (open_item(ctx, kSdom, 0, false, single)) {
            SqliteStmt q(single.db, single_query(version));
            // Rows beyond the project's photos have no record.
            while (dom->nsdom < photos && q.next()) {
                single_dom_t &s = dom->sdom[dom->nsdom++];
                s.id = q.column_int(0);
                read_header(s, q, 1, version);
                vexa_step_prog(ctx, nullptr);
            }
        } else {
            // The mosaic part stays loaded, but the caller learns that the single orthos are
            // missing.
            result = 0;
        }
    } else {
        product = ProductConnection{};
        for (int64_t i = 0; i < n; ++i) {
            ProductConnection c;
            // A tile file that is missing or has no row is not an error here; its record simply
            // stays as allocated.
            if (open_item(ctx, kDom, static_cast<int>(i + 1), false, c)) {
                SqliteStmt q(c.db, tile_query(version));
                if (q.next()) fill_tile(dom, static_cast<int>(i), q, version);
            }
            vexa_update_prog(ctx, static_cast<int32_t>(i + 1), nullptr);
        }
        // Photo j first fills record j, so that a photo without a file shows up as a record whose
        // id is still 0. nsdom is not advanced until the records are closed up below.
        for (int j = 0; j < photos; ++j) {
            const int id = ctx->pht[j].id;
            ProductConnection c;
            if (id <= 0 || !open_item(ctx, kSdom, id, false, c)) continue;
            SqliteStmt q(c.db, single_query(version));
            if (!q.next()) continue;
            single_dom_t &s = dom->sdom[j];
            s.id = q.column_int(0);
            read_header(s, q, 1, version);
            // A row stored without a sample format takes the mosaic's, since zero channels would
            // make pixel_bytes refuse the size.
            if (s.channels == 0) {
                s.channels = dom->channels;
                s.type = dom->type;
            }
            vexa_step_prog(ctx, nullptr);
        }
        // Photos without a file leave no gap; the others keep their order.
        for (int j = 0; j < photos; ++j) {
            // Closes the gaps in place. nsdom never exceeds j, so only records already visited are
            // overwritten. With photos 1 to 5 and no file for 3, records 3 and 4 move to 2 and 3.
            if (dom->sdom[j].id > 0) dom->sdom[dom->nsdom++] = dom->sdom[j];
        }
    }
    if (dom->nsdom == 0) {
        safe_free(dom->sdom);
        dom->sdom = nullptr;
    } else if (dom->nsdom < photos) {
        // If shrinking fails, the old block is still valid and merely larger than needed, so the
        // pointer is kept.
        if (void *shrunk = safe_realloc(dom->sdom, sizeof(single_dom_t) * static_cast<uint64_t>(dom->nsdom)))
            dom->sdom = static_cast<single_dom_t *>(shrunk);
    }
    vexa_end_prog(ctx);
    return result;
}

// Either buffer may be null to skip that part. The buffers must have the size given by the tile
// record. A blob that does not decode to exactly this size is not reported: the buffer keeps its
// contents and the result is still 1.
int vexa_import_dom_tile(vexa_t *ctx, dom_t *dom, int i, uint8_t *pixels, int32_t *labels)
{
    if (!ctx || !valid_tile(dom, i)) return 0;
    const dom_tile_t &t = dom->tiles[i];
    ProductConnection c;
    if (!connect(ctx, kDom, i + 1, false, c)) return 0;
    SqliteStmt q(c.db, "select data,mask from dom_tile where id=?;");
    if (!q.bind_int(1, i + 1) || !q.next()) return 0;
    if (pixels) decode_lz4_exact(q.column_blob(0), pixel_bytes(t.nx, t.ny, t.channels, t.type), pixels);
    if (labels) decode_lz4_exact(q.column_blob(1), tile_bytes(t.nx, t.ny, 4), labels);
    return 1;
}

// Packs into the caller's buffer, which remains the caller's to free, and stores the result in the
// data column. The tile's row must already exist from vexa_export_dom; otherwise update_blobs
// refuses.
int vexa_export_dom_data(vexa_t *ctx, dom_t *dom, int i, const uint8_t *pixels, int32_t *cap, void **buf)
{
    if (!ctx || !valid_tile(dom, i)) return 0;
    const dom_tile_t &t = dom->tiles[i];
    const int packed = pack(pixels, pixel_bytes(t.nx, t.ny, t.channels, t.type), cap, buf);
    if (packed <= 0) return 0;
    return update_blobs(ctx, kDom, i + 1, "update dom_tile set data=? where id=?;", {{*buf, packed}}) ? 1 : 0;
}

int vexa_export_dom_mask(vexa_t *ctx, dom_t *dom, int i, const int32_t *labels, int32_t *cap, void **buf)
{
    if (!ctx || !valid_tile(dom, i)) return 0;
    const dom_tile_t &t = dom->tiles[i];
    const int packed = pack(labels, tile_bytes(t.nx, t.ny, 4), cap, buf);
    if (packed <= 0) return 0;
    return update_blobs(ctx, kDom, i + 1, "update dom_tile set mask=? where id=?;", {{*buf, packed}}) ? 1 : 0;
}

// Stores both blobs with one update, so the tile never ends up with new pixels beside an old label
// map. If either one cannot be packed, neither is stored.
int vexa_export_dom_data_mask(vexa_t *ctx, dom_t *dom, int i, const uint8_t *pixels, const int32_t *labels)
{
    if (!ctx || !valid_tile(dom, i)) return 0;
    const dom_tile_t &t = dom->tiles[i];
    void *data_buf = nullptr;
    void *mask_buf = nullptr;
    int32_t data_cap = 0, mask_cap = 0;
    const int data_len = pack(pixels, pixel_bytes(t.nx, t.ny, t.channels, t.type), &data_cap, &data_buf);
    const int mask_len = pack(labels, tile_bytes(t.nx, t.ny, 4), &mask_cap, &mask_buf);
    const bool ok = data_len > 0 && mask_len > 0 &&
                    update_blobs(ctx, kDom, i + 1, "update dom_tile set data=?,mask=? where id=?;",
                                 {{data_buf, data_len}, {mask_buf, mask_len}});
    // The packing buffers are local and are released on success and failure alike.
    safe_free(data_buf);
    safe_free(mask_buf);
    return ok ? 1 : 0;
}

int vexa_import_single_dom(vexa_t *ctx, dom_t *dom, int j, uint8_t *pixels, uint8_t *mask)
{
    if (!ctx || !valid_single(dom, j)) return 0;
    single_dom_t &s = dom->sdom[j];
    ProductConnection c;
    if (!connect(ctx, kSdom, s.id, false, c)) return 0;
    return import_single_row(c.db, s, pixels, mask);
}

int vexa_import_single_dom_db(vexa_t *ctx, dom_t *dom, int j, uint8_t *pixels, uint8_t *mask, sqlite3 *db)
{
    if (!ctx || !db || !valid_single(dom, j)) return 0;
    return import_single_row(db, dom->sdom[j], pixels, mask);
}

// The record s need not belong to dom. A null s->data or s->mask is stored as missing, but one
// that is present and cannot be packed stops the export before the old row is touched.
int vexa_export_single_dom(vexa_t *ctx, dom_t *dom, const single_dom_t *s, int32_t *data_cap, void **data_buf,
                           int32_t *mask_cap, void **mask_buf)
{
    if (!ctx || !s || s->id <= 0) return 0;
    int data_len = 0, mask_len = 0;
    if (s->data) {
        data_len = pack(s->data, pixel_bytes(s->nx, s->ny, s->channels, s->type), data_cap, data_buf);
        if (data_len <= 0) return 0;
    }
    if (s->mask) {
        mask_len = pack(s->mask, tile_bytes(s->nx, s->ny, 1), mask_cap, mask_buf);
        if (mask_len <= 0) return 0;
    }
    return export_single_ortho_packed(ctx, s, s->data ? *data_buf : nullptr, data_len, s->mask ? *mask_buf : nullptr,
                                      mask_len);
}

// Replaces the pixels of a row that already exists; for a new photo vexa_export_single_dom has to
// come first.
int vexa_update_single_dom(vexa_t *ctx, dom_t *dom, const single_dom_t *s, const uint8_t *pixels, int32_t *cap,
                           void **buf)
{
    if (!ctx || !s || s->id <= 0) return 0;
    const int packed = pack(pixels, pixel_bytes(s->nx, s->ny, s->channels, s->type), cap, buf);
    if (packed <= 0) return 0;
    return update_single_ortho_packed(ctx, s, *buf, packed);
}

// Returns the packed length of the blob, not just 1, and 0 if there is none. It reads no tile
// record, so dom needs only its grid size.
int vexa_dom_data_generated(vexa_t *ctx, dom_t *dom, int i)
{
    if (!ctx || !valid_tile_index(dom, i)) return 0;
    return probe(ctx, kDom, i + 1, "select length(data) from dom_tile where id=?;");
}

int vexa_dom_mask_generated(vexa_t *ctx, dom_t *dom, int i)
{
    if (!ctx || !valid_tile_index(dom, i)) return 0;
    return probe(ctx, kDom, i + 1, "select length(mask) from dom_tile where id=?;");
}

int vexa_sdom_generated(vexa_t *ctx, dom_t *dom, int j)
{
    if (!ctx || !valid_single(dom, j)) return 0;
    return probe(ctx, kSdom, dom->sdom[j].id, "select length(data) from single_dom where id=?;");
}

void vexa_free_dom(dom_t *dom)
{
    if (!dom) return;
    // The arrays go first because their count depends on nx and ny, which the memset then clears.
    // Afterwards the record is empty and can be freed again or passed to vexa_import_dom.
    release_arrays(dom);
    std::memset(dom, 0, sizeof *dom);
}

}  // extern "C"
