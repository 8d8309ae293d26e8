// The vertex item, array growth, level sort and release shared by the TIN
// and textured-mesh stores.

#include "tin_mesh.h"

#include <bit>
#include <cstring>

namespace varelto::densestore {

// Packs vertices into a fixed byte layout and back, resizes record arrays, sorts a mesh by level
// and frees a tile's arrays. Encoding and decoding copy raw memory at matching offsets, so the
// build stops on a machine with another byte order. The sort records each kept vertex's old and
// new id in an IdMap, rewrites the triangle corners through it and returns it, so that a caller
// can remap other records that name vertices.
static_assert(std::endian::native == std::endian::little, "mesh items are stored little-endian");

void encode_vertex(const vertex_t &v, unsigned char *item, bool colour)
{
    // Normals are narrowed to float here, so a double normal may come back slightly rounded;
    // positions keep full precision.
    const float n[3] = {static_cast<float>(v.nx), static_cast<float>(v.ny), static_cast<float>(v.nz)};
    std::memcpy(item, &v.id, 4);
    std::memcpy(item + 4, &v.x, 8);
    std::memcpy(item + 12, &v.y, 8);
    std::memcpy(item + 20, &v.z, 8);
    std::memcpy(item + 28, n, 12);
    std::memcpy(item + 40, &v.level, 4);
    // Without colour nothing past byte 43 is written, so a 44-byte buffer is enough.
    if (colour) {
        item[44] = v.red;
        item[45] = v.green;
        item[46] = v.blue;
        item[47] = v.alpha;
    }
}

void decode_vertex(const unsigned char *item, vertex_t &v, bool colour)
{
    std::memset(&v, 0, sizeof v);
    float n[3];
    std::memcpy(&v.id, item, 4);
    std::memcpy(&v.x, item + 4, 8);
    std::memcpy(&v.y, item + 12, 8);
    std::memcpy(&v.z, item + 20, 8);
    std::memcpy(n, item + 28, 12);
    v.nx = n[0];
    v.ny = n[1];
    v.nz = n[2];
    std::memcpy(&v.level, item + 40, 4);
    if (colour) {
        v.red = item[44];
        v.green = item[45];
        v.blue = item[46];
        v.alpha = item[47];
    }
}

bool resize_records(void *&array, int64_t n, size_t record_bytes)
{
    if (n < 0) return false;
    // A null result counts as failure further down, so the empty case is settled here, where a
    // null array means success.
    if (n == 0) {
        safe_free(array);
        array = nullptr;
        return true;
    }
    // The result goes to p first; assigning it straight to array would lose the old block on
    // failure.
    void *p = safe_realloc(array, static_cast<uint64_t>(n) * record_bytes);
    if (!p) return false;
    array = p;
    return true;
}

bool size_for_rows(sqlite3 *db, const std::string &table, void *&array, int32_t &cap, size_t record_bytes)
{
    SqliteStmt q(db, "select count(*) from \"" + table + "\";");
    // With no row to read, array and cap stay as they are, and only a read error gives false.
    if (!q.next()) return !q.failed();
    const int64_t count = q.column_int64(0);
    // The count is range-checked before the resize because cap is 32-bit.
    if (count < 0 || count > INT32_MAX || !resize_records(array, count, record_bytes)) return false;
    cap = static_cast<int32_t>(count);
    return true;
}

bool decode_legacy_vertex(const SqliteStmt &q, vertex_t &v)
{
    std::memset(&v, 0, sizeof v);
    v.id = q.column_int(0);
    v.x = q.column_double(1);
    v.y = q.column_double(2);
    v.z = q.column_double(3);
    v.nx = q.column_double(4);
    v.ny = q.column_double(5);
    v.nz = q.column_double(6);
    // Level 0 is not negative, so a vertex from a table without that column is not dropped by the
    // level sort.
    v.level = sqlite3_column_count(q.get()) > 7 ? q.column_int(7) : 0;
    return true;
}

void IdMap::set(int32_t old_id, int32_t new_id)
{
    // map_ has one slot more than the old count, so ids index it directly and slot 0 goes unused;
    // other ids go to extra_.
    if (old_id >= 1 && static_cast<size_t>(old_id) < map_.size()) {
        map_[static_cast<size_t>(old_id)] = new_id;
        return;
    }
    extra_.emplace_back(old_id, new_id);
    sorted_ = false;
}

int32_t IdMap::get(int32_t old_id) const
{
    if (old_id >= 1 && static_cast<size_t>(old_id) < map_.size()) return map_[static_cast<size_t>(old_id)];
    if (extra_.empty()) return 0;
    if (!sorted_) {
        auto &e = const_cast<std::vector<std::pair<int32_t, int32_t>> &>(extra_);
        std::stable_sort(e.begin(), e.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        sorted_ = true;
    }
    // Among equal ids in extra_ this finds the one set first, thanks to the stable sort; in map_
    // the last one set wins.
    auto it = std::lower_bound(extra_.begin(), extra_.end(), old_id,
                               [](const auto &a, int32_t id) { return a.first < id; });
    return it != extra_.end() && it->first == old_id ? it->second : 0;
}

namespace {

template <class T>
int32_t sort_by_level(T *records, int32_t n)
{
    if (!records || n <= 0) return 0;
    // Descending order puts negative levels at the end, so lowering n is enough to drop them:
    // levels 0, 2, 1, -1 become 2, 1, 0, -1 and n goes from 4 to 3.
    std::stable_sort(records, records + n, [](const T &a, const T &b) { return a.level > b.level; });
    while (n > 0 && records[n - 1].level < 0) --n;
    return n;
}

}  // namespace

template <class Tri>
IdMap sort_mesh(vertex_t *vertex, int32_t &nvertex, Tri *tri, int32_t &ntri)
{
    // Built before nvertex is lowered, so the table covers the full range of old ids.
    IdMap ids(nvertex);
    nvertex = sort_by_level(vertex, nvertex);
    ntri = sort_by_level(tri, ntri);
    for (int32_t i = 0; i < nvertex; ++i) {
        // The old id must be read before the next line overwrites it.
        ids.set(vertex[i].id, i + 1);
        vertex[i].id = i + 1;
    }
    for (int32_t i = 0; i < ntri; ++i) {
        Tri &t = tri[i];
        t.id = i + 1;
        // A corner whose vertex was dropped becomes 0.
        t.va = ids.get(t.va);
        t.vb = ids.get(t.vb);
        t.vc = ids.get(t.vc);
    }
    return ids;
}

// The template body lives in this file, so a further triangle type needs its own line here to
// link; it must have id, level, va, vb and vc.
template IdMap sort_mesh<tri_t>(vertex_t *, int32_t &, tri_t *, int32_t &);
template IdMap sort_mesh<vexa_textri_t>(vertex_t *, int32_t &, vexa_textri_t *, int32_t &);

void release_tin(tile_t &t)
{
    safe_free(t.vertex);
    safe_free(t.tri);
    safe_free(t.vertex_view);
    t.vertex = nullptr;
    t.tri = nullptr;
    t.vertex_view = nullptr;
    // Counts and capacities are cleared along with the pointers, so the tile reads as empty and
    // the next insert allocates afresh.
    t.nvertex = t.vertex_cap = 0;
    t.ntri = t.tri_cap = 0;
    t.nvertex_view = t.vertex_view_cap = 0;
}

void release_tex(tile_t &t)
{
    // Images go first, since their pointers are stored inside the mat array freed below.
    for (int32_t i = 0; t.mat && i < t.nmat; ++i) safe_free(t.mat[i].image);
    safe_free(t.textri);
    safe_free(t.texvert);
    safe_free(t.tex);
    safe_free(t.mat);
    t.textri = nullptr;
    t.texvert = nullptr;
    t.tex = nullptr;
    t.mat = nullptr;
    t.ntextri = t.textri_cap = 0;
    t.ntexvert = t.texvert_cap = 0;
    t.ntex = t.tex_cap = 0;
    t.nmat = t.mat_cap = 0;
}

}  // namespace varelto::densestore
