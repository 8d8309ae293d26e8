/*
 * Manages the SQLite connections of the product stores and the version row inside each database. A
 * connection either sits in the context's dat_db array from begin_slot to end_slot, where use_slot
 * lends it out, or is opened by open_item and owned by the ProductConnection that receives it.
 * Code that finds no open slot can fall back to open_item.
 */
#include "product_file.h"

#include <cstdio>
#include <string>

#include "core/util/mutex_lock.h"

namespace varelto::dem {

bool open_item(vexa_t *ctx, int kind, int item, bool write, ProductConnection &c)
{
    c.owned = SqliteDb(vexa_open_product_db(ctx, kind, item, write ? 1 : 0));
    c.db = c.owned.get();
    return c.db != nullptr;
}

bool use_slot(vexa_t *ctx, int kind, ProductConnection &c)
{
    c.db = ctx->dat_db[kind];
    return c.db != nullptr;
}

int begin_slot(vexa_t *ctx, int kind, bool write)
{
    if (!ctx || per_tile_layout(ctx)) return 0;
    if (ctx->dat_db[kind]) return 1;
    ctx->dat_db[kind] = vexa_open_product_db(ctx, kind, 0, write ? 1 : 0);
    return ctx->dat_db[kind] ? 1 : 0;
}

void end_slot(vexa_t *ctx, int kind)
{
    if (!ctx) return;
    // The local SqliteDb takes over the connection and closes it on return; the slot is nulled so
    // that a later begin_slot opens afresh.
    SqliteDb closing(ctx->dat_db[kind]);
    ctx->dat_db[kind] = nullptr;
}

int read_version(sqlite3 *db)
{
    SqliteStmt q(db, "select * from version;");
    return q.next() ? q.column_int(0) : 0;
}

bool write_version(sqlite3 *db)
{
    const std::string insert = "insert into version values(" + std::to_string(DEM_STORE_VERSION) + ")";
    // The old rows go before the insert, so the table ends with exactly one row, the one
    // read_version picks up.
    return sql_exec(db, "create table if not exists version(version);") && sql_exec(db, "delete from  version") &&
           sql_exec(db, insert.c_str());
}

bool upgrade_version(sqlite3 *db)
{
    return read_version(db) >= DEM_STORE_VERSION || write_version(db);
}

int first_int(sqlite3 *db, const char *sql, int id)
{
    SqliteStmt q(db, sql);
    if (!q.bind_int(1, id) || !q.next() || q.column_is_null(0)) return 0;
    return q.column_int(0);
}

bool report_unstored_tiles(vexa_t *ctx, int failed, int first, int total)
{
    if (failed <= 0) return false;
    char msg[160];
    // Tiles count from 0 in the code and from 1 in the message: first 0 prints as tile 1.
    std::snprintf(msg, sizeof msg, "%d tile(s) could not be stored, first tile %d", failed, first + 1);
    vexa_update_prog(ctx, total, msg);
    varelto::MutexLock lock(ctx->prog.lock);
    ctx->prog.cancel = 1;
    return true;
}

}  // namespace varelto::dem
