// The DSM and DEM databases: layout (version, dsm_info, one header row per
// tile), tile heights as compressed blobs, and the readers that bring the
// layout and the tiles back.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "dem.h"
#include "elevation/codec/tile_blob.h"
#include "elevation/product_file/product_file.h"

namespace varelto::dem {
namespace {

constexpr int kDsm = VEXA_DAT_DSM;
constexpr int kDem = VEXA_DAT_DEM;
// More tiles than this (a grid of 16384 x 16384 tiles of 4096 cells) is not
// a layout this system writes; such a record is refused.
constexpr int64_t kMaxTiles = int64_t{1} << 28;
// Tiles are 4096 cells a side; larger stored sizes are not read.
constexpr int kMaxTileSide = 65536;

// Any type other than 10 counts as DSM, so a zeroed record goes to the DSM database.
int kind_of(const dsm_t *rec)
{
    return rec->type == 10 ? kDem : kDsm;
}

// Gives -1 for a negative side or a grid over the limit. The product is taken in 64 bits: 50000 x
// 50000 would overflow an int, but here it is 2,500,000,000 and refused. An empty grid gives 0,
// which is not an error.
int64_t tile_count(const dsm_t *rec)
{
    if (rec->nx < 0 || rec->ny < 0) return -1;
    const int64_t n = int64_t{rec->nx} * rec->ny;
    return n > kMaxTiles ? -1 : n;
}

bool valid_tile(const dsm_t *rec, int tile)
{
    // A refused grid needs no test of its own: its count of -1 is below any tile number that
    // passes `tile >= 0`.
    return rec && rec->tiles && tile >= 0 && tile < tile_count(rec);
}

// The connection of one tile operation: the tile's own file in the per-tile
// layout, else the product's slot.
bool connect_tile(vexa_t *ctx, int kind, int tile, bool write, ProductConnection &c)
{
    // Item 0 is the product's own file, so tile files are numbered from 1, like the row ids.
    // `write` has a say only here; the slot branch does not pass it on.
    if (per_tile_layout(ctx)) return open_item(ctx, kind, tile + 1, write, c);
    return use_slot(ctx, kind, c);
}

// Guards the header values before they are stored; SQLite turns a bound NaN into NULL.
bool all_finite(std::initializer_list<double> values)
{
    for (double v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// The header of tile i: the record's when it has tiles, else the tile the
// grid implies.
dsm_tile_t tile_header(const dsm_t *rec, int i)
{
    if (rec->tiles) return rec->tiles[i];
    dsm_tile_t t{};
    // Tiles are numbered row by row. With nx = 3, tile 4 is column 1, row 1, so its origin lies
    // one tile side from the grid's origin on both axes. The modulo cannot meet nx = 0, because a
    // grid without columns has no tile i.
    t.x0 = rec->x0 + (i % rec->nx) * double{DEM_TILE_SIZE} * rec->cell;
    t.y0 = rec->y0 + (i / rec->nx) * double{DEM_TILE_SIZE} * rec->cell;
    t.cell = rec->cell;
    t.nx = DEM_TILE_SIZE;
    t.ny = DEM_TILE_SIZE;
    return t;
}

// Leaves minh, maxh and data NULL; update_tile fills them once heights are exported, and
// read_tile_header takes the NULLs as "no range yet".
bool insert_tile_header(SqliteStmt &insert, const dsm_t *rec, int i)
{
    const dsm_tile_t t = tile_header(rec, i);
    const bool ok = insert.bind_int(1, i + 1) && insert.bind_double(2, t.x0) && insert.bind_double(3, t.y0) &&
                    insert.bind_int(4, t.nx) && insert.bind_int(5, t.ny) && insert.bind_double(6, t.cell) &&
                    insert.run();
    // Reset on failure too, so that the statement can take the next tile's values.
    insert.reset();
    return ok;
}

constexpr const char *kCreateTile =
    "create table if not exists dsm_tile(id integer primary key,x0,y0,nx,ny,cell,minh,maxh,data);";
constexpr const char *kInsertTile = "insert into dsm_tile(id,x0,y0,nx,ny,cell) values(?,?,?,?,?,?);";

// Tile header rows: all in the product's database (layout 1), or each in its
// tile's file with the version. False when any file does not open or any
// insert fails (that file's rows are rolled back).
bool write_tile_headers(vexa_t *ctx, int kind, sqlite3 *product, const dsm_t *rec)
{
    // The cast cannot lose anything: both callers have refused a count of -1, and kMaxTiles fits
    // an int.
    const int n = static_cast<int>(tile_count(rec));
    if (!per_tile_layout(ctx)) {
        // The result is ignored because the drop fails when the table does not exist yet. Where it
        // does exist, its height blobs go with the old headers, so the layout has to be written
        // before the tiles' heights.
        sql_exec(product, "drop table dsm_tile;");
        if (!sql_exec(product, kCreateTile)) return false;
        // One transaction covers all rows, which spares SQLite a commit per insert. Returning
        // before commit() drops the whole batch.
        SqliteTransaction tx(product);
        SqliteStmt insert(product, kInsertTile);
        if (!tx.ok() || !insert.ok()) return false;
        for (int i = 0; i < n; ++i) {
            if (!insert_tile_header(insert, rec, i)) return false;
        }
        return tx.commit();
    }
    // `product` is not used from here on; both callers have already reset it in this layout. Tile
    // files written before a failing one keep their new header.
    for (int i = 0; i < n; ++i) {
        ProductConnection c;
        if (!open_item(ctx, kind, i + 1, true, c) || !write_version(c.db)) return false;
        sql_exec(c.db, "drop table dsm_tile;");
        if (!sql_exec(c.db, kCreateTile)) return false;
        SqliteTransaction tx(c.db);
        SqliteStmt insert(c.db, kInsertTile);
        if (!tx.ok() || !insert.ok() || !insert_tile_header(insert, rec, i) || !tx.commit()) return false;
    }
    return true;
}

// The range of the data cells (above the no-data value) of a tile. On the
// calling thread: a store call must not start the OpenMP pool of a process
// that forks afterwards (the pool does not survive into the child).
void scan_range(const dsm_tile_t &t, float &minh, float &maxh)
{
    // The range starts inverted, so a tile without data cells ends with minh > maxh. The `minh <=
    // maxh` tests elsewhere rely on this as the mark of an empty range.
    minh = FLT_MAX;
    maxh = -FLT_MAX;
    const int64_t cells = int64_t{t.nx} * t.ny;
    for (int64_t i = 0; i < cells; ++i) {
        const float h = t.data[i];
        // Written as a negation so that a NaN height is skipped as well.
        if (!(h > DEM_NO_DATA)) continue;
        if (h < minh) minh = h;
        if (h > maxh) maxh = h;
    }
}

// One tile's update: `sql` binds data, minh and maxh at the given indices
// and the row id at 4. False unless exactly that row changed.
bool update_tile(sqlite3 *db, const char *sql, int data_at, int minh_at, int maxh_at, int tile, const void *blob,
                 int blob_len, float minh, float maxh)
{
    // Returning without commit() undoes the update, including one that touched an unexpected
    // number of rows.
    SqliteTransaction tx(db);
    SqliteStmt update(db, sql);
    if (!tx.ok() || !update.ok()) return false;
    const bool ok = update.bind_blob(data_at, blob, blob_len) && update.bind_double(minh_at, minh) &&
                    update.bind_double(maxh_at, maxh) && update.bind_int(4, tile + 1) && update.run();
    // An update that finds no header row has stored nothing.
    return ok && sql_changes(db) == 1 && tx.commit();
}

// Scans the range, compresses, then connects and updates the row; 1 means the row was stored. The
// caller owns *buf afterwards, also when the store fails. The bind positions are parameters
// because the DSM and DEM statements list their columns in a different order.
int export_tile(vexa_t *ctx, dsm_t *rec, int kind, int tile, int *buf_size, void **buf, bool widen_record,
                const char *sql, int data_at, int minh_at, int maxh_at)
{
    if (!ctx || !valid_tile(rec, tile)) return 0;
    dsm_tile_t &t = rec->tiles[tile];
    const int64_t bytes = tile_bytes(t.nx, t.ny, 4);
    if (!t.data || bytes < 0) return 0;
    // The range goes into the tile's header in memory and from there into the row, so both hold
    // the same numbers. A tile of only no-data cells stores FLT_MAX and -FLT_MAX, which read back
    // as an empty range.
    scan_range(t, t.minh, t.maxh);
    // The record's range only grows: 10..50 with a tile of 5..40 becomes 5..50. Exporting a tile
    // again with flatter heights does not narrow it; import_layout rebuilds it from the rows.
    if (widen_record && t.minh <= t.maxh) {
        if (t.minh < rec->minh) rec->minh = t.minh;
        if (t.maxh > rec->maxh) rec->maxh = t.maxh;
    }
    const int packed = vexa_lz4_compress(t.data, static_cast<int>(bytes), buf, buf_size);
    if (packed <= 0) return 0;
    // Connecting comes last, so a tile that does not compress never opens the database.
    ProductConnection c;
    if (!connect_tile(ctx, kind, tile, true, c)) return 0;
    return update_tile(c.db, sql, data_at, minh_at, maxh_at, tile, *buf, packed, t.minh, t.maxh) ? 1 : 0;
}

// Frees the record's tiles and their data.
void free_tiles(dsm_t *rec)
{
    if (rec->tiles) {
        // The count comes from the record's nx and ny, so this must run while they still describe
        // the allocated array, before a new layout is copied in.
        const int64_t old = tile_count(rec);
        for (int64_t i = 0; i < old; ++i) safe_free(rec->tiles[i].data);
        safe_free(rec->tiles);
        rec->tiles = nullptr;
    }
}

// Fills tile i of the record from a header row (x0, y0, nx, ny, cell, minh,
// maxh from column `at`) and widens the record's range.
void read_tile_header(dsm_t *rec, int i, const SqliteStmt &q, int at)
{
    dsm_tile_t &t = rec->tiles[i];
    t.x0 = q.column_double(at);
    t.y0 = q.column_double(at + 1);
    t.nx = q.column_int(at + 2);
    t.ny = q.column_int(at + 3);
    t.cell = q.column_double(at + 4);
    // One bad side clears both, so 4096 x 0 becomes 0 x 0. The tile keeps its place in the grid
    // but has no cells, and get_dem_height refuses it.
    if (t.nx <= 0 || t.ny <= 0 || t.nx > kMaxTileSide || t.ny > kMaxTileSide) t.nx = t.ny = 0;
    // A tile not written yet has no range.
    t.minh = q.column_is_null(at + 5) ? FLT_MAX : static_cast<float>(q.column_double(at + 5));
    t.maxh = q.column_is_null(at + 6) ? -FLT_MAX : static_cast<float>(q.column_double(at + 6));
    if (t.minh <= t.maxh) {
        if (t.minh < rec->minh) rec->minh = t.minh;
        if (t.maxh > rec->maxh) rec->maxh = t.maxh;
    }
}

// Returns the number of grid tiles, not of header rows found; 0 means failure or an empty grid.
// The old tiles and grid stay in place until the new layout is read and its array allocated.
int import_layout(vexa_t *ctx, dsm_t *rec, int kind)
{
    if (!ctx || !rec) return 0;
    rec->type = kind;
    ProductConnection product;
    if (!open_item(ctx, kind, 0, false, product)) return 0;
    const int version = read_version(product.db);
    SqliteStmt info(product.db, "select * from dsm_info");
    if (!info.next()) return 0;
    // Columns are read by position, so the order here must match the create statements of both
    // info exports. The minh and maxh of a DEM's info row are not read; the range is rebuilt from
    // the tile rows.
    const int nx = info.column_int(2);
    const int ny = info.column_int(3);
    if (nx < 0 || ny < 0 || int64_t{nx} * ny > kMaxTiles) return 0;
    const int64_t n = int64_t{nx} * ny;
    // Zeroed memory matters: a tile whose row is missing stays 0 x 0 with null data, and
    // dsm_import_index later frees whatever pointer it finds there.
    dsm_tile_t *tiles = n > 0 ? static_cast<dsm_tile_t *>(safe_calloc(static_cast<uint64_t>(n), sizeof(dsm_tile_t)))
                              : nullptr;
    if (n > 0 && !tiles) return 0;
    // Must come before nx and ny change, since free_tiles counts by the old grid.
    free_tiles(rec);
    rec->x0 = info.column_double(0);
    rec->y0 = info.column_double(1);
    rec->nx = nx;
    rec->ny = ny;
    rec->cell = info.column_double(4);
    if (kind == kDsm) {
        double *proj[9] = {&rec->proj1, &rec->proj2, &rec->proj3, &rec->proj4, &rec->proj5,
                           &rec->proj6, &rec->proj7, &rec->proj8, &rec->proj9};
        // proj7 to proj9 are read only from version 70 on; older layouts get 0. For version 69 the
        // loop reads columns 5 to 10 and sets the last three to zero.
        for (int k = 0; k < 9; ++k) *proj[k] = k < 6 || version >= 70 ? info.column_double(5 + k) : 0.0;
    }
    rec->tiles = tiles;
    rec->minh = FLT_MAX;
    rec->maxh = -FLT_MAX;

    vexa_begin_prog(ctx, static_cast<int32_t>(n), kind == kDsm ? "Importing dsm info..." : "Importing dem info...");
    if (!per_tile_layout(ctx)) {
        // The id, not the order of the rows, decides which tile a row fills.
        SqliteStmt q(product.db, "select id,x0,y0,nx,ny,cell,minh,maxh  from dsm_tile");
        while (q.next()) {
            const int64_t id = q.column_int64(0);
            // Row ids outside the grid belong to no tile.
            if (id < 1 || id > n) continue;
            read_tile_header(rec, static_cast<int>(id - 1), q, 1);
            vexa_step_prog(ctx, nullptr);
        }
    } else {
        product.owned.close();
        for (int64_t i = 0; i < n; ++i) {
            ProductConnection c;
            // A tile file that does not open, or has no row, leaves its tile zeroed and the import
            // goes on.
            if (!open_item(ctx, kind, static_cast<int>(i + 1), false, c)) continue;
            SqliteStmt q(c.db, "select x0,y0,nx,ny,cell,minh,maxh  from dsm_tile");
            if (!q.next()) continue;
            read_tile_header(rec, static_cast<int>(i), q, 0);
            vexa_step_prog(ctx, nullptr);
        }
    }
    vexa_end_prog(ctx);
    return static_cast<int>(n);
}

// Reads tile `tile`'s blob into `out` with `decode`; false when the tile has
// no connection, no row or a blob that does not decode to the whole tile.
template <class Decode>
bool read_tile(vexa_t *ctx, const dsm_t *rec, int tile, bool &connected, Decode decode)
{
    // Kept apart from the result because dsm_import_index reports whether the tile could be
    // connected, not whether it was decoded.
    connected = false;
    if (!ctx || !valid_tile(rec, tile)) return false;
    ProductConnection c;
    if (!connect_tile(ctx, kind_of(rec), tile, false, c)) return false;
    connected = true;
    // The version comes from the same database as the blob, since per-tile files each carry their
    // own.
    const int version = read_version(c.db);
    SqliteStmt q(c.db, "select data from dsm_tile where id=?;");
    if (!q.bind_int(1, tile + 1) || !q.next()) return false;
    // The blob's memory belongs to the statement, so `decode` has to finish with it before this
    // function returns.
    return decode(version, q.column_blob(0));
}

}  // namespace
}  // namespace varelto::dem

using namespace varelto;
using namespace varelto::dem;

extern "C" {

int vexa_begin_import_dsm(vexa_t *ctx)
{
    return begin_slot(ctx, kDsm, false);
}

int vexa_begin_import_dem(vexa_t *ctx)
{
    return begin_slot(ctx, kDem, false);
}

void vexa_end_import_dsm(vexa_t *ctx)
{
    if (ctx && !per_tile_layout(ctx)) end_slot(ctx, kDsm);
}

void vexa_end_import_dem(vexa_t *ctx)
{
    if (ctx && !per_tile_layout(ctx)) end_slot(ctx, kDem);
}

int vexa_begin_export_dsm(vexa_t *ctx)
{
    return begin_slot(ctx, kDsm, true);
}

int vexa_begin_export_dem(vexa_t *ctx)
{
    return begin_slot(ctx, kDem, true);
}

void vexa_end_export_dem(vexa_t *ctx)
{
    end_slot(ctx, kDem);
}

int vexa_export_dsm_info(vexa_t *ctx, dsm_t *rec)
{
    return export_dsm_info_through(ctx, rec, nullptr);
}

}  // extern "C"

namespace varelto::dem {

int export_dsm_info_through(vexa_t *ctx, dsm_t *rec, sqlite3 *writable)
{
    if (!ctx || !rec || tile_count(rec) < 0) return 0;
    // Checked before anything is dropped, so a refused record leaves the stored layout as it was.
    if (!all_finite({rec->x0, rec->y0, rec->cell, rec->proj1, rec->proj2, rec->proj3, rec->proj4, rec->proj5,
                     rec->proj6, rec->proj7, rec->proj8, rec->proj9}))
        return 0;
    ProductConnection product;
    // Only `db` is set, not `owned`, so the connection stays the caller's. In the per-tile layout
    // `writable` is ignored and the product's file is opened instead.
    if (writable && !per_tile_layout(ctx))
        product.db = writable;
    else if (!open_item(ctx, kDsm, 0, true, product))
        return 0;
    if (!write_version(product.db)) return 0;
    // Dropping keeps the table at one row, the one import_layout reads, and replaces a table with
    // other columns, which "if not exists" would otherwise leave in place.
    sql_exec(product.db, "drop table dsm_info;");
    if (!sql_exec(product.db, "create table if not exists dsm_info(x0,y0,nx,ny,cell,proj1,proj2,proj3,proj4,proj5,"
                              "proj6,proj7,proj8,proj9);"))
        return 0;
    SqliteStmt insert(product.db, "insert into dsm_info values(?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
    const double values[] = {rec->x0,    rec->y0,    rec->cell,  rec->proj1, rec->proj2, rec->proj3,
                             rec->proj4, rec->proj5, rec->proj6, rec->proj7, rec->proj8, rec->proj9};
    bool ok = insert.bind_double(1, stored_header_value(values[0])) && insert.bind_double(2, stored_header_value(values[1])) &&
              insert.bind_int(3, rec->nx) && insert.bind_int(4, rec->ny);
    // Positions 3 and 4 belong to nx and ny, hence the shift: values[2], the cell size, goes to 5
    // and values[11], proj9, to 14.
    for (int k = 2; k < 12 && ok; ++k) ok = insert.bind_double(k + 3, stored_header_value(values[k]));
    if (!ok || !insert.run()) return 0;
    if (per_tile_layout(ctx)) product = ProductConnection{};
    return write_tile_headers(ctx, kDsm, product.db, rec) ? 1 : 0;
}

}  // namespace varelto::dem

extern "C" {

int vexa_export_dem_info(vexa_t *ctx, dsm_t *rec)
{
    if (!ctx || !rec || tile_count(rec) < 0) return 0;
    if (!all_finite({rec->x0, rec->y0, rec->cell, rec->minh, rec->maxh})) return 0;
    ProductConnection product;
    if (!open_item(ctx, kDem, 0, true, product) || !upgrade_version(product.db)) return 0;
    sql_exec(product.db, "drop table dsm_info;");
    // In the per-tile layout write_tile_headers touches only the tile files, so a tile table left
    // in the product's file has to go here.
    sql_exec(product.db, "drop table dsm_tile;");
    if (!sql_exec(product.db, "create table if not exists dsm_info(x0,y0,nx,ny,cell,minh,maxh);")) return 0;
    SqliteStmt insert(product.db, "insert into dsm_info values(?,?,?,?,?,?,?);");
    if (!insert.bind_double(1, stored_header_value(rec->x0)) || !insert.bind_double(2, stored_header_value(rec->y0)) ||
        !insert.bind_int(3, rec->nx) || !insert.bind_int(4, rec->ny) ||
        !insert.bind_double(5, stored_header_value(rec->cell)) || !insert.bind_double(6, stored_header_value(rec->minh)) ||
        !insert.bind_double(7, stored_header_value(rec->maxh)) || !insert.run())
        return 0;
    if (per_tile_layout(ctx)) product = ProductConnection{};
    return write_tile_headers(ctx, kDem, product.db, rec) ? 1 : 0;
}

// The caller keeps `buf` and its size between calls and frees it. The database follows the
// record's type, so a record of type 10 is stored as a DEM.
int vexa_export_dsm(vexa_t *ctx, dsm_t *rec, int tile, int *buf_size, void **buf)
{
    if (!rec || !buf_size || !buf) return 0;
    return export_tile(ctx, rec, kind_of(rec), tile, buf_size, buf, true,
                       "update dsm_tile set data=?,minh=?,maxh=? where id=?;", 1, 2, 3);
}

// Unlike the DSM export, uses a buffer of its own, freed on success and failure alike, and leaves
// the record's range alone.
int vexa_export_dem(vexa_t *ctx, dsm_t *rec, int tile)
{
    void *buf = nullptr;
    int cap = 0;
    const int ok = export_tile(ctx, rec, kDem, tile, &cap, &buf, false,
                               "update dsm_tile set minh=?,maxh=?,data=? where id=?;", 3, 1, 2);
    safe_free(buf);
    return ok;
}

int vexa_import_dsm(vexa_t *ctx, dsm_t *rec)
{
    return import_layout(ctx, rec, kDsm);
}

int vexa_import_dem(vexa_t *ctx, dsm_t *rec)
{
    return import_layout(ctx, rec, kDem);
}

// Returns 1 once the tile's database is connected, even if no row was found or the blob did not
// decode. Whether heights are there shows in the tile's data pointer.
int dsm_import_index(vexa_t *ctx, dsm_t *rec, int tile)
{
    bool connected = false;
    read_tile(ctx, rec, tile, connected, [&](int version, std::span<const unsigned char> blob) {
        dsm_tile_t &t = rec->tiles[tile];
        const int64_t bytes = tile_bytes(t.nx, t.ny, 4);
        if (bytes < 0) return false;
        // Decoding into a fresh block keeps the tile's present heights intact if the blob turns
        // out bad; they are swapped only after success.
        auto *fresh = static_cast<float *>(safe_malloc(static_cast<uint64_t>(bytes)));
        if (!fresh || !decode_heights(version, blob, t.nx, t.ny, fresh)) {
            safe_free(fresh);
            return false;
        }
        safe_free(t.data);
        t.data = fresh;
        return true;
    });
    return connected ? 1 : 0;
}

// Decodes into the caller's array, which needs room for the tile's nx * ny floats, and leaves the
// tile's own data alone. Failure is not reported.
void dsm_import_index_data(vexa_t *ctx, dsm_t *rec, int tile, float *dst)
{
    if (!dst) return;
    bool connected = false;
    read_tile(ctx, rec, tile, connected, [&](int version, std::span<const unsigned char> blob) {
        const dsm_tile_t &t = rec->tiles[tile];
        return decode_heights_into(version, blob, t.nx, t.ny, dst);
    });
}

// `rect` holds first column, last column, first row, last row, and is clamped in place for the
// caller to see. Moving from columns 0..3 to 2..5 over the same rows frees 0 and 1, keeps 2 and 3
// and loads 4 and 5.
int dsm_import_rect(vexa_t *ctx, dsm_t *rec, int rect[4])
{
    if (!rec || !rect) return 1;
    if (rect[0] < 0) rect[0] = 0;
    if (rect[1] > rec->nx - 1) rect[1] = rec->nx - 1;
    if (rect[2] < 0) rect[2] = 0;
    if (rect[3] > rec->ny - 1) rect[3] = rec->ny - 1;
    if (!rec->tiles) return 1;
    auto inside = [&](int c, int r) { return c >= rect[0] && c <= rect[1] && r >= rect[2] && r <= rect[3]; };
    // The previous window, within the grid.
    const int c0 = std::max(rec->win_x0, 0), c1 = std::min(rec->win_x1, rec->nx - 1);
    // The clipping is needed because import_layout does not touch the window fields: after a
    // smaller grid is loaded they can point past its edge.
    const int r0 = std::max(rec->win_y0, 0), r1 = std::min(rec->win_y1, rec->ny - 1);
    for (int r = r0; r <= r1; ++r) {
        for (int c = c0; c <= c1; ++c) {
            if (inside(c, r)) continue;
            dsm_tile_t &t = rec->tiles[c + r * rec->nx];
            safe_free(t.data);
            t.data = nullptr;
        }
    }
    rec->win_x0 = rect[0];
    rec->win_x1 = rect[1];
    rec->win_y0 = rect[2];
    rec->win_y1 = rect[3];
    // A rectangle wholly outside the grid ends up with first above last, so nothing is loaded here
    // and the old window has been freed. A tile that failed to load still has null data and is
    // tried again on the next call.
    for (int r = rect[2]; r <= rect[3]; ++r) {
        for (int c = rect[0]; c <= rect[1]; ++c) {
            if (!rec->tiles[c + r * rec->nx].data) dsm_import_index(ctx, rec, c + r * rec->nx);
        }
    }
    return 1;
}

// Looks up the cell containing the point, without interpolation, and returns its index in the
// tile's data. On -1, *h is not written.
int get_dem_height(const dsm_t *rec, double x, double y, double *h)
{
    if (!rec || !rec->tiles || !h || !(rec->cell > 0)) return -1;
    const double u = (x - rec->x0) / rec->cell;
    const double v = (y - rec->y0) / rec->cell;
    // Floor rather than a cast: u = -0.5 gives column -1 and is refused, while a cast would cut it
    // to 0.
    const double col = std::floor(u / DEM_TILE_SIZE);
    const double row = std::floor(v / DEM_TILE_SIZE);
    // The positive form also fails for NaN, so the casts below see only values inside the grid.
    if (!(col >= 0 && col < rec->nx && row >= 0 && row < rec->ny)) return -1;
    const dsm_tile_t &t = rec->tiles[static_cast<int>(col) + static_cast<int>(row) * rec->nx];
    if (!t.data) return -1;
    // Cell position within the tile: with 4096-cell tiles, u = 5000 lies in column 1 at i = 904.
    // The 64-bit step is needed because a wide grid has more cells across than an int can count.
    const int i = static_cast<int>(static_cast<int64_t>(u) % DEM_TILE_SIZE);
    const int j = static_cast<int>(static_cast<int64_t>(v) % DEM_TILE_SIZE);
    // A stored tile can be smaller than the grid's step, or 0 x 0.
    if (i >= t.nx || j >= t.ny) return -1;
    const int index = i + j * t.nx;
    const float value = t.data[index];
    if (!(value > DEM_NO_DATA)) return -1;
    *h = value;
    return index;
}

// Answers with the length of the stored blob rather than a plain 1. No record is involved, so the
// tile number is not checked against a grid; INT32_MAX is refused because tile + 1 would overflow.
int vexa_dsm_generated(vexa_t *ctx, int tile)
{
    if (!ctx || tile < 0 || tile == INT32_MAX) return 0;
    ProductConnection c;
    if (!connect_tile(ctx, kDsm, tile, false, c)) return 0;
    return first_int(c.db, "select length(data) from dsm_tile where id=?;", tile + 1);
}

void vexa_free_dsm(dsm_t *rec)
{
    if (!rec) return;
    // Before the memset, which wipes the pointer and the grid size needed for freeing. The zeroed
    // record can be passed in again; the struct itself stays the caller's.
    free_tiles(rec);
    std::memset(rec, 0, sizeof *rec);
}

}  // extern "C"
