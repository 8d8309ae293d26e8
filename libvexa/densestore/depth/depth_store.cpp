// Depth maps of the views: table depth_map of the working depth file
// (depth.qvb) and of the final one (fdepth.qvb), or of one file per view in
// the folder layout. Rows are replaced whole; readers copy the blobs straight
// into the caller's buffers.

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "core/store/match_file.h"
#include "core/store/project_key.h"
#include "core/store/sqlite_db.h"
#include "vexa/store.h"
#include "vexa/densestore.h"

namespace varelto {
namespace {

// The kind selects both the file path and the slot of ctx->dat_db that holds the open connection.
int kind_of(bool final)
{
    return final ? VEXA_DAT_FDEPTH : VEXA_DAT_DEPTH;
}

// One statement per column, because SQLite adds a single column per ALTER TABLE and a column that
// exists already must not keep the others from being added.
constexpr const char *kAddedColumns[] = {
    "alter table depth_map add column cost blob;",
    "alter table depth_map add column valid blob;",
    "alter table depth_map add column min_depth real;",
    "alter table depth_map add column max_depth real;",
};

// The table with every column; statements that fail because the table or a
// column exists already are harmless.
void ensure_schema(sqlite3 *db, bool final_file)
{
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, whatever its columns. The
    // ALTER statements after it bring such a table up to the full set, and on a new table the two
    // for the final file simply fail as duplicates.
    if (final_file) {
        sql_exec(db, "create table if not exists depth_map(id integer primary key,width,height,depth,normal,"
                     "num_consistent,mean_prob);");
        sql_exec(db, "alter table depth_map add column num_consistent;");
        sql_exec(db, "alter table depth_map add column mean_prob;");
    } else {
        sql_exec(db, "create table if not exists depth_map(id integer primary key,width,height,depth,normal);");
    }
    for (const char *s : kAddedColumns) sql_exec(db, s);
}

// The connection an operation on one view uses: the caller's, the context's
// held one (one-file layout) or the view's own file (folder layout), closed
// when this goes.
struct ViewConnection {
    // Filled just when connect opens a file for this one operation. For a borrowed connection it
    // stays empty, so leaving the scope closes nothing that the caller or the context still uses.
    SqliteDb owned;
    sqlite3 *db = nullptr;
};

// Opens a depth file with the data-key check of every data file: a file the
// key does not open, or a damaged one, fails with a line naming it; a
// missing file read fails silently (no map).
bool open_depth_file(SqliteDb &db, vexa_t *ctx, const std::string &path, bool final, bool write)
{
    if (path.empty()) return false;
    // Names the operation in the message of a failed open. The blob calls share these names with
    // the image calls.
    const char *op = write ? (final ? "vexa_export_fdepth" : "vexa_export_depth")
                           : (final ? "vexa_import_fdepth" : "vexa_import_depth");
    return open_data_checked(db, ctx, path, write, op) == StoreOpen::opened;
}

// Chooses the connection in a fixed order: a given one wins, then the context's held one in the
// one-file layout, then the view's own file in the folder layout.
bool connect(vexa_t *ctx, int32_t id, bool final, bool write, sqlite3 *given, ViewConnection &c)
{
    if (given) {
        c.db = given;
        return true;
    }
    if (!ctx) return false;
    if (!folder_layout(ctx)) {
        // Nothing is opened here. In the one-file layout a begin call must have filled the slot,
        // otherwise the operation fails.
        c.db = ctx->dat_db[kind_of(final)];
        return c.db != nullptr;
    }
    const std::string path = item_file_path(ctx, kind_of(final), std::to_string(id));
    if (!open_depth_file(c.owned, ctx, path, final, write)) return false;
    // Tables and columns are created for writing alone. A read takes the file as it is, and a
    // query that names an absent column finds no row.
    if (write) ensure_schema(c.owned.get(), false);
    c.db = c.owned.get();
    return true;
}

// Pixels of a map, refused when a blob of 12 bytes per pixel would not fit
// one SQLite value.
bool pixel_count(int32_t width, int32_t height, int64_t &n)
{
    if (width <= 0 || height <= 0) return false;
    // Widened before the multiplication, so the product of two large int32 sizes cannot overflow.
    n = static_cast<int64_t>(width) * height;
    // The normals are the largest blob, three floats a pixel. The limit is 178956970 pixels: 16384
    // x 10922 passes with 178946048, and 16384 x 10923 is refused with 178962432.
    return n <= INT_MAX / 12;
}

// What replace_row writes. The pointers are borrowed from the caller and must stay valid until it
// returns; cost and valid may be null.
struct Row {
    int32_t width, height;
    const float *depth, *normal, *cost;
    const uint8_t *valid;
    // Also decides whether cost and valid are written: without it the insert names the size, depth
    // and normal columns alone.
    bool with_range;
    float min_depth, max_depth;
};

// Replaces the view's row. The deletion and the insert form one unit: on
// failure the view keeps its previous row, also inside an export bracket.
bool replace_row(sqlite3 *db, int32_t id, const Row &r)
{
    int64_t n = 0;
    if (!pixel_count(r.width, r.height, n) || !r.depth || !r.normal) return false;
    // A savepoint nests inside the transaction of an export bracket and starts one of its own when
    // none is open, so the same code serves both layouts.
    if (!sql_exec(db, "SAVEPOINT depth_row;")) return false;
    bool ok = false;
    {
        // The inner scope ends both statements before the savepoint is released or rolled back, so
        // neither is still active at that point.
        SqliteStmt del(db, "delete from depth_map where id=?;");
        SqliteStmt ins(db, r.with_range ? "insert into depth_map(id,width,height,depth,normal,cost,valid,min_depth,"
                                          "max_depth) values(?,?,?,?,?,?,?,?,?);"
                                        : "insert into depth_map(id,width,height,depth,normal) values(?,?,?,?,?);");
        // The chain stops at the first failure, so the insert is not bound unless the deletion
        // ran. For 640 x 480, n is 307200, which gives 1228800 bytes of depth and 3686400 bytes of
        // normals.
        ok = del.bind_int(1, id) && del.run() && ins.bind_int(1, id) && ins.bind_int(2, r.width) &&
             ins.bind_int(3, r.height) && ins.bind_blob(4, r.depth, 4 * n) && ins.bind_blob(5, r.normal, 12 * n);
        // A map without cost or valid is still stored; the absent blob is bound with length 0.
        if (ok && r.with_range)
            ok = ins.bind_blob(6, r.cost, r.cost ? 4 * n : 0) && ins.bind_blob(7, r.valid, r.valid ? n : 0) &&
                 ins.bind_double(8, r.min_depth) && ins.bind_double(9, r.max_depth);
        ok = ok && ins.run();
    }
    // Outside a bracket this release is the commit and can fail, so its result is the result of
    // the whole replacement. Inside a bracket the row becomes final with the outer COMMIT.
    if (ok) return sql_exec(db, "RELEASE depth_row;");
    // ROLLBACK TO undoes the changes but leaves the savepoint open. The release that follows
    // removes it, so the next row starts from a clean stack.
    sql_exec(db, "ROLLBACK TO depth_row;");
    sql_exec(db, "RELEASE depth_row;");
    return false;
}

// Stores a map together with its depth range and, where given, its cost and valid blobs. Depth and
// normal are required.
int32_t export_blob(vexa_t *ctx, int32_t id, bool final, const vexa_depth_blob_t *map)
{
    if (!ctx || !map || map->width <= 0 || map->height <= 0 || !map->depth || !map->normal) return 0;
    ViewConnection c;
    if (!connect(ctx, id, final, true, nullptr, c)) return 0;
    const Row r{map->width, map->height, map->depth, map->normal, map->cost, map->valid, true, map->min_depth,
                map->max_depth};
    return replace_row(c.db, id, r) ? 1 : 0;
}

// Stores size, depth and normal alone. As the old row is deleted first, a cost, valid mask or
// range stored earlier for this view does not survive.
int32_t export_image(vexa_t *ctx, int32_t id, bool final, const dense_image_t *image)
{
    if (!ctx || !image || image->width <= 0 || image->height <= 0 || !image->depth || !image->normal) return 0;
    ViewConnection c;
    if (!connect(ctx, id, final, true, nullptr, c)) return 0;
    const Row r{image->width, image->height, image->depth, image->normal, nullptr, nullptr, false, 0, 0};
    return replace_row(c.db, id, r) ? 1 : 0;
}

// Opens the one-file store for a run of exports in a single transaction. It returns 0 in the
// folder layout, where connect opens a file per view, and 1 without a second BEGIN when the slot
// is already filled.
int32_t begin_export(vexa_t *ctx, bool final)
{
    if (!ctx || folder_layout(ctx)) return 0;
    const int kind = kind_of(final);
    if (ctx->dat_db[kind]) return 1;
    const std::string path = data_path(ctx, kind);
    SqliteDb db;
    if (!open_depth_file(db, ctx, path, final, true)) return 0;
    // Runs before BEGIN, so the table and its columns remain even if the rows of the bracket are
    // rolled back.
    ensure_schema(db.get(), final);
    // IMMEDIATE takes the write lock now, so a file that another writer holds fails here and not
    // at the first row. On failure db closes the connection as it goes out of scope.
    if (!db.exec("BEGIN IMMEDIATE;")) return 0;
    // Ownership passes to the context, which keeps the connection until the matching end call.
    ctx->dat_db[kind] = db.release();
    return 1;
}

void end_export(vexa_t *ctx, bool final)
{
    if (!ctx || folder_layout(ctx)) return;
    const int kind = kind_of(final);
    // Takes the connection back from the context, so it is closed on every path out of here, and
    // the slot is cleared for the next bracket.
    SqliteDb db(ctx->dat_db[kind]);
    ctx->dat_db[kind] = nullptr;
    if (!db) return;
    // Autocommit is off while a transaction is open. If the commit fails, the rollback drops all
    // rows of the bracket before the connection closes.
    if (!sqlite3_get_autocommit(db.get()) && !db.exec("COMMIT;")) db.exec("ROLLBACK;");
}

int32_t begin_import(vexa_t *ctx, bool final)
{
    if (!ctx || folder_layout(ctx)) return 0;
    const int kind = kind_of(final);
    // A connection held by an export bracket is shared, so reads through it also see the rows that
    // are not committed yet.
    if (ctx->dat_db[kind]) return 1;
    const std::string path = data_path(ctx, kind);
    SqliteDb db;
    if (!open_depth_file(db, ctx, path, final, false)) return 0;
    ctx->dat_db[kind] = db.release();
    return 1;
}

// A connection that an export bracket holds (its transaction open) stays for
// the bracket's end, which commits it.
void end_import(vexa_t *ctx, bool final)
{
    if (!ctx || folder_layout(ctx)) return;
    const int kind = kind_of(final);
    // Autocommit reads 0 as long as BEGIN has not been matched by a COMMIT or ROLLBACK, which
    // tells an export's connection from one opened for reading.
    if (ctx->dat_db[kind] && !sqlite3_get_autocommit(ctx->dat_db[kind])) return;
    SqliteDb db(ctx->dat_db[kind]);
    ctx->dat_db[kind] = nullptr;
}

// Reads the stored size and, if asked for, the depth range. Callers use the size to allocate the
// buffers that read_blobs fills.
int32_t query(vexa_t *ctx, int32_t id, bool final, int32_t *width, int32_t *height, float *min_depth,
              float *max_depth, sqlite3 *given)
{
    if (!ctx || !width || !height) return 0;
    ViewConnection c;
    if (!connect(ctx, id, final, false, given, c)) return 0;
    SqliteStmt q(c.db, "select width,height,min_depth,max_depth from depth_map where id=?;");
    if (!q.bind_int(1, id) || !q.next()) return 0;
    *width = q.column_int(0);
    *height = q.column_int(1);
    if (min_depth) *min_depth = static_cast<float>(q.column_double(2));
    if (max_depth) *max_depth = static_cast<float>(q.column_double(3));
    // Width and height have been written by now even when the result is 0 because one of them is
    // below 1.
    return *width >= 1 && *height >= 1 ? 1 : 0;
}

// Copies a blob of exactly `bytes` bytes; false (buffer untouched) otherwise.
bool copy_blob(const SqliteStmt &q, int col, void *out, int64_t bytes)
{
    // A null column and a blob of another size are treated alike, so the memcpy writes exactly the
    // size the caller allowed for.
    if (q.column_is_null(col)) return false;
    const auto blob = q.column_blob(col);
    if (static_cast<int64_t>(blob.size()) != bytes) return false;
    std::memcpy(out, blob.data(), blob.size());
    return true;
}

// Fills the caller's buffers with the view's blobs, whose byte counts must match the size passed
// in. Depth and normal must both be there; cost and valid are extras.
int32_t read_blobs(vexa_t *ctx, int32_t id, bool final, float *depth, float *normal, float *cost, uint8_t *valid,
                   int32_t width, int32_t height, sqlite3 *given)
{
    int64_t n = 0;
    if (!ctx || !depth || !normal || !pixel_count(width, height, n)) return 0;
    ViewConnection c;
    if (!connect(ctx, id, final, false, given, c)) return 0;
    SqliteStmt q(c.db, "select depth,normal,cost,valid from depth_map where id=?;");
    if (!q.bind_int(1, id) || !q.next()) return 0;
    // Both required blobs are checked before either buffer is written.
    if (q.column_is_null(0) || q.column_is_null(1) || static_cast<int64_t>(q.column_blob(0).size()) != 4 * n ||
        static_cast<int64_t>(q.column_blob(1).size()) != 12 * n)
        return 0;
    copy_blob(q, 0, depth, 4 * n);
    copy_blob(q, 1, normal, 12 * n);
    // An extra that is absent or has another size leaves its buffer as it was, and the call still
    // returns 1. A caller that needs to tell the cases apart has to preset the buffer.
    if (cost) copy_blob(q, 2, cost, 4 * n);
    if (valid) copy_blob(q, 3, valid, n);
    return 1;
}

// Fills an image whose width and height are already set. Both blobs must be stored at the right
// size even if just one of the two buffers is given.
int32_t import_row(sqlite3 *db, int32_t id, dense_image_t *image)
{
    int64_t n = 0;
    if (!db || !image || !pixel_count(image->width, image->height, n)) return 0;
    SqliteStmt q(db, "select width,height,depth,normal from depth_map where id=?;");
    if (!q.bind_int(1, id) || !q.next()) return 0;
    // Compares the sides and not just the pixel count, so a 480 x 640 map is refused for a 640 x
    // 480 image.
    if (q.column_int(0) != image->width || q.column_int(1) != image->height) return 0;
    if (q.column_is_null(2) || q.column_is_null(3) || static_cast<int64_t>(q.column_blob(2).size()) != 4 * n ||
        static_cast<int64_t>(q.column_blob(3).size()) != 12 * n)
        return 0;
    if (image->depth) copy_blob(q, 2, image->depth, 4 * n);
    if (image->normal) copy_blob(q, 3, image->normal, 12 * n);
    return 1;
}

int32_t import_image(vexa_t *ctx, int32_t id, bool final, dense_image_t *image)
{
    ViewConnection c;
    if (!image || !connect(ctx, id, final, false, nullptr, c)) return 0;
    return import_row(c.db, id, image);
}

// Whether the view's map is stored at the size of its photo at the dense
// level. Opens nothing for writing: a missing file means no map.
int32_t generated(vexa_t *ctx, int32_t id, bool final)
{
    if (!ctx) return 0;
    const pht_t *p = vexa_get_pht(ctx, id);
    if (!p) return 0;
    // The level the maps were made at: clamped as the depth options clamp it.
    const int level = std::clamp(ctx->featcfg.level, 0, 5);
    ViewConnection c;
    // Unlike connect, this also works outside a bracket: with no held connection it opens the
    // one-file store for this check alone and closes it on return.
    if (!folder_layout(ctx) && !ctx->dat_db[kind_of(final)]) {
        const std::string path = data_path(ctx, kind_of(final));
        if (!open_depth_file(c.owned, ctx, path, final, false)) return 0;
        c.db = c.owned.get();
    } else if (!connect(ctx, id, final, false, nullptr, c)) {
        return 0;
    }
    SqliteStmt q(c.db, "select width,height from depth_map where id=?;");
    if (!q.bind_int(1, id) || !q.next()) return 0;
    // The shift halves the photo's size once per level and rounds down: 6000 x 4000 at level 2
    // must be stored as 1500 x 1000, and a width of 5473 at level 1 as 2736.
    return q.column_int(0) == (p->width >> level) && q.column_int(1) == (p->height >> level) ? 1 : 0;
}

}  // namespace
}  // namespace varelto

using namespace varelto;

extern "C" {

// In the one-file layout exports must lie between a begin and an end call, since connect then
// relies on the held connection. The end call commits them together.
int32_t vexa_begin_export_depth(vexa_t *ctx) { return begin_export(ctx, false); }
int32_t vexa_begin_export_fdepth(vexa_t *ctx) { return begin_export(ctx, true); }
void vexa_end_export_depth(vexa_t *ctx) { end_export(ctx, false); }
void vexa_end_export_fdepth(vexa_t *ctx) { end_export(ctx, true); }
int32_t vexa_begin_import_depth(vexa_t *ctx) { return begin_import(ctx, false); }
int32_t vexa_begin_import_fdepth(vexa_t *ctx) { return begin_import(ctx, true); }
void vexa_end_import_depth(vexa_t *ctx) { end_import(ctx, false); }
void vexa_end_import_fdepth(vexa_t *ctx) { end_import(ctx, true); }

int32_t vexa_export_depth_blob(vexa_t *ctx, int32_t id, const vexa_depth_blob_t *map)
{
    return export_blob(ctx, id, false, map);
}

int32_t vexa_export_fdepth_blob(vexa_t *ctx, int32_t id, const vexa_depth_blob_t *map)
{
    return export_blob(ctx, id, true, map);
}

int32_t vexa_export_depth(vexa_t *ctx, int32_t id, const dense_image_t *image)
{
    return export_image(ctx, id, false, image);
}

int32_t vexa_export_fdepth(vexa_t *ctx, int32_t id, const dense_image_t *image)
{
    return export_image(ctx, id, true, image);
}

int32_t vexa_query_depth_blob(vexa_t *ctx, int32_t id, int32_t final, int32_t *width, int32_t *height,
                              float *min_depth, float *max_depth)
{
    return query(ctx, id, final != 0, width, height, min_depth, max_depth, nullptr);
}

// Works on the caller's connection and leaves the context's slot alone, but ctx must still not be
// null.
int32_t vexa_query_depth_blob_db(vexa_t *ctx, int32_t id, int32_t final, int32_t *width, int32_t *height,
                                 float *min_depth, float *max_depth, sqlite3 *db)
{
    return query(ctx, id, final != 0, width, height, min_depth, max_depth, db);
}

int32_t vexa_read_depth_blob(vexa_t *ctx, int32_t id, int32_t final, float *depth, float *normal, float *cost,
                             uint8_t *valid, int32_t width, int32_t height)
{
    return read_blobs(ctx, id, final != 0, depth, normal, cost, valid, width, height, nullptr);
}

int32_t vexa_read_depth_blob_db(vexa_t *ctx, int32_t id, int32_t final, float *depth, float *normal, float *cost,
                                uint8_t *valid, int32_t width, int32_t height, sqlite3 *db)
{
    return read_blobs(ctx, id, final != 0, depth, normal, cost, valid, width, height, db);
}

// Reads depth and the valid mask without copying the normals out, yet refuses a row whose normals
// do not have the right size, as read_blobs does.
int32_t vexa_read_geometric_depth_blob_db(vexa_t *ctx, int32_t id, int32_t final, float *depth, uint8_t *valid,
                                          int32_t width, int32_t height, sqlite3 *db)
{
    if (!ctx || !depth || !valid || width <= 0 || height <= 0) return 0;
    const int64_t n = static_cast<int64_t>(width) * height;
    if (n > 178956970) return 0;  // 12 bytes a pixel must stay below 2^31
    ViewConnection c;
    if (!connect(ctx, id, final != 0, false, db, c)) return 0;
    // length() of a blob is its byte count, so SQLite can check the normals without handing them
    // over.
    SqliteStmt q(c.db, "select depth,valid,length(normal) from depth_map where id=?;");
    if (!q.bind_int(1, id) || !q.next()) return 0;
    if (q.column_int64(2) != 12 * n || q.column_is_null(0) || static_cast<int64_t>(q.column_blob(0).size()) != 4 * n)
        return 0;
    copy_blob(q, 0, depth, 4 * n);
    // copy_blob leaves the buffer alone when the mask is absent or has another size. Clearing it
    // first makes such a map read as all zero and not as what the buffer held before.
    std::memset(valid, 0, static_cast<size_t>(n));
    copy_blob(q, 1, valid, n);
    return 1;
}

int32_t vexa_import_depth(vexa_t *ctx, int32_t id, dense_image_t *image)
{
    return import_image(ctx, id, false, image);
}

int32_t vexa_import_fdepth(vexa_t *ctx, int32_t id, dense_image_t *image)
{
    return import_image(ctx, id, true, image);
}

// The context is not needed, as the given connection already decides which file is read.
int32_t vexa_import_depth_db(vexa_t *, int32_t id, dense_image_t *image, sqlite3 *db)
{
    return import_row(db, id, image);
}

// Depth, normal and size have the same columns in both files, so the working file's reader serves
// the final one.
int32_t vexa_import_fdepth_db(vexa_t *ctx, int32_t id, dense_image_t *image, sqlite3 *db)
{
    return vexa_import_depth_db(ctx, id, image, db);
}

// Opens a connection of its own that is not kept in the context. The caller owns it, passes it to
// the _db calls and must close it with vexa_close_depth_read_connection. The folder layout has no
// single file to open and gives null.
sqlite3 *vexa_open_depth_read_connection(vexa_t *ctx, int32_t final)
{
    if (!ctx || folder_layout(ctx)) return nullptr;
    const std::string path = data_path(ctx, kind_of(final != 0));
    SqliteDb db;
    if (!open_depth_file(db, ctx, path, final != 0, false)) return nullptr;
    return db.release();
}

void vexa_close_depth_read_connection(sqlite3 *db)
{
    // Taking ownership is the whole work: the connection is closed when owned goes out of scope.
    SqliteDb owned(db);
}

int32_t vexa_depth_generated(vexa_t *ctx, int32_t id) { return generated(ctx, id, false); }
int32_t vexa_fdepth_generated(vexa_t *ctx, int32_t id) { return generated(ctx, id, true); }

}  // extern "C"
