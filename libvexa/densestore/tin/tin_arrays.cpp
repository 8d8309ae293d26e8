// The TIN of a tile in memory: inserts, reserves, getters, release and the
// level sort.

#include <algorithm>
#include <climits>

#include "densestore/tilefile/tile_file.h"
#include "tin_mesh.h"

using namespace varelto::densestore;

namespace {

// Keeps a tile's vertices, triangles and views in growable arrays behind C entry points that turn
// away a bad tile before touching anything. Inserts go through append_record with a growth rule,
// while reserves set an exact capacity. An inserted record's id is its array position plus one,
// and the getters index by that rule without searching. The sort renumbers the records and passes
// its id map on to the views.
int64_t doubled(int64_t cap)
{
    return cap > 0 ? 2 * cap : 1;
}

// The view array starts at 256 and grows by half plus 64.
int64_t view_growth(int64_t cap)
{
    // From empty: 256, then 256 + 128 + 64 = 448, then 448 + 224 + 64 = 736.
    return cap > 0 ? cap + cap / 2 + 64 : 256;
}

template <class T>
int32_t reserve_exact(T *&array, int32_t count, int32_t &cap, int32_t n)
{
    // Refusing n below the count keeps live records from being cut off; n equal to the count trims
    // the spare room.
    if (n < count) return 0;
    if (!resize_array(array, n)) return 0;
    // Set only after the resize worked, so on failure cap still matches the array.
    cap = n;
    return 1;
}

}  // namespace

extern "C" {

int32_t vexa_insert_vertex(vexa_t *ctx, int32_t tile, vertex_t *v)
{
    if (!valid_tile(ctx, tile) || !v) return 0;
    tile_t &t = ctx->tile[tile];
    // The id goes into a copy, so the caller's record keeps its own when the append fails.
    vertex_t record = *v;
    record.id = t.nvertex + 1;
    if (!append_record(t.vertex, t.nvertex, t.vertex_cap, record, doubled)) return 0;
    v->id = record.id;
    return record.id;
}

int32_t vexa_insert_tri(vexa_t *ctx, int32_t tile, tri_t *tri)
{
    if (!valid_tile(ctx, tile) || !tri) return 0;
    tile_t &t = ctx->tile[tile];
    tri_t record = *tri;
    record.id = t.ntri + 1;
    if (!append_record(t.tri, t.ntri, t.tri_cap, record, doubled)) return 0;
    tri->id = record.id;
    return record.id;
}

int32_t vexa_insert_vertex_view(vexa_t *ctx, int32_t tile, const vexa_vertex_view_t *w)
{
    if (!valid_tile(ctx, tile) || !w || w->vertex_id < 1 || w->image_index < 0) return 0;
    tile_t &t = ctx->tile[tile];
    return append_record(t.vertex_view, t.nvertex_view, t.vertex_view_cap, *w, view_growth) ? 1 : 0;
}

int32_t vexa_reserve_vertex(vexa_t *ctx, int32_t tile, int32_t n)
{
    if (!valid_tile(ctx, tile)) return 0;
    tile_t &t = ctx->tile[tile];
    return reserve_exact(t.vertex, t.nvertex, t.vertex_cap, n);
}

int32_t vexa_reserve_tri(vexa_t *ctx, int32_t tile, int32_t n)
{
    if (!valid_tile(ctx, tile)) return 0;
    tile_t &t = ctx->tile[tile];
    return reserve_exact(t.tri, t.ntri, t.tri_cap, n);
}

vertex_t *vexa_get_vertex(vexa_t *ctx, int32_t tile, int32_t id)
{
    if (!valid_tile(ctx, tile)) return nullptr;
    tile_t &t = ctx->tile[tile];
    // The pointer aims into the array itself; an insert or reserve may move that array and leave
    // the pointer stale.
    return id >= 1 && id <= t.nvertex ? &t.vertex[id - 1] : nullptr;
}

tri_t *vexa_get_tri(vexa_t *ctx, int32_t tile, int32_t id)
{
    if (!valid_tile(ctx, tile)) return nullptr;
    tile_t &t = ctx->tile[tile];
    return id >= 1 && id <= t.ntri ? &t.tri[id - 1] : nullptr;
}

int32_t vexa_free_tin(vexa_t *ctx, int32_t tile)
{
    if (!valid_tile(ctx, tile)) return 0;
    release_tin(ctx->tile[tile]);
    return 1;
}

void vexa_tin_sort(vexa_t *ctx, int32_t tile)
{
    if (!valid_tile(ctx, tile)) return;
    tile_t &t = ctx->tile[tile];
    const IdMap ids = sort_mesh(t.vertex, t.nvertex, t.tri, t.ntri);
    // Views of kept vertices only, under their new ids, in their order.
    int32_t kept = 0;
    for (int32_t i = 0; t.vertex_view && i < t.nvertex_view; ++i) {
        vexa_vertex_view_t w = t.vertex_view[i];
        w.vertex_id = ids.get(w.vertex_id);
        // kept never passes i, so compacting in place overwrites no view still to be read.
        if (w.vertex_id > 0) t.vertex_view[kept++] = w;
    }
    t.nvertex_view = kept;
}

}  // extern "C"
