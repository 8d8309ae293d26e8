// The data files of the tiled stores (dense points, TIN, textured mesh): the
// connection a per-tile operation works on, the begin and end brackets of
// the one-file layout, the names of older projects' per-tile tables, and the
// write transaction every change of a tile runs in.
#pragma once

#include <sqlite3.h>

#include <string>

#include "core/store/packed_items.h"
#include "core/store/sqlite_db.h"
#include "vexa/store.h"
#include "vexa/tinstore.h"

namespace varelto::densestore {

inline bool valid_tile(const vexa_t *ctx, int32_t tile)
{
    return ctx && ctx->tile && tile >= 0 && tile < ctx->ntile;
}

inline PackedKey key_of(const tile_t &t)
{
    return PackedKey{t.ix, t.iy, t.iz};
}

// "<prefix><ix>_<iy>_<iz>": a legacy per-tile table, named from the tile's
// integer indices only.
std::string legacy_name(const char *prefix, const tile_t &t);

// The connection of a per-tile operation on data kind `kind`: the context's
// held one (one-file layout) or the tile's own file "<index + 1>.qvb"
// (folder layout), which closes when this goes.
struct TileConnection {
    SqliteDb owned;
    sqlite3 *db = nullptr;
};

// False for a bad tile, no held connection (one-file layout) or a per-tile
// file that cannot be opened (read-only unless `write`, which creates it).
bool connect_tile(vexa_t *ctx, int kind, int32_t tile, bool write, TileConnection &c);
// As connect_tile for reading, but in the one-file layout without a held
// connection the kind's file is opened read-only for the call (the cluster
// master's stored-state tests hold none).
bool connect_tile_for_test(vexa_t *ctx, int kind, int32_t tile, TileConnection &c);

// Opens the kind's file of the one-file layout into the context's slot:
// read-write and created when `write`, else read-only. With `stamp` the data
// version is made sure as well (a failure there closes the file again).
bool open_kind_file(vexa_t *ctx, int kind, bool write, bool stamp = false);
// Closes and forgets the context's connection of the kind, if any.
void close_kind_file(vexa_t *ctx, int kind);
// The begin bracket of a store: folder layout 0; a held connection 1;
// otherwise the kind's file opened into the context's slot (see
// open_kind_file) → 1, or 0 when it cannot be opened.
int32_t begin_kind(vexa_t *ctx, int kind, bool write, bool stamp);
// The end bracket: closes the held connection (nothing in the folder layout).
void end_kind(vexa_t *ctx, int kind);

// Runs `change` in one "BEGIN IMMEDIATE" transaction with the data version
// stamped; false (nothing changed) when any step fails.
template <class Change>
bool in_write_transaction(sqlite3 *db, Change change)
{
    SqliteTransaction tx(db, SqliteTransaction::Mode::immediate);
    return tx.ok() && stamp_data_version(db) && change() && tx.commit();
}

// The object's item count when a complete object of the domain exists for
// the tile (any format when `format` is 0); -1 otherwise.
int64_t packed_item_count(sqlite3 *db, const char *domain, const tile_t &t, int format = 0);
// The tile's item count in table tile_content; -1 when it has no row.
int64_t tile_content_count(sqlite3 *db, const tile_t &t);
// The first cell of "select <expr> from <table>;" as an integer; -1 when the
// table is missing or the query fails.
int64_t legacy_table_value(sqlite3 *db, const std::string &expr, const std::string &table);

// The stored item count of a tile: the complete packed object's (of
// `format`, any when 0), else its tile_content row, else the largest id of
// the legacy table "<legacy_prefix><ix>_<iy>_<iz>", else 0.
int32_t stored_item_count(sqlite3 *db, const char *domain, const tile_t &t, const char *legacy_prefix,
                          int format = 0);
// The cluster master's stored-state test: 1 for a complete packed object (of
// `format`, any when 0), else the legacy table's row count (0 when missing).
int32_t stored_state(sqlite3 *db, const char *domain, const tile_t &t, const char *legacy_prefix, int format = 0);

// Reports on stderr that a tile's tables cannot be read ("<op>: ...").
void report_unreadable(const char *op, const tile_t &t, sqlite3 *db);

inline int32_t clamp_count(int64_t n)
{
    return n < 0 ? 0 : n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

}  // namespace varelto::densestore
