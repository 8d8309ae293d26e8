// Internal pieces of the TIN and textured-mesh stores: the vertex item both
// files share, growth of the per-tile arrays, the level sort with its id
// remapping, and the release of a tile's meshes (also used by the grid).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/store/sqlite_db.h"
#include "vexa/store.h"
#include "vexa/tinstore.h"

namespace varelto::densestore {

// A stored vertex: id, x, y, z (float64, unaligned from offset 4), the normal
// as float32, level; with colour the item is 48 bytes, else 44.
constexpr int kVertexItemBytes = 48;
constexpr int kVertexItemBytesNoColour = 44;
void encode_vertex(const vertex_t &v, unsigned char *item, bool colour);
// Zeroes the record and fills it from the item (colour only when `colour`).
void decode_vertex(const unsigned char *item, vertex_t &v, bool colour);

// Resizes `array` to exactly n records (n >= 0; 0 releases it); false with
// the array unchanged when memory runs out.
bool resize_records(void *&array, int64_t n, size_t record_bytes);
template <class T>
bool resize_array(T *&array, int64_t n)
{
    void *p = array;
    if (!resize_records(p, n, sizeof(T))) return false;
    array = static_cast<T *>(p);
    return true;
}

// Appends a copy of `record` after growing the array to `next_cap(cap)` when
// it is full; false when it cannot grow.
template <class T, class NextCap>
bool append_record(T *&array, int32_t &count, int32_t &cap, const T &record, NextCap next_cap)
{
    if (count == INT32_MAX) return false;
    if (count >= cap) {
        const int64_t grown = std::min<int64_t>(std::max<int64_t>(next_cap(static_cast<int64_t>(cap)), count + 1),
                                                INT32_MAX);
        if (!resize_array(array, grown)) return false;
        cap = static_cast<int32_t>(grown);
    }
    array[count++] = record;
    return true;
}

// Sizes an array for the rows of an older project's table: when "select
// count(*)" answers, the array is resized to the count and `cap` set; a
// missing table leaves both. False when the file cannot be read.
bool size_for_rows(sqlite3 *db, const std::string &table, void *&array, int32_t &cap, size_t record_bytes);
template <class T>
bool size_for_rows(sqlite3 *db, const std::string &table, T *&array, int32_t &cap)
{
    void *p = array;
    const bool ok = size_for_rows(db, table, p, cap, sizeof(T));
    array = static_cast<T *>(p);
    return ok;
}

// Appends the rows of an older project's table through `decode(q, record)`
// (false skips the row), at most `cap` of them, the count starting at 0;
// false when the file cannot be read.
template <class T, class Decode>
bool read_rows(sqlite3 *db, const std::string &table, T *array, int32_t &count, int32_t cap, Decode decode)
{
    count = 0;
    if (!array) return true;
    SqliteStmt q(db, "select * from \"" + table + "\";");
    while (count < cap && q.next())
        if (decode(q, array[count])) ++count;
    return !q.failed();
}

// A row of an older project's vertex table by column position: id, x, y, z,
// nx, ny, nz, level (0 without an eighth column); colour 0.
bool decode_legacy_vertex(const SqliteStmt &q, vertex_t &v);

// Maps old vertex ids to new ones (0: dropped or unknown).
class IdMap {
public:
    explicit IdMap(int32_t old_count) : map_(static_cast<size_t>(old_count > 0 ? old_count : 0) + 1, 0) {}
    void set(int32_t old_id, int32_t new_id);
    int32_t get(int32_t old_id) const;

private:
    std::vector<int32_t> map_;
    std::vector<std::pair<int32_t, int32_t>> extra_;  // ids outside 1..old count, sorted on first use
    mutable bool sorted_ = true;
};

// Sorts vertices and triangles by level (highest first, stable), drops the
// trailing deleted records (counts lowered, capacities kept), renumbers the
// vertices 1.. and the triangles 1.., and rewrites the corners. Returns the
// map of old to new vertex ids.
template <class Tri>
IdMap sort_mesh(vertex_t *vertex, int32_t &nvertex, Tri *tri, int32_t &ntri);

// Releases a tile's TIN (vertices, triangles, views) or its textured mesh
// (with every material image) and zeroes the counts and capacities.
void release_tin(tile_t &t);
void release_tex(tile_t &t);

}  // namespace varelto::densestore
