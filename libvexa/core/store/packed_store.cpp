// Packed objects: large binary objects inside a data file, named by a domain
// and four keys, held as numbered streams of checksummed chunks. A writer
// builds a new generation chunk by chunk and makes it visible by marking it
// complete; readers see only complete generations and reject any chunk whose
// length or checksum does not match.
//
// The store opens no transaction of its own: a writer brackets begin, the
// chunks and finish with one transaction of its own.

#include <climits>
#include <cstdlib>
#include <cstring>

#include "sqlite_db.h"
#include "vexa/store.h"

namespace varelto {
namespace {

// An object has one row, so beginning a new generation replaces the row of the old one. The chunk
// key includes the generation, so old and new chunks can lie side by side until the finish deletes
// the old. Each statement has "if not exists" and can be run again on a file that already has the
// tables.
constexpr const char *kSchema =
    "create table if not exists packed_object(domain text not null,key0 integer not null,key1 integer not "
    "null,key2 integer not null,key3 integer not null,format_version integer not null,generation integer not "
    "null,item_count integer not null default 0,complete integer not null default 0,primary "
    "key(domain,key0,key1,key2,key3));create table if not exists packed_chunk(domain text not null,key0 "
    "integer not null,key1 integer not null,key2 integer not null,key3 integer not null,generation integer "
    "not null,stream integer not null,chunk_index integer not null,item_begin integer not null,item_count "
    "integer not null,codec integer not null default 0,raw_bytes integer not null,checksum integer not "
    "null,data blob not null,primary key(domain,key0,key1,key2,key3,generation,stream,chunk_index));create "
    "index if not exists packed_chunk_lookup on "
    "packed_chunk(domain,key0,key1,key2,key3,generation,stream,item_begin);";

// Part of the file format, like the prime below: with another value, the checksums already stored
// would no longer match and their chunks would be refused.
constexpr uint64_t kChecksumStart = 0x14650FB0739D0383ull;
constexpr uint64_t kChecksumPrime = 0x100000001B3ull;

// The object's name: domain text and four keys.
struct ObjectKey {
    // Borrowed from the caller, so the key must not outlive the call that builds it.
    const char *domain;
    int key[4];
};

// Binds domain and keys to parameters first..first+4.
bool bind_key(SqliteStmt &stmt, const ObjectKey &k, int first = 1)
{
    // With first = 1 the domain is parameter 1 and the four keys are 2 to 5, which is why the
    // callers go on binding at 6. The first failed bind skips the rest.
    bool ok = stmt.bind_text(first, k.domain);
    for (int i = 0; i < 4; ++i) ok = ok && stmt.bind_int(first + 1 + i, k.key[i]);
    return ok;
}

// A chunk row's stored length and checksum against its actual bytes.
bool chunk_intact(int64_t raw_bytes, int64_t stored_checksum, std::span<const unsigned char> data)
{
    // The sign is checked before the cast, which would turn -1 into a huge unsigned length.
    if (raw_bytes < 0 || static_cast<uint64_t>(raw_bytes) != data.size()) return false;
    // SQLite integers are signed, so the 64-bit checksum is stored as int64_t; casting it back
    // restores the same bits.
    return vexa_packed_checksum(data.data(), data.size()) == static_cast<uint64_t>(stored_checksum);
}

// A malloc'ed copy of the bytes (one byte when empty), or NULL.
void *copy_out(std::span<const unsigned char> data)
{
    // malloc(0) may return NULL, which the callers would take for lack of memory, so an empty
    // chunk gets one byte. The memory must come from malloc because the receivers release it with
    // free.
    void *buffer = std::malloc(data.empty() ? 1 : data.size());
    if (buffer != nullptr && !data.empty()) std::memcpy(buffer, data.data(), data.size());
    return buffer;
}

}  // namespace
}  // namespace varelto

using varelto::ObjectKey;
using varelto::SqliteStmt;

extern "C" {

// A null pointer gives the start value whatever the size, the same result as for zero bytes.
uint64_t vexa_packed_checksum(const void *data, uint64_t size)
{
    // FNV-1a over the bytes, from this format's own start value.
    uint64_t state = varelto::kChecksumStart;
    const auto *bytes = static_cast<const unsigned char *>(data);
    if (bytes == nullptr) return state;
    for (uint64_t i = 0; i < size; ++i) {
        state ^= bytes[i];
        // The unsigned product wraps modulo 2^64, which the algorithm counts on. The XOR has to
        // come before the multiplication: the other order is a different hash.
        state *= varelto::kChecksumPrime;
    }
    return state;
}

int vexa_packed_ensure_schema(sqlite3 *db)
{
    return varelto::sql_exec(db, varelto::kSchema) ? 1 : 0;
}

// Replaces the object's row with one marked incomplete, so readers on this connection stop finding
// the object until the finish. The previous generation's chunks stay in place meanwhile, and
// rolling back the caller's transaction brings the old row back. A stored generation 4 gives 5; an
// object without a row starts at 1.
int vexa_packed_begin_object(sqlite3 *db, const char *domain, int key0, int key1, int key2, int key3,
                             int format_version, int64_t item_count, int64_t *generation)
{
    if (db == nullptr || domain == nullptr || generation == nullptr) return 0;
    if (!vexa_packed_ensure_schema(db)) return 0;
    const ObjectKey k{domain, {key0, key1, key2, key3}};

    // The next generation follows the stored one, finished or not, so that
    // the chunks of an abandoned write are never mistaken for the new ones.
    int64_t next = 1;
    {
        SqliteStmt q(db, "select generation from packed_object where domain=? and key0=? and key1=? and key2=? "
                         "and key3=?;");
        if (!varelto::bind_key(q, k)) return 0;
        // No row and a failed step both make next() false. Only a query that ran to its end may
        // start at generation 1; after an error that number could collide with stored chunks.
        if (q.next())
            next = q.column_int64(0) + 1;
        else if (!q.done())
            return 0;
    }

    SqliteStmt ins(db, "insert or replace into "
                       "packed_object(domain,key0,key1,key2,key3,format_version,generation,item_count,complete)"
                       "values(?,?,?,?,?,?,?,?,0);");
    if (!varelto::bind_key(ins, k) || !ins.bind_int(6, format_version) || !ins.bind_int64(7, next) ||
        !ins.bind_int64(8, item_count) || !ins.run())
        return 0;
    *generation = next;
    return 1;
}

// A plain insert, so a chunk index already present in the same generation and stream fails on the
// primary key instead of being overwritten. Neither the object's row nor its complete mark is
// looked at, which lets append_packed_items add chunks to a generation that is already complete.
// The item position and count are stored as given.
int vexa_packed_write_chunk(sqlite3 *db, const char *domain, int key0, int key1, int key2, int key3,
                            int64_t generation, int stream, int chunk_index, int64_t item_begin, int item_count,
                            const void *data, int size)
{
    if (db == nullptr || domain == nullptr || size < 0 || (data == nullptr && size != 0)) return 0;
    const ObjectKey k{domain, {key0, key1, key2, key3}};
    // The codec is a literal 0 in the values, so the parameter numbers run one behind the columns
    // from there on: item_count is 10 and raw_bytes is 11.
    SqliteStmt ins(db, "insert into "
                       "packed_chunk(domain,key0,key1,key2,key3,generation,stream,chunk_index,item_begin,"
                       "item_count,codec,raw_bytes,checksum,data)values(?,?,?,?,?,?,?,?,?,?,0,?,?,?);");
    // A NULL pointer with size 0 binds SQL NULL, which the table refuses.
    const bool ok = varelto::bind_key(ins, k) && ins.bind_int64(6, generation) && ins.bind_int(7, stream) &&
                    ins.bind_int(8, chunk_index) && ins.bind_int64(9, item_begin) && ins.bind_int(10, item_count) &&
                    ins.bind_int(11, size) &&
                    ins.bind_int64(12, static_cast<int64_t>(vexa_packed_checksum(data, static_cast<uint64_t>(size)))) &&
                    ins.bind_blob(13, data, size) && ins.run();
    return ok ? 1 : 0;
}

// Makes the generation visible first and clears up afterwards: deleting the other chunks before
// the update succeeded could lose the old data with nothing in its place.
int vexa_packed_finish_object(sqlite3 *db, const char *domain, int key0, int key1, int key2, int key3,
                              int64_t generation)
{
    if (db == nullptr || domain == nullptr) return 0;
    const ObjectKey k{domain, {key0, key1, key2, key3}};
    {
        SqliteStmt upd(db, "update packed_object set complete=1 where domain=? and key0=? and key1=? and key2=? "
                           "and key3=? and generation=?;");
        if (!varelto::bind_key(upd, k) || !upd.bind_int64(6, generation) || !upd.run()) return 0;
        // No row matches when the object is missing or a later begin has moved it to another
        // generation; such a finish fails and deletes nothing.
        if (varelto::sql_changes(db) != 1) return 0;
    }
    // Chunks of every other generation are now unreachable. Left behind, they
    // only cost space, so a failure here does not undo the finish.
    SqliteStmt del(db, "delete from packed_chunk where domain=? and key0=? and key1=? and key2=? and key3=? and "
                       "generation<>?;");
    if (varelto::bind_key(del, k) && del.bind_int64(6, generation)) del.run();
    return 1;
}

// Returns 0 alike for a missing object, an unfinished one and a failed query; a caller that needs
// the difference has to ask the connection, as read_packed_checked does. Outputs passed as null
// are skipped, and on failure the others keep their old values.
int vexa_packed_object_info(sqlite3 *db, const char *domain, int key0, int key1, int key2, int key3,
                            int *format_version, int64_t *generation, int64_t *item_count)
{
    if (db == nullptr || domain == nullptr) return 0;
    const ObjectKey k{domain, {key0, key1, key2, key3}};
    SqliteStmt q(db, "select format_version,generation,item_count from packed_object where domain=? and key0=? "
                     "and key1=? and key2=? and key3=? and complete=1;");
    if (!varelto::bind_key(q, k) || !q.next()) return 0;
    if (format_version) *format_version = q.column_int(0);
    if (generation) *generation = q.column_int64(1);
    if (item_count) *item_count = q.column_int64(2);
    return 1;
}

// Reads from the generation the caller names without asking whether it is complete, so the number
// should come from vexa_packed_object_info.
int vexa_packed_read_chunk(sqlite3 *db, const char *domain, int key0, int key1, int key2, int key3,
                           int64_t generation, int stream, int chunk_index, void **data, int *raw_bytes,
                           int64_t *item_begin, int *item_count)
{
    // Cleared before the arguments are checked, so a failed call leaves no stale pointer for the
    // caller to free.
    if (data) *data = nullptr;
    if (raw_bytes) *raw_bytes = 0;
    if (item_begin) *item_begin = 0;
    if (item_count) *item_count = 0;
    if (db == nullptr || domain == nullptr || !data || !raw_bytes || !item_begin || !item_count) return 0;

    const ObjectKey k{domain, {key0, key1, key2, key3}};
    SqliteStmt q(db, "select item_begin,item_count,raw_bytes,checksum,data from packed_chunk where domain=? and "
                     "key0=? and key1=? and key2=? and key3=? and generation=? and stream=? and chunk_index=?;");
    if (!varelto::bind_key(q, k) || !q.bind_int64(6, generation) || !q.bind_int(7, stream) ||
        !q.bind_int(8, chunk_index) || !q.next())
        return 0;
    const int64_t count = q.column_int64(1);
    const auto bytes = q.column_blob(4);
    if (!varelto::chunk_intact(q.column_int64(2), q.column_int64(3), bytes)) return 0;
    // The column is 64 bits wide but the output is an int, so a count that would be cut short is
    // refused.
    if (count < INT_MIN || count > INT_MAX) return 0;

    // The blob's memory belongs to the statement and is gone once that ends, hence the copy.
    void *buffer = varelto::copy_out(bytes);
    if (buffer == nullptr) return 0;
    *data = buffer;
    *raw_bytes = static_cast<int>(bytes.size());
    *item_begin = q.column_int64(0);
    *item_count = static_cast<int>(count);
    return 1;
}

// Works in two passes: the first sums the lengths so that one buffer can be allocated, the second
// checks the chunks and copies them in. A stream without chunks succeeds with 0 bytes and 0 items,
// so success alone does not show that anything is stored.
int vexa_packed_read_stream(sqlite3 *db, const char *domain, int key0, int key1, int key2, int key3,
                            int64_t generation, int stream, void **data, int64_t *byte_count, int64_t *item_count)
{
    if (data) *data = nullptr;
    if (byte_count) *byte_count = 0;
    if (item_count) *item_count = 0;
    if (db == nullptr || domain == nullptr || !data || !byte_count || !item_count) return 0;

    const ObjectKey k{domain, {key0, key1, key2, key3}};
    int64_t total = 0;
    int64_t items = 0;
    {
        // A sum that overflows makes SQLite fail the step.
        SqliteStmt q(db, "select coalesce(sum(raw_bytes),0),coalesce(sum(item_count),0) from packed_chunk where "
                         "domain=? and key0=? and key1=? and key2=? and key3=? and generation=? and stream=?;");
        // An aggregate without grouping yields one row even when no chunk matches, so a missing
        // row here means an error.
        if (!varelto::bind_key(q, k) || !q.bind_int64(6, generation) || !q.bind_int(7, stream) || !q.next())
            return 0;
        total = q.column_int64(0);
        items = q.column_int64(1);
    }
    // Larger streams are refused before anything is allocated; they can still be read chunk by
    // chunk.
    if (total < 0 || total > INT_MAX) return 0;

    auto *buffer = static_cast<unsigned char *>(std::malloc(total > 0 ? static_cast<size_t>(total) : 1));
    if (buffer == nullptr) return 0;
    int64_t pos = 0;
    bool ok = true;
    {
        // The index order puts the items back in the order in which they were appended.
        SqliteStmt q(db, "select raw_bytes,checksum,data from packed_chunk where domain=? and key0=? and key1=? "
                         "and key2=? and key3=? and generation=? and stream=? order by chunk_index;");
        ok = varelto::bind_key(q, k) && q.bind_int64(6, generation) && q.bind_int(7, stream);
        while (ok && q.next()) {
            const auto bytes = q.column_blob(2);
            // The room left is checked as well because the total comes from stored lengths that
            // may be wrong. Lengths of 100 and -60 sum to 40, and the first chunk's 100 bytes
            // would run past the buffer before the negative row is reached.
            if (!varelto::chunk_intact(q.column_int64(0), q.column_int64(1), bytes) ||
                static_cast<int64_t>(bytes.size()) > total - pos) {
                ok = false;
                break;
            }
            if (!bytes.empty()) std::memcpy(buffer + pos, bytes.data(), bytes.size());
            pos += static_cast<int64_t>(bytes.size());
        }
        // The loop also stops on a failed step, so done() must confirm the end of the rows. Ending
        // short of the total would leave the tail of the buffer unfilled.
        ok = ok && q.done() && pos == total;
    }
    if (!ok) {
        std::free(buffer);
        return 0;
    }
    *data = buffer;
    *byte_count = total;
    *item_count = items;
    return 1;
}

// Joins the object's row with its chunk 0, so a small object takes one query instead of a lookup
// followed by a read. The format version is only reported; comparing it is left to the caller.
int vexa_packed_read_single_object(sqlite3 *db, const char *domain, int key0, int key1, int key2, int key3,
                                   int stream, int *format_version, void **data, int64_t *byte_count,
                                   int64_t *item_count)
{
    if (format_version) *format_version = 0;
    if (data) *data = nullptr;
    if (byte_count) *byte_count = 0;
    if (item_count) *item_count = 0;
    if (db == nullptr || domain == nullptr || !data || !byte_count || !item_count) return 0;

    const ObjectKey k{domain, {key0, key1, key2, key3}};
    // Matching the generation keeps out chunks left behind by an abandoned write or a failed
    // cleanup.
    SqliteStmt q(db, "select o.format_version,o.item_count,c.item_count,c.raw_bytes,c.checksum,c.data from "
                     "packed_object o join packed_chunk c on c.domain=o.domain and c.key0=o.key0 and c.key1=o.key1 "
                     "and c.key2=o.key2 and c.key3=o.key3 and c.generation=o.generation where o.domain=? and "
                     "o.key0=? and o.key1=? and o.key2=? and o.key3=? and o.complete=1 and c.stream=? and "
                     "c.chunk_index=0;");
    if (!varelto::bind_key(q, k) || !q.bind_int(6, stream) || !q.next()) return 0;
    const int64_t items = q.column_int64(1);
    const auto bytes = q.column_blob(5);
    // Equal counts show that chunk 0 holds the whole object. If the object has 2500 items and the
    // chunk 1000, the call returns 0 and the caller has to read the stream. A damaged chunk gives
    // the same 0.
    if (q.column_int64(2) != items || !varelto::chunk_intact(q.column_int64(3), q.column_int64(4), bytes)) return 0;

    void *buffer = varelto::copy_out(bytes);
    if (buffer == nullptr) return 0;
    if (format_version) *format_version = q.column_int(0);
    *data = buffer;
    *byte_count = static_cast<int64_t>(bytes.size());
    *item_count = items;
    return 1;
}

}  // extern "C"
