// Connections, brackets and counts shared by the tiled stores.

#include "tile_file.h"

#include <cstdio>

#include "core/store/match_file.h"
#include "core/store/project_key.h"

namespace varelto::densestore {

// Finds the connection for work on a tile and answers how much is stored there. The one-file
// layout shares a connection in the context's slot, which begin_kind fills and end_kind clears;
// the folder layout opens a file per call, owned by the TileConnection. Counts try the packed
// object first and then older tables, with -1 passed between the helpers as "nothing here" and
// clamped to 0 at the end.
std::string legacy_name(const char *prefix, const tile_t &t)
{
    return std::string(prefix) + std::to_string(t.ix) + "_" + std::to_string(t.iy) + "_" + std::to_string(t.iz);
}

bool connect_tile(vexa_t *ctx, int kind, int32_t tile, bool write, TileConnection &c)
{
    if (!valid_tile(ctx, tile)) return false;
    // Here the connection is borrowed and c.owned stays empty, so letting c go closes nothing.
    if (!folder_layout(ctx)) {
        c.db = ctx->dat_db[kind];
        return c.db != nullptr;
    }
    const std::string path = item_file_path(ctx, kind, std::to_string(tile + 1));
    if (path.empty() || !open_data_file(c.owned, ctx, path.c_str(), write)) return false;
    c.db = c.owned.get();
    return true;
}

bool connect_tile_for_test(vexa_t *ctx, int kind, int32_t tile, TileConnection &c)
{
    if (!valid_tile(ctx, tile)) return false;
    if (folder_layout(ctx) || ctx->dat_db[kind]) return connect_tile(ctx, kind, tile, false, c);
    // Reached only in the one-file layout with an empty slot. The connection belongs to c and the
    // slot stays empty, so no later call mistakes it for a held one.
    const std::string path = data_path(ctx, kind);
    if (path.empty() || !open_data_file(c.owned, ctx, path.c_str(), false)) return false;
    c.db = c.owned.get();
    return true;
}

// Overwrites the slot without closing what was there, so callers must check that it is empty, as
// begin_kind does. Until the release, the local owner closes the file on a failed stamp.
bool open_kind_file(vexa_t *ctx, int kind, bool write, bool stamp)
{
    const std::string path = data_path(ctx, kind);
    SqliteDb db;
    if (path.empty() || !open_data_file(db, ctx, path.c_str(), write)) return false;
    if (stamp && !stamp_data_version(db.get())) return false;
    ctx->dat_db[kind] = db.release();
    return true;
}

void close_kind_file(vexa_t *ctx, int kind)
{
    SqliteDb db(ctx->dat_db[kind]);
    ctx->dat_db[kind] = nullptr;
}

int32_t begin_kind(vexa_t *ctx, int kind, bool write, bool stamp)
{
    if (!ctx || folder_layout(ctx)) return 0;
    if (ctx->dat_db[kind]) return 1;
    return open_kind_file(ctx, kind, write, stamp) ? 1 : 0;
}

void end_kind(vexa_t *ctx, int kind)
{
    if (ctx && !folder_layout(ctx)) close_kind_file(ctx, kind);
}

int64_t packed_item_count(sqlite3 *db, const char *domain, const tile_t &t, int format)
{
    int version = 0;
    int64_t generation = 0, items = 0;
    if (!vexa_packed_object_info(db, domain, t.ix, t.iy, t.iz, 0, &version, &generation, &items)) return -1;
    // Another format counts as no object, which sends the callers on to the older tables.
    if (format != 0 && version != format) return -1;
    return items;
}

int64_t tile_content_count(sqlite3 *db, const tile_t &t)
{
    SqliteStmt q(db, "select item_count from tile_content where ix=? and iy=? and iz=?;");
    if (q.bind_int(1, t.ix) && q.bind_int(2, t.iy) && q.bind_int(3, t.iz) && q.next()) return q.column_int64(0);
    return -1;
}

int64_t legacy_table_value(sqlite3 *db, const std::string &expr, const std::string &table)
{
    SqliteStmt q(db, "select " + expr + " from \"" + table + "\";");
    return q.next() ? q.column_int64(0) : -1;
}

int32_t stored_item_count(sqlite3 *db, const char *domain, const tile_t &t, const char *legacy_prefix, int format)
{
    int64_t n = packed_item_count(db, domain, t, format);
    if (n < 0) n = tile_content_count(db, t);
    // Coalesce turns an empty table into 0, which keeps it apart from the -1 of a missing one.
    if (n < 0) n = legacy_table_value(db, "coalesce(max(id),0)", legacy_name(legacy_prefix, t));
    return clamp_count(n);
}

int32_t stored_state(sqlite3 *db, const char *domain, const tile_t &t, const char *legacy_prefix, int format)
{
    // An object with 0 items still counts as stored, hence >= 0.
    if (packed_item_count(db, domain, t, format) >= 0) return 1;
    return clamp_count(legacy_table_value(db, "count(*)", legacy_name(legacy_prefix, t)));
}

void report_unreadable(const char *op, const tile_t &t, sqlite3 *db)
{
    std::fprintf(stderr, "%s: the tables of tile (%d,%d,%d) cannot be read: %s\n", op, t.ix, t.iy, t.iz,
                 sql_error(db).c_str());
    std::fflush(stderr);
}

}  // namespace varelto::densestore
