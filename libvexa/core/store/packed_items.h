// Packed objects of fixed-size items, as the data files keep them: one
// object per domain and key (up to three key values; the fourth is 0), its
// items in one or more streams, written in chunks of a fixed number of items.
// Whole objects are written at once (features, matches) or reset and then
// appended to chunk by chunk (dense points). None of these opens a
// transaction: the caller holds one around each change.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "vexa/store.h"

namespace varelto {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
// Bytes from malloc (the packed store hands its reads over so).
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

// Where a kind of object lives and how its items are laid out.
struct PackedLayout {
    const char *domain;
    int stream;
    int format;
    int item_bytes;
    int chunk_items;
};

// The keys of an object: key0..key2 (key3 is always 0).
struct PackedKey {
    int key0 = 0;
    int key1 = 0;
    int key2 = 0;
};

// Reads the item stream of the object: its single chunk when it has one, else
// the whole stream of the complete generation. True, with `count` items in
// `data`, when the object exists in the layout's format and holds whole items
// (at most INT_MAX) that agree with the object's item count; `data` may hold
// the bytes read even when false.
bool read_packed_items(sqlite3 *db, const PackedLayout &layout, PackedKey key, Buffer &data, int64_t &count);
// Reads one stream of an object of several streams: the layout's stream of
// the complete generation, in the layout's format, as whole items (at most
// INT_MAX). The object's item count is not compared; it goes to
// `object_count` when that is given.
bool read_packed_stream(sqlite3 *db, const PackedLayout &layout, PackedKey key, Buffer &data, int64_t &count,
                        int64_t *object_count = nullptr);

inline bool read_packed_items(sqlite3 *db, const PackedLayout &layout, int key0, int key1, Buffer &data,
                              int64_t &count)
{
    return read_packed_items(db, layout, PackedKey{key0, key1, 0}, data, count);
}

// The item counts of every complete object of the layout's domain, format
// and key2 0, keyed by (key0, key1), read in one query without touching an
// item. False when they cannot be read (no packed objects in the file, or a
// failed read): the caller then asks object by object.
bool packed_object_counts(sqlite3 *db, const PackedLayout &layout, std::map<std::pair<int, int>, int64_t> &counts);

// How a checked read of a packed object ended: read, no object of the
// layout's format (`absent`), or an object or file that cannot be read.
enum class PackedRead { read, absent, damaged };
PackedRead read_packed_checked(sqlite3 *db, const PackedLayout &layout, int key0, int key1, Buffer &data,
                               int64_t &count);

// Writes `n` items into stream `layout.stream` of generation `generation` as
// chunks numbered from `chunk`, the first item counted as `item_begin`;
// `encode(i, item)` fills the layout's item_bytes of item i (0 .. n-1).
template <class Encode>
bool write_packed_chunks(sqlite3 *db, const PackedLayout &layout, PackedKey key, int64_t generation, int chunk,
                         int64_t item_begin, int n, Encode encode)
{
    if (n <= 0) return true;
    Buffer buf(static_cast<unsigned char *>(
        std::malloc(static_cast<size_t>(std::min(layout.chunk_items, n)) * layout.item_bytes)));
    if (!buf) return false;
    for (int first = 0; first < n; first += layout.chunk_items, ++chunk) {
        const int count = std::min(layout.chunk_items, n - first);
        for (int k = 0; k < count; ++k) encode(first + k, buf.get() + static_cast<size_t>(k) * layout.item_bytes);
        if (!vexa_packed_write_chunk(db, layout.domain, key.key0, key.key1, key.key2, 0, generation, layout.stream,
                                     chunk, item_begin + first, count, buf.get(), count * layout.item_bytes))
            return false;
    }
    return true;
}

// Writes `n` items as a new complete generation of the object (item count
// n); `encode(i, item)` fills item i.
template <class Encode>
bool write_packed_items(sqlite3 *db, const PackedLayout &layout, PackedKey key, int n, Encode encode)
{
    int64_t generation = 0;
    if (!vexa_packed_begin_object(db, layout.domain, key.key0, key.key1, key.key2, 0, layout.format, n, &generation))
        return false;
    if (!write_packed_chunks(db, layout, key, generation, 0, 0, n, encode)) return false;
    return vexa_packed_finish_object(db, layout.domain, key.key0, key.key1, key.key2, 0, generation) != 0;
}
template <class Encode>
bool write_packed_items(sqlite3 *db, const PackedLayout &layout, int key0, int key1, int n, Encode encode)
{
    return write_packed_items(db, layout, PackedKey{key0, key1, 0}, n, encode);
}

// Makes a new, complete and empty generation of the object (the chunks of
// every other generation go).
bool reset_packed_object(sqlite3 *db, const PackedLayout &layout, PackedKey key);

// Where the next append to the object's stream goes: the complete object's
// generation (in the layout's format), the next chunk index and the items
// already stored in the stream. False when there is no such object.
struct PackedAppendPoint {
    int64_t generation = 0;
    int next_chunk = 0;
    int64_t stored_items = 0;
};
bool packed_append_point(sqlite3 *db, const PackedLayout &layout, PackedKey key, PackedAppendPoint &at);

// Sets the item count of the object's complete generation; false unless
// exactly one row changed.
bool set_packed_item_count(sqlite3 *db, const PackedLayout &layout, PackedKey key, int64_t generation,
                           int64_t count);

// Appends `n` items to the stream of the complete object (reset first) and
// sets the object's item count to the new total, returned in `total`. False
// when the object is missing or in another format, or any write fails.
template <class Encode>
bool append_packed_items(sqlite3 *db, const PackedLayout &layout, PackedKey key, int n, Encode encode,
                         int64_t &total)
{
    PackedAppendPoint at;
    if (!packed_append_point(db, layout, key, at)) return false;
    total = at.stored_items;
    if (n <= 0) return true;
    if (!write_packed_chunks(db, layout, key, at.generation, at.next_chunk, at.stored_items, n, encode)) return false;
    total = at.stored_items + n;
    return set_packed_item_count(db, layout, key, at.generation, total);
}

// The tables of a tiled data file (dense points, TIN, textured mesh) beside
// its packed objects: table version with the writer's format version
// (VEXA_PROJECT_VERSION, written when the stored one is older or missing)
// and table tile_content with each tile's item count.
bool stamp_data_version(sqlite3 *db);
// The stored format version; 0 when the table is missing or empty.
int read_data_version(sqlite3 *db);
// Sets the tile's row of tile_content (keyed by the tile's ix, iy, iz).
bool update_tile_content(sqlite3 *db, PackedKey tile, int64_t count);

}  // namespace varelto
