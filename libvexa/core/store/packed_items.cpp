// Packed objects of fixed-size items: reads, resets and appends, and the
// version and tile_content tables of the tiled data files.

#include "packed_items.h"

#include <climits>
#include <string>

#include "sqlite_db.h"
#include "vexa/store.h"

namespace varelto {

// Tries the one-query read of chunk 0 first, which succeeds only when that chunk alone holds the
// object's item count. With 2500 items in chunks of 1000, chunk 0 has 1000, so the read falls
// through to the whole stream. A freshly reset object has no chunk and takes the same way, ending
// true with count 0.
bool read_packed_items(sqlite3 *db, const PackedLayout &layout, PackedKey key, Buffer &data, int64_t &count)
{
    const int key0 = key.key0, key1 = key.key1, key2 = key.key2;
    void *raw = nullptr;
    int64_t bytes = 0;
    int64_t items = 0;
    int version = 0;
    if (vexa_packed_read_single_object(db, layout.domain, key0, key1, key2, 0, layout.stream, &version, &raw, &bytes,
                                       &items)) {
        // The buffer takes over the malloc'ed bytes before they are checked, so a refused read
        // still frees them.
        data.reset(static_cast<unsigned char *>(raw));
    } else {
        // Several chunks (or none): the whole stream of the complete generation.
        int64_t object_items = 0;
        if (!read_packed_stream(db, layout, key, data, items, &object_items) || items != object_items) return false;
        count = items;
        return true;
    }
    // The single-object read reports the format without judging it, so it is compared here.
    // Bounding items by INT_MAX first keeps the 64-bit product from overflowing.
    if (version != layout.format || items < 0 || items > INT_MAX || bytes != layout.item_bytes * items) return false;
    count = items;
    return true;
}

// Tells a missing object from a broken one after a failed read. An unfinished object or one of
// another format counts as absent; a complete one of the right format whose chunks fail their
// checksum or whose counts disagree counts as damaged.
PackedRead read_packed_checked(sqlite3 *db, const PackedLayout &layout, int key0, int key1, Buffer &data,
                               int64_t &count)
{
    if (read_packed_items(db, layout, key0, key1, data, count)) return PackedRead::read;
    if (sql_read_failed(db)) return PackedRead::damaged;
    // A complete object of the format that still did not read is damaged.
    int version = 0;
    int64_t generation = 0;
    int64_t items = 0;
    if (vexa_packed_object_info(db, layout.domain, key0, key1, 0, 0, &version, &generation, &items))
        return version == layout.format ? PackedRead::damaged : PackedRead::absent;
    // The lookup returns 0 both for no row and for a failed query, so the connection is asked
    // again before the object is called absent.
    return sql_read_failed(db) ? PackedRead::damaged : PackedRead::absent;
}

// Looks up the complete generation first and reads only its chunks, so leftovers of other
// generations stay out. The format is compared before any chunk is loaded.
bool read_packed_stream(sqlite3 *db, const PackedLayout &layout, PackedKey key, Buffer &data, int64_t &count,
                        int64_t *object_count)
{
    int version = 0;
    int64_t generation = 0, object_items = 0, bytes = 0, items = 0;
    if (!vexa_packed_object_info(db, layout.domain, key.key0, key.key1, key.key2, 0, &version, &generation,
                                 &object_items) ||
        version != layout.format)
        return false;
    void *raw = nullptr;
    if (!vexa_packed_read_stream(db, layout.domain, key.key0, key.key1, key.key2, 0, generation, layout.stream, &raw,
                                 &bytes, &items))
        return false;
    data.reset(static_cast<unsigned char *>(raw));
    if (items < 0 || items > INT_MAX || bytes != layout.item_bytes * items) return false;
    count = items;
    if (object_count) *object_count = object_items;
    return true;
}

bool packed_object_counts(sqlite3 *db, const PackedLayout &layout, std::map<std::pair<int, int>, int64_t> &counts)
{
    // Cleared up front, but a read that fails midway leaves the rows gathered so far, so the map
    // counts only when the result is true.
    counts.clear();
    SqliteStmt q(db, "select key0,key1,format_version,item_count from packed_object where domain=? and key2=0 and "
                     "key3=0 and complete=1;");
    if (!q.bind_text(1, layout.domain)) return false;
    while (q.next())
        if (q.column_int(2) == layout.format && q.column_int64(3) >= 0)
            counts[{q.column_int(0), q.column_int(1)}] = q.column_int64(3);
    // The loop ends alike on the last row and on an error; only this check tells them apart.
    return !q.failed();
}

// Begins a generation with item count 0 and finishes it at once, which deletes the chunks of the
// older ones. The new generation number is not handed out: packed_append_point looks it up for the
// appends that follow.
bool reset_packed_object(sqlite3 *db, const PackedLayout &layout, PackedKey key)
{
    int64_t generation = 0;
    return vexa_packed_begin_object(db, layout.domain, key.key0, key.key1, key.key2, 0, layout.format, 0,
                                    &generation) &&
           vexa_packed_finish_object(db, layout.domain, key.key0, key.key1, key.key2, 0, generation);
}

bool packed_append_point(sqlite3 *db, const PackedLayout &layout, PackedKey key, PackedAppendPoint &at)
{
    int version = 0;
    int64_t items = 0;
    if (!vexa_packed_object_info(db, layout.domain, key.key0, key.key1, key.key2, 0, &version, &at.generation, &items) ||
        version != layout.format)
        return false;
    // Takes the highest index plus one rather than a row count, so a gap in the numbering cannot
    // lead to an index already used. Chunks 0, 1 and 2 with 1000, 1000 and 500 items give next
    // chunk 3 and 2500 stored items; the short chunk is not filled up. With no chunks both values
    // are 0.
    SqliteStmt q(db, "select coalesce(max(chunk_index)+1,0),coalesce(sum(item_count),0) from packed_chunk where "
                     "domain=? and key0=? and key1=? and key2=? and key3=0 and generation=? and stream=?;");
    if (!q.bind_text(1, layout.domain) || !q.bind_int(2, key.key0) || !q.bind_int(3, key.key1) ||
        !q.bind_int(4, key.key2) || !q.bind_int64(5, at.generation) || !q.bind_int(6, layout.stream) || !q.next())
        return false;
    const int64_t next = q.column_int64(0);
    // Chunk indexes are ints, so a stream whose last index is INT_MAX cannot grow further.
    if (next > INT_MAX) return false;
    at.next_chunk = static_cast<int>(next);
    at.stored_items = q.column_int64(1);
    return true;
}

bool set_packed_item_count(sqlite3 *db, const PackedLayout &layout, PackedKey key, int64_t generation,
                           int64_t count)
{
    SqliteStmt u(db, "update packed_object set item_count=? where domain=? and key0=? and key1=? and key2=? and "
                     "key3=0 and generation=? and complete=1;");
    if (!u.bind_int64(1, count) || !u.bind_text(2, layout.domain) || !u.bind_int(3, key.key0) ||
        !u.bind_int(4, key.key1) || !u.bind_int(5, key.key2) || !u.bind_int64(6, generation) || !u.run())
        return false;
    // An update that matches no row still succeeds in SQLite. The change count exposes a
    // generation that was replaced or is not complete.
    return sql_changes(db) == 1;
}

int read_data_version(sqlite3 *db)
{
    SqliteStmt q(db, "select * from version;");
    return q.next() ? q.column_int(0) : 0;
}

bool stamp_data_version(sqlite3 *db)
{
    // A file stamped with a newer version keeps its number. A version that cannot be read comes
    // back as 0 and is written anew.
    if (read_data_version(db) >= VEXA_PROJECT_VERSION) return true;
    const std::string insert = "insert into version values(" + std::to_string(VEXA_PROJECT_VERSION) + ");";
    // The old rows go before the insert, since read_data_version looks at the first row only. The
    // caller's transaction keeps a stop between the two from leaving the table empty.
    return sql_exec(db, "create table if not exists version(version);") && sql_exec(db, "delete from version;") &&
           sql_exec(db, insert.c_str());
}

bool update_tile_content(sqlite3 *db, PackedKey tile, int64_t count)
{
    if (!sql_exec(db, "create table if not exists tile_content(ix integer,iy integer,iz integer,item_count "
                      "integer,primary key(ix,iy,iz));"))
        return false;
    // The primary key on ix, iy, iz makes a repeated call replace the tile's count instead of
    // adding a second row.
    SqliteStmt q(db, "insert or replace into tile_content(ix,iy,iz,item_count) values(?,?,?,?);");
    return q.bind_int(1, tile.key0) && q.bind_int(2, tile.key1) && q.bind_int(3, tile.key2) &&
           q.bind_int64(4, count) && q.run();
}

}  // namespace varelto
