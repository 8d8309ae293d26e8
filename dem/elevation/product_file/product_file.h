// The connections of the product stores: a product's own database (in the
// context's slot or opened for one call) or, in the per-tile layout, one
// tile's or photo's file; all through the engine's keyed open. Also the
// version table every product database carries.
#pragma once

#include <sqlite3.h>

#include <cmath>

#include "core/store/sqlite_db.h"
#include "dem.h"

namespace varelto::dem {

// A header value (origin, cell, heights) as the product databases keep it:
// six decimals (values this large carry no decimals anyway). A job grids at
// the kept values, so that the stored georeference places every cell exactly
// where it was computed.
inline double stored_header_value(double v)
{
    return std::fabs(v) >= 1e15 ? v : std::round(v * 1e6) / 1e6;
}

inline bool per_tile_layout(const vexa_t *ctx)
{
    return ctx->edition == 2;
}

// A connection for one operation: a slot's (borrowed) or a file opened for
// the call (closed when this goes).
struct ProductConnection {
    SqliteDb owned;
    sqlite3 *db = nullptr;
    explicit operator bool() const { return db != nullptr; }
};

// Opens item `item` (0 the product's own file) of a product kind for this
// operation; false when it does not open (a read never creates a file).
bool open_item(vexa_t *ctx, int kind, int item, bool write, ProductConnection &c);
// The slot of `kind` when open, else false.
bool use_slot(vexa_t *ctx, int kind, ProductConnection &c);

// The begin and end brackets of a slot. begin: 0 in the per-tile layout, 1
// when the slot already holds a connection or the file opened into it.
int begin_slot(vexa_t *ctx, int kind, bool write);
void end_slot(vexa_t *ctx, int kind);

// The DSM's layout record (vexa_export_dsm_info) written through
// `writable`, a connection to the product's own file opened for writing
// (the export slot), instead of a connection of its own; null, or the
// per-tile layout, opens one as vexa_export_dsm_info does.
int export_dsm_info_through(vexa_t *ctx, dsm_t *rec, sqlite3 *writable);

// The stored format version: the first cell of "select * from version;", 0
// when the table or row is missing.
int read_version(sqlite3 *db);
// Rewrites the version table with the current version; false when a
// statement fails.
bool write_version(sqlite3 *db);
// Writes the version only when the stored one is older.
bool upgrade_version(sqlite3 *db);

// The first cell of a query as an integer (0 for no row or NULL).
int first_int(sqlite3 *db, const char *sql, int id);

// The end of a tile loop that wrote `failed` tiles without storing them
// (`first` the first of them, 0-based): nothing when none failed; else one
// progress message naming the first tile, shown while the phase is still
// active, and the cancel flag set so that no caller marks the flow. True
// when tiles failed.
bool report_unstored_tiles(vexa_t *ctx, int failed, int first, int total);

}  // namespace varelto::dem
