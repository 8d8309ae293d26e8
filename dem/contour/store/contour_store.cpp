// The contour data file: the context's connection slot, the header table
// contour_info and the three tables of every tile (levels, lines, points).

#include <cstdio>
#include <cstring>
#include <string>

#include "core/store/sqlite_db.h"
#include "dem.h"
#include "elevation/product_file/product_file.h"

namespace {

using varelto::SqliteDb;
using varelto::SqliteStmt;
using varelto::sql_exec;

// The largest tile grid a header may declare: far beyond any DSM (a tile is
// 4096 cells a side), small enough that a damaged header cannot ask for an
// absurd allocation.
constexpr int kMaxTileSide = 1 << 15;
// The side limit alone would admit 32768 x 32768 = 2^30 tiles; this second limit stops at 2^24,
// for instance 4096 x 4096, and keeps the tile count well inside an int.
constexpr int64_t kMaxTiles = int64_t{1} << 24;

// Puts the tile's column, then its row, into the table names of a statement: column 2, row 1 gives
// contour_level_2_1. Writer and reader both build their names here and must pass the two in the
// same order.
std::string tile_sql(const char *format, int col, int row)
{
    char text[256];
    std::snprintf(text, sizeof text, format, col, row);
    return text;
}

// The connection is borrowed from the context and null until a begin call has opened it, which the
// tile and header writers and the tile reader report as 0.
sqlite3 *slot(vexa_t *ctx)
{
    return ctx ? ctx->dat_db[VEXA_DAT_CONTOUR] : nullptr;
}

// Ends a failed tile write: the statement is finalised by its owner, the
// transaction rolled back so that the connection can write the next tile.
int failed_write(sqlite3 *db)
{
    sql_exec(db, "ROLLBACK;");
    return 0;
}

}  // namespace

extern "C" {

// Export and import share one slot in the context. Beginning again while it is open keeps the same
// connection, and opens are not counted: a single end call closes it.
int vexa_begin_export_contour(vexa_t *ctx)
{
    return varelto::dem::begin_slot(ctx, VEXA_DAT_CONTOUR, true);
}

int vexa_begin_import_contour(vexa_t *ctx)
{
    return varelto::dem::begin_slot(ctx, VEXA_DAT_CONTOUR, false);
}

void vexa_end_import_contour(vexa_t *ctx)
{
    varelto::dem::end_slot(ctx, VEXA_DAT_CONTOUR);
}

void vexa_end_export_contour(vexa_t *ctx)
{
    // With one slot for both directions, ending an export is the same step as ending an import.
    vexa_end_import_contour(ctx);
}

// Keeps the header to a single row by emptying the table before the insert. The delete runs ahead
// of BEGIN and is therefore not undone by a rollback.
int vexa_export_contour_info(vexa_t *ctx, contour_block_t *block)
{
    sqlite3 *db = slot(ctx);
    if (!db || !block) return 0;
    sql_exec(db, "create table if not exists contour_info(nx,ny,base,interval,merge_threshold,simp_threshold);");
    sql_exec(db, "delete from contour_info;");
    if (!sql_exec(db, "BEGIN;")) return 0;
    {
        SqliteStmt insert(db, "insert into contour_info values(?,?,?,?,?,?);");
        insert.bind_int(1, block->nx);
        insert.bind_int(2, block->ny);
        insert.bind_double(3, block->base);
        insert.bind_double(4, block->interval);
        insert.bind_double(5, block->merge_threshold);
        insert.bind_double(6, block->simp_threshold);
        if (!insert.run()) return failed_write(db);
    }
    // The inner block has ended by now, so the insert statement is finalised before the commit.
    return sql_exec(db, "COMMIT;") ? 1 : failed_write(db);
}

// Replaces whatever the file holds for this tile. Tables are created and emptied first, outside
// the transaction; the rows of all three tables then go in as one transaction. If an insert fails,
// the tile is therefore left with empty tables, neither half written nor back to its former
// content.
int vexa_export_contour_tile(vexa_t *ctx, contour_tile_t *tile)
{
    sqlite3 *db = slot(ctx);
    if (!db || !tile) return 0;
    const int c = tile->col, r = tile->row;
    for (const char *format :
         {"create table if not exists contour_level_%d_%d(id integer primary key,height,nitem);",
          "delete from contour_level_%d_%d;", "create table if not exists contour_item_%d_%d(level,item,npoint);",
          "delete from contour_item_%d_%d;",
          "create table if not exists contour_point_%d_%d(level,item,point,x,y);",
          "delete from contour_point_%d_%d;"})
        sql_exec(db, tile_sql(format, c, r).c_str());
    if (!sql_exec(db, "BEGIN;")) return 0;
    {
        SqliteStmt insert(db, tile_sql("insert into contour_level_%d_%d values(?,?,?);", c, r));
        for (int i = 0; i < tile->nlevel; ++i) {
            // Numbers in the file count from 1: the third point of the second line of the first
            // level is stored as level 1, item 2, point 3.
            insert.bind_int(1, i + 1);
            insert.bind_double(2, tile->levels[i].height);
            insert.bind_int(3, tile->levels[i].nitem);
            if (!insert.run()) return failed_write(db);
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            insert.reset();
        }
    }
    {
        SqliteStmt insert(db, tile_sql("insert into contour_item_%d_%d values(?,?,?);", c, r));
        for (int i = 0; i < tile->nlevel; ++i)
            for (int j = 0; j < tile->levels[i].nitem; ++j) {
                insert.bind_int(1, i + 1);
                insert.bind_int(2, j + 1);
                // The point count is stored with the line so that the reader can allocate both
                // arrays before it meets a point. A line without points gets a row here and none
                // in the point table.
                insert.bind_int(3, tile->levels[i].items[j].npoint);
                if (!insert.run()) return failed_write(db);
                insert.reset();
            }
    }
    {
        SqliteStmt insert(db, tile_sql("insert into contour_point_%d_%d values(?,?,?,?,?);", c, r));
        for (int i = 0; i < tile->nlevel; ++i)
            for (int k = 0; k < tile->levels[i].nitem; ++k) {
                const contour_item_t &item = tile->levels[i].items[k];
                for (int l = 0; l < item.npoint; ++l) {
                    insert.bind_int(1, i + 1);
                    insert.bind_int(2, k + 1);
                    insert.bind_int(3, l + 1);
                    insert.bind_double(4, item.x[l]);
                    insert.bind_double(5, item.y[l]);
                    if (!insert.run()) return failed_write(db);
                    insert.reset();
                }
            }
    }
    return sql_exec(db, "COMMIT;") ? 1 : failed_write(db);
}

// Reads the header through a connection of its own, leaving the slot alone, and returns the number
// of tiles. The tiles get their places but no levels; those come from vexa_import_contour_tile.
// block->tiles is overwritten, not freed, so a block that still owns tiles must be freed first.
int vexa_import_contour(vexa_t *ctx, contour_block_t *block)
{
    if (!ctx || !block) return 0;
    SqliteDb db(vexa_open_product_db(ctx, VEXA_DAT_CONTOUR, 0, 0));
    if (!db) return 0;
    // If the header table has no row, the values the caller put into the block stand.
    int nx = block->nx, ny = block->ny;
    double header[4] = {block->base, block->interval, block->merge_threshold, block->simp_threshold};
    {
        SqliteStmt q(db.get(), "select * from contour_info");
        if (q.next()) {
            nx = q.column_int(0);
            ny = q.column_int(1);
            for (int i = 0; i < 4; ++i) header[i] = q.column_double(2 + i);
        }
    }
    // The query's scope has ended, because SQLite does not close a connection that still has an
    // open statement.
    db.close();
    if (nx < 0 || ny < 0 || nx > kMaxTileSide || ny > kMaxTileSide || int64_t{nx} * ny > kMaxTiles) {
        std::fprintf(stderr, "vexa_import_contour: contour_info declares %d x %d tiles, refused\n", nx, ny);
        return 0;
    }
    const int n = nx * ny;
    // At least one record is requested, so that a null result means lack of memory even for a grid
    // of no tiles.
    auto *tiles = static_cast<contour_tile_t *>(safe_calloc(static_cast<uint64_t>(n > 0 ? n : 1), sizeof(contour_tile_t)));
    if (!tiles) return 0;
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            // Tiles lie row by row: in a grid 3 wide, column 2 of row 1 is at 2 + 1 x 3 = 5.
            tiles[c + r * nx].col = c;
            tiles[c + r * nx].row = r;
        }
    // The block is changed from here on, after the last step that can fail, so a refused header
    // leaves it as it was.
    block->nx = nx;
    block->ny = ny;
    block->base = header[0];
    block->interval = header[1];
    block->merge_threshold = header[2];
    block->simp_threshold = header[3];
    block->tiles = tiles;
    return n;
}

// Appends the stored levels to those the tile already has; the caller sets col and row beforehand.
// The order of the three passes matters: levels allocate their lines, lines allocate their points,
// and points fill them. A tile that was never written has no tables, adds no levels and still
// returns 1.
int vexa_import_contour_tile(vexa_t *ctx, contour_tile_t *tile)
{
    sqlite3 *db = slot(ctx);
    if (!db || !tile) return 0;
    const int c = tile->col, r = tile->row;
    const int first = tile->nlevel;  // rows name levels of this read only
    {
        SqliteStmt q(db, tile_sql("select * from contour_level_%d_%d;", c, r));
        while (q.next()) {
            contour_level_t *level = nullptr;
            if (tile->nlevel + 1 > tile->capacity) {
                const int more = tile->capacity * 2 + 10;
                auto *grown = static_cast<contour_level_t *>(
                    safe_realloc(tile->levels, sizeof(contour_level_t) * static_cast<uint64_t>(more)));
                if (!grown) break;
                std::memset(grown + tile->capacity, 0, sizeof(contour_level_t) * size_t(more - tile->capacity));
                tile->levels = grown;
                tile->capacity = more;
            }
            level = &tile->levels[tile->nlevel++];
            *level = contour_level_t{};
            // The id column is not read: a level is known by its place in the result, which agrees
            // with the writer's gapless numbering from 1.
            level->height = q.column_double(1);
            const int nitem = q.column_int(2);
            if (nitem > 0) {
                // The lines start zeroed, so one that has no row in the item table comes out as a
                // line without points.
                level->items = static_cast<contour_item_t *>(safe_calloc(static_cast<uint64_t>(nitem), sizeof(contour_item_t)));
                if (level->items) level->nitem = level->capacity = nitem;
            }
        }
    }
    // Turns the file's numbers into a line of this read, or null if there is none. With two levels
    // already in the tile, first is 2 and level 1 means levels[2].
    const auto line = [&](int L, int I) -> contour_item_t * {
        if (L < 1 || L > tile->nlevel - first) return nullptr;
        contour_level_t &level = tile->levels[first + L - 1];
        if (I < 1 || I > level.nitem) return nullptr;
        return &level.items[I - 1];
    };
    {
        SqliteStmt q(db, tile_sql("select * from contour_item_%d_%d;", c, r));
        while (q.next()) {
            contour_item_t *item = line(q.column_int(0), q.column_int(1));
            const int n = q.column_int(2);
            if (!item || n < 0) continue;
            // A second row for the same line replaces the first, whose arrays would otherwise
            // leak.
            safe_free(item->x);
            safe_free(item->y);
            *item = contour_item_t{};
            if (n == 0) continue;
            item->x = static_cast<double *>(safe_calloc(static_cast<uint64_t>(n), sizeof(double)));
            item->y = static_cast<double *>(safe_calloc(static_cast<uint64_t>(n), sizeof(double)));
            if (!item->x || !item->y) {
                safe_free(item->x);
                safe_free(item->y);
                *item = contour_item_t{};
                continue;
            }
            item->npoint = item->capacity = n;
        }
    }
    {
        SqliteStmt q(db, tile_sql("select * from contour_point_%d_%d;", c, r));
        while (q.next()) {
            contour_item_t *item = line(q.column_int(0), q.column_int(1));
            const int p = q.column_int(2);
            // npoint is the length of both arrays, so this check keeps the writes below in bounds;
            // it is 0 for a line whose allocation failed, and its points are passed over.
            if (!item || p < 1 || p > item->npoint) continue;
            item->x[p - 1] = q.column_double(3);
            item->y[p - 1] = q.column_double(4);
        }
    }
    return 1;
}

}  // extern "C"
