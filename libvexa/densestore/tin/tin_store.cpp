// The TIN data file (tin.qvb, or one file per tile in the folder layout):
// one packed object "tin" per tile with the vertices (stream 1), triangles
// (stream 2) and vertex views (stream 9), the tile's row of tile_content,
// and the per-tile tables of older projects, which are only read.

#include <sqlite3.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/store/packed_items.h"
#include "core/store/project_key.h"
#include "core/store/sqlite_db.h"
#include "densestore/tilefile/tile_file.h"
#include "tin_mesh.h"

namespace varelto::densestore {
namespace {

// Exports a tile's arrays inside one write transaction and loads them back by trying the packed
// object first and the older tables second. A load reads complete streams into buffers and checks
// them before it gives up the tile's current arrays. The object's item count is the triangle
// count, which ties the header to stream 2 and serves as the cheap answer to a count query. The
// entry points obtain a connection for the tile, then hand the work to the helpers in the unnamed
// namespace.
constexpr const char *kDomain = "tin";
constexpr int kFormat = 3;
constexpr int kChunkItems = 65536;
constexpr int kTriBytes = 20;
constexpr int kViewBytes = 12;

// Writer and reader both build their layouts here, so domain and chunk size cannot drift apart; a
// chunk starts at a multiple of 65536 items whatever the item width.
PackedLayout layout(int stream, int format, int item_bytes)
{
    return PackedLayout{kDomain, stream, format, item_bytes, kChunkItems};
}

// Format 1 alone lacks the colour bytes. Formats 2 and 3 share one vertex width and differ in
// whether stream 9 exists.
int vertex_bytes(int format)
{
    return format == 1 ? kVertexItemBytesNoColour : kVertexItemBytes;
}

// Copies field by field in host byte order at offsets 0, 4, 8, 12 and 16, which adds up to
// kTriBytes. memcpy is used because `item` points into a byte buffer with no alignment promise.
void encode_tri(const tri_t &t, unsigned char *item)
{
    std::memcpy(item, &t.id, 4);
    std::memcpy(item + 4, &t.level, 4);
    std::memcpy(item + 8, &t.va, 4);
    std::memcpy(item + 12, &t.vb, 4);
    std::memcpy(item + 16, &t.vc, 4);
}

// Must mirror encode_tri offset for offset; a change to either needs a new format number, or
// stored tiles decode wrongly.
void decode_tri(const unsigned char *item, tri_t &t)
{
    std::memcpy(&t.id, item, 4);
    std::memcpy(&t.level, item + 4, 4);
    std::memcpy(&t.va, item + 8, 4);
    std::memcpy(&t.vb, item + 12, 4);
    std::memcpy(&t.vc, item + 16, 4);
}

// The weight keeps its exact float bits, so a reloaded view compares equal byte for byte.
void encode_view(const vexa_vertex_view_t &w, unsigned char *item)
{
    std::memcpy(item, &w.vertex_id, 4);
    std::memcpy(item + 4, &w.image_index, 4);
    std::memcpy(item + 8, &w.weight, 4);
}

void decode_view(const unsigned char *item, vexa_vertex_view_t &w)
{
    std::memcpy(&w.vertex_id, item, 4);
    std::memcpy(&w.image_index, item + 4, 4);
    std::memcpy(&w.weight, item + 8, 4);
}

// The in-memory arrays agree with their counts.
bool consistent(const tile_t &t)
{
    // A null array is fine while its count is 0, which lets an empty tile be exported; a positive
    // count needs its array, because the encoders index it directly.
    return t.nvertex >= 0 && t.ntri >= 0 && t.nvertex_view >= 0 && (t.nvertex == 0 || t.vertex) &&
           (t.ntri == 0 || t.tri) && (t.nvertex_view == 0 || t.vertex_view);
}

bool write_tin(sqlite3 *db, const tile_t &t)
{
    const PackedKey key = key_of(t);
    int64_t generation = 0;
    // The call hands back the generation that tags the chunks below. The triangle count stored
    // here is what read_packed_tin later compares with stream 2.
    if (!vexa_packed_begin_object(db, kDomain, t.ix, t.iy, t.iz, 0, kFormat, t.ntri, &generation)) return false;
    // Chunks are written before the object is finished. When a stream fails the function returns
    // without finishing, and the caller's transaction sees the false result.
    if (!write_packed_chunks(db, layout(1, kFormat, kVertexItemBytes), key, generation, 0, 0, t.nvertex,
                             [&](int i, unsigned char *item) { encode_vertex(t.vertex[i], item, true); }) ||
        !write_packed_chunks(db, layout(2, kFormat, kTriBytes), key, generation, 0, 0, t.ntri,
                             [&](int i, unsigned char *item) { encode_tri(t.tri[i], item); }) ||
        !write_packed_chunks(db, layout(9, kFormat, kViewBytes), key, generation, 0, 0, t.nvertex_view,
                             [&](int i, unsigned char *item) { encode_view(t.vertex_view[i], item); }))
        return false;
    if (!vexa_packed_finish_object(db, kDomain, t.ix, t.iy, t.iz, 0, generation)) return false;
    update_tile_content(db, key, t.ntri);  // a failure here leaves the count to the object
    return true;
}

// The complete "tin" object of the tile into its arrays; false (tile
// unchanged, or emptied when memory ran out) when there is none in a
// readable format or its streams disagree.
bool read_packed_tin(sqlite3 *db, tile_t &t)
{
    int format = 0;
    int64_t generation = 0, object_items = 0;
    // A format above kFormat is refused rather than guessed at, which sends import_on to the
    // legacy tables.
    if (!vexa_packed_object_info(db, kDomain, t.ix, t.iy, t.iz, 0, &format, &generation, &object_items) ||
        format < 1 || format > kFormat)
        return false;
    const PackedKey key = key_of(t);
    Buffer vertices, tris, views;
    int64_t nv = 0, nt = 0, nw = 0;
    // The vertex width follows the stored format, not the current one. A triangle stream whose
    // length differs from the object's item count rejects the whole object.
    if (!read_packed_stream(db, layout(1, format, vertex_bytes(format)), key, vertices, nv) ||
        !read_packed_stream(db, layout(2, format, kTriBytes), key, tris, nt) || nt != object_items)
        return false;
    // Formats 1 and 2 have no view stream, so nw stays 0 and the load leaves the tile without
    // views.
    if (format == 3 && !read_packed_stream(db, layout(9, format, kViewBytes), key, views, nw)) return false;

    // Released only after the streams were read and checked, so a rejected object leaves the tile
    // untouched for the legacy path. If an allocation then fails, the second release drops
    // whichever arrays were already resized.
    release_tin(t);
    if (!resize_array(t.vertex, nv) || !resize_array(t.tri, nt) || !resize_array(t.vertex_view, nw)) {
        release_tin(t);
        return false;
    }
    const bool colour = format != 1;
    for (int64_t i = 0; i < nv; ++i)
        decode_vertex(vertices.get() + i * vertex_bytes(format), t.vertex[i], colour);
    for (int64_t i = 0; i < nt; ++i) decode_tri(tris.get() + i * kTriBytes, t.tri[i]);
    for (int64_t i = 0; i < nw; ++i) decode_view(views.get() + i * kViewBytes, t.vertex_view[i]);
    // Capacity is set equal to the count because the arrays were sized exactly.
    t.nvertex = t.vertex_cap = static_cast<int32_t>(nv);
    t.ntri = t.tri_cap = static_cast<int32_t>(nt);
    t.nvertex_view = t.vertex_view_cap = static_cast<int32_t>(nw);
    return true;
}

// The legacy tables of the tile, by column position; views stay as they are.
bool read_legacy_tin(sqlite3 *db, tile_t &t)
{
    const std::string vtable = legacy_name("vertex_", t), ttable = legacy_name("tri_", t);
    // Both arrays are sized from their tables before rows are read into them.
    if (!size_for_rows(db, vtable, t.vertex, t.vertex_cap) || !size_for_rows(db, ttable, t.tri, t.tri_cap))
        return false;
    return read_rows(db, vtable, t.vertex, t.nvertex, t.vertex_cap, decode_legacy_vertex) &&
           read_rows(db, ttable, t.tri, t.ntri, t.tri_cap, [](const SqliteStmt &q, tri_t &r) {
               r.id = q.column_int(0);
               r.va = q.column_int(1);
               r.vb = q.column_int(2);
               r.vc = q.column_int(3);
               // Tables without a fifth column hold a single level, taken as 0. Here the level
               // comes last, unlike the packed record where it is the second field.
               r.level = sqlite3_column_count(q.get()) > 4 ? q.column_int(4) : 0;
               return true;
           });
}

int32_t import_on(sqlite3 *db, tile_t &t)
{
    // The order matters: a readable packed object wins over legacy tables of the same tile, and an
    // error is reported only when both have failed.
    if (read_packed_tin(db, t)) return 1;
    if (read_legacy_tin(db, t)) return 1;
    report_unreadable("vexa_import_tin", t, db);
    return 0;
}

}  // namespace
}  // namespace varelto::densestore

using namespace varelto;
using namespace varelto::densestore;

extern "C" {

// A result of 0 is normal in the folder layout, where no shared connection is held; exports of
// single tiles still work there.
int32_t vexa_begin_export_tin(vexa_t *ctx)
{
    return begin_kind(ctx, VEXA_DAT_TIN, true, true);
}

int32_t vexa_begin_import_tin(vexa_t *ctx)
{
    return begin_kind(ctx, VEXA_DAT_TIN, false, false);
}

void vexa_end_export_tin(vexa_t *ctx)
{
    end_kind(ctx, VEXA_DAT_TIN);
}

void vexa_end_import_tin(vexa_t *ctx)
{
    // Import and export share the one connection slot of this kind, so ending either is the same
    // operation.
    vexa_end_export_tin(ctx);
}

int32_t vexa_export_tin(vexa_t *ctx, int32_t tile)
{
    // valid_tile has to come first, since consistent reads the tile it guards. Both run before a
    // connection is made.
    if (!valid_tile(ctx, tile) || !consistent(ctx->tile[tile])) return 0;
    TileConnection c;
    if (!connect_tile(ctx, VEXA_DAT_TIN, tile, true, c)) return 0;
    const tile_t &t = ctx->tile[tile];
    // One transaction covers the object, its three streams and the content row, so a failure part
    // way keeps the generation stored before.
    return in_write_transaction(c.db, [&] { return write_tin(c.db, t); }) ? 1 : 0;
}

int32_t vexa_import_tin(vexa_t *ctx, int32_t tile)
{
    TileConnection c;
    if (!connect_tile(ctx, VEXA_DAT_TIN, tile, false, c)) return 0;
    return import_on(c.db, ctx->tile[tile]);
}

int32_t vexa_import_tin_db(vexa_t *ctx, int32_t tile, sqlite3 *db)
{
    // No connect_tile runs on this path, so tile and handle are checked here. The connection stays
    // the caller's and is not closed.
    if (!valid_tile(ctx, tile) || !db) return 0;
    return import_on(db, ctx->tile[tile]);
}

int32_t vexa_tin_count(vexa_t *ctx, int32_t tile)
{
    TileConnection c;
    if (!connect_tile(ctx, VEXA_DAT_TIN, tile, false, c)) return 0;
    // The stored number is returned without decoding the object, so it also answers for a format
    // that the import refuses.
    return stored_item_count(c.db, kDomain, ctx->tile[tile], "tri_");
}

int32_t vexa_tin_generated(vexa_t *ctx, int32_t tile)
{
    TileConnection c;
    if (!connect_tile_for_test(ctx, VEXA_DAT_TIN, tile, c)) return 0;
    // Yields 1 for a packed object, 2 when only a legacy table exists and 0 when nothing is
    // stored.
    return stored_state(c.db, kDomain, ctx->tile[tile], "tri_");
}

}  // extern "C"
