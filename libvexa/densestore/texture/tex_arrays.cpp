// The textured mesh of a tile in memory: inserts, reserves, the getter,
// release and the level sort.

#include "densestore/tilefile/tile_file.h"
#include "densestore/tin/tin_mesh.h"

using namespace varelto::densestore;

namespace {

// Capacity grows 0, 1, 2, 4, 8. The result is 64-bit, so doubling a large int32 capacity does not
// wrap here.
int64_t doubled(int64_t cap)
{
    return cap > 0 ? 2 * cap : 1;
}

// Appends a copy carrying the 1-based id count + 1. The caller's record gets its id only once the
// append has succeeded, so a failed insert returns 0 and leaves that record as it was.
template <class T>
int32_t insert(T *&array, int32_t &count, int32_t &cap, T *record)
{
    T copy = *record;
    copy.id = count + 1;
    if (!append_record(array, count, cap, copy, doubled)) return 0;
    record->id = copy.id;
    return copy.id;
}

// Never shrinks: n below the capacity is refused.
template <class T>
int32_t reserve(T *&array, int32_t &cap, int32_t n)
{
    if (n < cap) return 0;
    if (!resize_array(array, n)) return 0;
    // Set only after the resize succeeded, so a failure keeps the old capacity. Asking for exactly
    // the present capacity passes the check above and returns 1.
    cap = n;
    return 1;
}

}  // namespace

extern "C" {

int32_t vexa_insert_texvert(vexa_t *ctx, int32_t tile, vertex_t *v)
{
    if (!valid_tile(ctx, tile) || !v) return 0;
    tile_t &t = ctx->tile[tile];
    return insert(t.texvert, t.ntexvert, t.texvert_cap, v);
}

int32_t vexa_insert_tex(vexa_t *ctx, int32_t tile, vexa_tex_t *r)
{
    if (!valid_tile(ctx, tile) || !r) return 0;
    tile_t &t = ctx->tile[tile];
    return insert(t.tex, t.ntex, t.tex_cap, r);
}

int32_t vexa_insert_textri(vexa_t *ctx, int32_t tile, vexa_textri_t *r)
{
    if (!valid_tile(ctx, tile) || !r) return 0;
    tile_t &t = ctx->tile[tile];
    return insert(t.textri, t.ntextri, t.textri_cap, r);
}

// The record is copied with its image pointer, not the pixels: after a successful insert the image
// belongs to the tile and is freed with it, so the caller must not free it too.
int32_t vexa_insert_mat(vexa_t *ctx, int32_t tile, vexa_mat_t *m)
{
    if (!valid_tile(ctx, tile) || !m) return 0;
    tile_t &t = ctx->tile[tile];
    return insert(t.mat, t.nmat, t.mat_cap, m);
}

// Room only: the record count stays as it is, here and in the three reserves below.
int32_t vexa_reserve_texvert(vexa_t *ctx, int32_t tile, int32_t n)
{
    if (!valid_tile(ctx, tile)) return 0;
    return reserve(ctx->tile[tile].texvert, ctx->tile[tile].texvert_cap, n);
}

int32_t vexa_reserve_tex(vexa_t *ctx, int32_t tile, int32_t n)
{
    if (!valid_tile(ctx, tile)) return 0;
    return reserve(ctx->tile[tile].tex, ctx->tile[tile].tex_cap, n);
}

int32_t vexa_reserve_textri(vexa_t *ctx, int32_t tile, int32_t n)
{
    if (!valid_tile(ctx, tile)) return 0;
    return reserve(ctx->tile[tile].textri, ctx->tile[tile].textri_cap, n);
}

int32_t vexa_reserve_mat(vexa_t *ctx, int32_t tile, int32_t n)
{
    if (!valid_tile(ctx, tile)) return 0;
    return reserve(ctx->tile[tile].mat, ctx->tile[tile].mat_cap, n);
}

// Points into the tile's own array, so an insert or reserve that resizes the array can leave it
// dangling. Ids run from 1 to ntex; 0 and ntex + 1 give nullptr.
vexa_tex_t *vexa_get_tex(vexa_t *ctx, int32_t tile, int32_t id)
{
    if (!valid_tile(ctx, tile)) return nullptr;
    tile_t &t = ctx->tile[tile];
    return id >= 1 && id <= t.ntex ? &t.tex[id - 1] : nullptr;
}

// Empties the whole textured mesh, not just the texture coordinates: vertices, triangles and
// materials with their images go as well.
int32_t vexa_free_tex(vexa_t *ctx, int32_t tile)
{
    if (!valid_tile(ctx, tile)) return 0;
    release_tex(ctx->tile[tile]);
    return 1;
}

void vexa_tex_sort(vexa_t *ctx, int32_t tile)
{
    if (!valid_tile(ctx, tile)) return;
    tile_t &t = ctx->tile[tile];
    // Vertices move, so the triangles' va, vb, vc are renumbered. The coordinate array is not
    // passed in, which is why ta, tb, tc stay valid.
    sort_mesh(t.texvert, t.ntexvert, t.textri, t.ntextri);
}

}  // extern "C"
