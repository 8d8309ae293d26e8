// Reading a whole packed object of fixed-size items.

#include "packed_items.h"

#include <climits>

#include "sqlite_db.h"

namespace varelto {

// Tries the single-object read first and falls back to the chunked stream. On failure `count` is
// untouched, but `data` may already have been replaced.
bool read_packed_items(sqlite3 *db, const PackedLayout &layout, int key0, int key1, Buffer &data, int64_t &count)
{
    void *raw = nullptr;
    int64_t bytes = 0;
    int64_t items = 0;
    int version = 0;
    if (vexa_packed_read_single_object(db, layout.domain, key0, key1, 0, 0, layout.stream, &version, &raw, &bytes,
                                       &items)) {
        data.reset(static_cast<unsigned char *>(raw));
    } else {
        // Several chunks (or none): the whole stream of the complete generation.
        int64_t generation = 0;
        int64_t object_items = 0;
        if (!vexa_packed_object_info(db, layout.domain, key0, key1, 0, 0, &version, &generation, &object_items))
            return false;
        if (version != layout.format) return false;
        if (!vexa_packed_read_stream(db, layout.domain, key0, key1, 0, 0, generation, layout.stream, &raw, &bytes,
                                     &items))
            return false;
        // Handed over before the count is compared, so the block has an owner if the read is
        // refused.
        data.reset(static_cast<unsigned char *>(raw));
        if (items != object_items) return false;
    }
    // Both routes end here. With 12-byte items, 1000 of them must fill exactly 12000 bytes. The
    // range is tested first, so the product is only formed for counts up to INT_MAX.
    if (version != layout.format || items < 0 || items > INT_MAX || bytes != layout.item_bytes * items) return false;
    count = items;
    return true;
}

PackedRead read_packed_checked(sqlite3 *db, const PackedLayout &layout, int key0, int key1, Buffer &data,
                               int64_t &count)
{
    if (read_packed_items(db, layout, key0, key1, data, count)) return PackedRead::read;
    // Asked before the next query, which could replace the connection's error state.
    if (sql_read_failed(db)) return PackedRead::damaged;
    // A complete object of the format that still did not read is damaged.
    int version = 0;
    int64_t generation = 0;
    int64_t items = 0;
    // An object in another format counts as absent, not damaged.
    if (vexa_packed_object_info(db, layout.domain, key0, key1, 0, 0, &version, &generation, &items))
        return version == layout.format ? PackedRead::damaged : PackedRead::absent;
    // No object info can mean no object or a failed query; the error state tells them apart.
    return sql_read_failed(db) ? PackedRead::damaged : PackedRead::absent;
}

}  // namespace varelto
