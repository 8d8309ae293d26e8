// Whole packed objects of fixed-size items, as the feature and match data
// files keep them: one object per key, its items in one stream, written in
// chunks of a fixed number of items.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "vexa.h"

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

// Reads the item stream of the object keyed (key0, key1, 0, 0): its single
// chunk when it has one, else the whole stream of the complete generation.
// True, with `count` items in `data`, when the object exists in the layout's
// format and holds whole items (at most INT_MAX); `data` may hold the bytes
// read even when false.
bool read_packed_items(sqlite3 *db, const PackedLayout &layout, int key0, int key1, Buffer &data, int64_t &count);

// How a checked read of a packed object ended: read, no object of the
// layout's format (`absent`), or an object or file that cannot be read.
enum class PackedRead { read, absent, damaged };
PackedRead read_packed_checked(sqlite3 *db, const PackedLayout &layout, int key0, int key1, Buffer &data,
                               int64_t &count);

// Writes `n` items as a new complete generation of the object keyed (key0,
// key1, 0, 0); `encode(i, item)` fills the layout's item_bytes of item i. The
// caller holds the transaction.
template <class Encode>
bool write_packed_items(sqlite3 *db, const PackedLayout &layout, int key0, int key1, int n, Encode encode)
{
    int64_t generation = 0;
    if (!vexa_packed_begin_object(db, layout.domain, key0, key1, 0, 0, layout.format, n, &generation)) return false;
    for (int first = 0, chunk = 0; first < n; first += layout.chunk_items, ++chunk) {
        const int count = std::min(layout.chunk_items, n - first);
        Buffer buf(static_cast<unsigned char *>(std::malloc(static_cast<size_t>(count) * layout.item_bytes)));
        if (!buf) return false;
        for (int k = 0; k < count; ++k) encode(first + k, buf.get() + static_cast<size_t>(k) * layout.item_bytes);
        if (!vexa_packed_write_chunk(db, layout.domain, key0, key1, 0, 0, generation, layout.stream, chunk, first,
                                     count, buf.get(), count * layout.item_bytes))
            return false;
    }
    return vexa_packed_finish_object(db, layout.domain, key0, key1, 0, 0, generation) != 0;
}

}  // namespace varelto
