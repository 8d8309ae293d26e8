// The textured-mesh data file (tex.qvb, or one file per tile in the folder
// layout): one packed object "texture" per tile with the vertices (stream
// 1), textured triangles (stream 2), texture coordinates (stream 3) and one
// chunk per material (stream 4), the tile's row of tile_content, and the
// per-tile tables of older projects, which are only read.

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/store/packed_items.h"
#include "core/store/project_key.h"
#include "core/store/sqlite_db.h"
#include "densestore/tilefile/tile_file.h"
#include "densestore/tin/tin_mesh.h"

namespace varelto::densestore {
namespace {

// Part of the key of each stored object: the writer, the reader and the count queries must use the
// same name.
constexpr const char *kDomain = "texture";
// Compared on reading: an object stored with another format number is not decoded, and the import
// turns to the older tables. A change to the item layouts below therefore needs a new number.
constexpr int kFormat = 1;
constexpr int kChunkItems = 65536;
// Nine int32 fields of 4 bytes each.
constexpr int kTriBytes = 36;
// Two int32 fields and two floats: 8 + 8 bytes.
constexpr int kCoordBytes = 16;
constexpr int kMaterialStream = 4;
// Four int32 fields: id, image kind, name length with its NUL, and image size. Name and image
// follow directly.
constexpr int kMaterialHeader = 16;
constexpr PackedLayout kVertices{kDomain, 1, kFormat, kVertexItemBytesNoColour, kChunkItems};
constexpr PackedLayout kTris{kDomain, 2, kFormat, kTriBytes, kChunkItems};
constexpr PackedLayout kCoords{kDomain, 3, kFormat, kCoordBytes, kChunkItems};

// The field order is the stored layout, in the machine's own byte order, and decode_textri must
// mirror it.
void encode_textri(const vexa_textri_t &t, unsigned char *item)
{
    const int32_t f[9] = {t.id, t.level, t.material, t.va, t.vb, t.vc, t.ta, t.tb, t.tc};
    std::memcpy(item, f, sizeof f);
}

void decode_textri(const unsigned char *item, vexa_textri_t &t)
{
    int32_t f[9];
    std::memcpy(f, item, sizeof f);
    t = vexa_textri_t{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]};
}

// u and v are doubles in memory but floats on disk, so a round trip keeps 0.5 exactly and returns
// 0.1 only to float precision.
void encode_coord(const vexa_tex_t &t, unsigned char *item)
{
    const float uv[2] = {static_cast<float>(t.u), static_cast<float>(t.v)};
    std::memcpy(item, &t.id, 4);
    std::memcpy(item + 4, &t.material, 4);
    std::memcpy(item + 8, uv, 8);
}

void decode_coord(const unsigned char *item, vexa_tex_t &t)
{
    float uv[2];
    std::memcpy(&t.id, item, 4);
    std::memcpy(&t.material, item + 4, 4);
    std::memcpy(uv, item + 8, 8);
    t.u = uv[0];
    t.v = uv[1];
}

// A material's name length with its NUL (the name is cut at 63 characters).
int32_t name_run(const vexa_mat_t &m)
{
    // The bound keeps the scan inside the array even when a name has no NUL. "wood" gives 5, an
    // empty name 1.
    return static_cast<int32_t>(strnlen(m.name, sizeof m.name - 1)) + 1;
}

// Run before the export opens the data file: a negative count, or a positive count without its
// array, would send the encoders through bad memory.
bool consistent(const tile_t &t)
{
    if (t.ntexvert < 0 || t.ntextri < 0 || t.ntex < 0 || t.nmat < 0 || (t.ntexvert > 0 && !t.texvert) ||
        (t.ntextri > 0 && !t.textri) || (t.ntex > 0 && !t.tex) || (t.nmat > 0 && !t.mat))
        return false;
    for (int32_t k = 0; k < t.nmat; ++k) {
        const vexa_mat_t &m = t.mat[k];
        // The chunk length is handed on as an int, so header, name and image together must fit
        // one. The sum is taken in 64 bits because an image size near INT_MAX would overflow it
        // otherwise.
        if (m.image_size < 0 || (m.image_size > 0 && !m.image) ||
            int64_t{kMaterialHeader} + name_run(m) + m.image_size > INT_MAX)
            return false;
    }
    return true;
}

// Material k becomes chunk k holding the single item k. A name "wood" with a 100-byte image takes
// 16 + 5 + 100 = 121 bytes, the image starting at offset 21.
bool write_materials(sqlite3 *db, const tile_t &t, int64_t generation)
{
    for (int32_t k = 0; k < t.nmat; ++k) {
        const vexa_mat_t &m = t.mat[k];
        const int32_t name = name_run(m);
        const size_t bytes = static_cast<size_t>(kMaterialHeader) + name + m.image_size;
        Buffer chunk(static_cast<unsigned char *>(std::malloc(bytes)));
        if (!chunk) return false;
        unsigned char *p = chunk.get();
        std::memcpy(p, &m.id, 4);
        std::memcpy(p + 4, &m.image_kind, 4);
        std::memcpy(p + 8, &name, 4);
        std::memcpy(p + 12, &m.image_size, 4);
        std::memcpy(p + 16, m.name, static_cast<size_t>(name - 1));
        // Written by hand because a name cut at 63 characters may have no NUL of its own at that
        // place.
        p[16 + name - 1] = 0;
        if (m.image_size > 0) std::memcpy(p + 16 + name, m.image, static_cast<size_t>(m.image_size));
        if (!vexa_packed_write_chunk(db, kDomain, t.ix, t.iy, t.iz, 0, generation, kMaterialStream, k, k, 1,
                                     chunk.get(), static_cast<int>(bytes)))
            return false;
    }
    return true;
}

// Steps must keep this order: begin yields the generation that all chunks are written under, and
// finish comes only after the four streams are in. The item count given to begin is the triangle
// count, which read_packed_tex checks again on import.
bool write_tex(sqlite3 *db, const tile_t &t)
{
    const PackedKey key = key_of(t);
    int64_t generation = 0;
    if (!vexa_packed_begin_object(db, kDomain, t.ix, t.iy, t.iz, 0, kFormat, t.ntextri, &generation)) return false;
    // The false leaves colour out of the item and has to match both kVertexItemBytesNoColour in
    // the layout and the false given to decode_vertex.
    if (!write_packed_chunks(db, kVertices, key, generation, 0, 0, t.ntexvert,
                             [&](int i, unsigned char *item) { encode_vertex(t.texvert[i], item, false); }) ||
        !write_packed_chunks(db, kTris, key, generation, 0, 0, t.ntextri,
                             [&](int i, unsigned char *item) { encode_textri(t.textri[i], item); }) ||
        !write_packed_chunks(db, kCoords, key, generation, 0, 0, t.ntex,
                             [&](int i, unsigned char *item) { encode_coord(t.tex[i], item); }) ||
        !write_materials(db, t, generation))
        return false;
    if (!vexa_packed_finish_object(db, kDomain, t.ix, t.iy, t.iz, 0, generation)) return false;
    update_tile_content(db, key, t.ntextri);  // a failure here leaves the count to the object
    return true;
}

// Walks stream 4 into the tile's materials (the array holds `count` zeroed
// records); false when a material overruns the stream or bytes are left.
bool decode_materials(const unsigned char *data, int64_t bytes, int64_t count, tile_t &t)
{
    int64_t at = 0;
    for (int64_t k = 0; k < count; ++k) {
        // The header must lie wholly inside the stream before any of its fields are read.
        if (bytes - at < kMaterialHeader) return false;
        int32_t id = 0, kind = 0, name = 0, size = 0;
        std::memcpy(&id, data + at, 4);
        std::memcpy(&kind, data + at + 4, 4);
        std::memcpy(&name, data + at + 8, 4);
        std::memcpy(&size, data + at + 12, 4);
        // The lengths come from the file, so they are checked against the bytes left before
        // anything is copied or allocated. A name run is at least 1, for its NUL.
        if (name < 1 || size < 0 || int64_t{kMaterialHeader} + name + size > bytes - at) return false;
        vexa_mat_t &m = t.mat[k];
        m.id = id;
        m.image_kind = kind;
        m.image_size = size;
        const char *run = reinterpret_cast<const char *>(data + at + kMaterialHeader);
        // A longer stored name is cut at 63 characters. Shorter ones end properly because the
        // record was zeroed.
        std::memcpy(m.name, run, static_cast<size_t>(std::min<int32_t>(name, sizeof m.name - 1)));
        m.name[sizeof m.name - 1] = 0;
        if (size > 0) {
            m.image = static_cast<uint8_t *>(safe_malloc(static_cast<uint64_t>(size)));
            if (!m.image) return false;
            std::memcpy(m.image, data + at + kMaterialHeader + name, static_cast<size_t>(size));
        }
        // Raised one material at a time, so that after a failure further on release_tex finds and
        // frees the images already allocated.
        t.nmat = static_cast<int32_t>(k + 1);
        at += kMaterialHeader + name + size;
    }
    // Leftover bytes mean that the count and the stream disagree. With no materials the stream
    // must be empty.
    return at == bytes;
}

// The complete "texture" object of the tile into its arrays; false (tile
// unchanged, or emptied after a bad material stream) otherwise.
bool read_packed_tex(sqlite3 *db, tile_t &t)
{
    int format = 0;
    int64_t generation = 0, object_items = 0;
    if (!vexa_packed_object_info(db, kDomain, t.ix, t.iy, t.iz, 0, &format, &generation, &object_items) ||
        format != kFormat)
        return false;
    const PackedKey key = key_of(t);
    Buffer vertices, tris, coords, mats;
    int64_t nv = 0, nt = 0, nc = 0, nm = 0, mat_bytes = 0;
    // Everything is read into local buffers first, so a missing or damaged stream returns with the
    // tile's present mesh intact. The triangle count must also equal the one recorded with the
    // object.
    if (!read_packed_stream(db, kVertices, key, vertices, nv) || !read_packed_stream(db, kTris, key, tris, nt) ||
        !read_packed_stream(db, kCoords, key, coords, nc) || nt != object_items)
        return false;
    void *raw = nullptr;
    if (!vexa_packed_read_stream(db, kDomain, t.ix, t.iy, t.iz, 0, generation, kMaterialStream, &raw, &mat_bytes,
                                 &nm)) {
        std::free(raw);
        return false;
    }
    // From here the buffer owns the stream and frees it on every return; the failure branch above
    // has to free it by hand.
    mats.reset(static_cast<unsigned char *>(raw));
    // The count is cast to int32 further down and sizes the material array.
    if (nm < 0 || nm > INT_MAX) return false;

    // From this point a failure leaves the tile empty instead of restoring the old mesh. Releasing
    // first also frees the images of the materials held until now.
    release_tex(t);
    if (!resize_array(t.texvert, nv) || !resize_array(t.textri, nt) || !resize_array(t.tex, nc) ||
        !resize_array(t.mat, nm)) {
        release_tex(t);
        return false;
    }
    // Null image pointers and NUL-filled names are what decode_materials relies on.
    if (nm > 0) std::memset(t.mat, 0, static_cast<size_t>(nm) * sizeof(vexa_mat_t));
    for (int64_t i = 0; i < nv; ++i) decode_vertex(vertices.get() + i * kVertexItemBytesNoColour, t.texvert[i], false);
    for (int64_t i = 0; i < nt; ++i) decode_textri(tris.get() + i * kTriBytes, t.textri[i]);
    for (int64_t i = 0; i < nc; ++i) decode_coord(coords.get() + i * kCoordBytes, t.tex[i]);
    // Capacity equals count after an import, so the next insert grows the array: 5 vertices give a
    // capacity of 10.
    t.ntexvert = t.texvert_cap = static_cast<int32_t>(nv);
    t.ntextri = t.textri_cap = static_cast<int32_t>(nt);
    t.ntex = t.tex_cap = static_cast<int32_t>(nc);
    t.mat_cap = static_cast<int32_t>(nm);
    // Starts at zero and is raised by decode_materials, so a release never counts a material that
    // has not been decoded.
    t.nmat = 0;
    if (!decode_materials(mats.get(), mat_bytes, nm, t)) {
        release_tex(t);
        return false;
    }
    return true;
}

// A legacy material row (id, name, image_size, image) into `m`: the image is
// the blob's own bytes, whatever the size column claims.
bool decode_legacy_material(const SqliteStmt &q, vexa_mat_t &m)
{
    // Leaves a null image for an empty blob and a NUL after the name, which is copied without one
    // and cut at 63 characters.
    std::memset(&m, 0, sizeof m);
    m.id = q.column_int(0);
    const std::string_view name = q.column_text(1);
    std::memcpy(m.name, name.data(), std::min(name.size(), sizeof m.name - 1));
    const auto blob = q.column_blob(3);
    // Sizes are kept as int32, so a larger blob fails the row and with it the import.
    if (blob.size() > INT_MAX) return false;
    m.image_size = static_cast<int32_t>(blob.size());
    if (!blob.empty()) {
        m.image = static_cast<uint8_t *>(safe_malloc(blob.size()));
        if (!m.image) return false;
        std::memcpy(m.image, blob.data(), blob.size());
    }
    return true;
}

// Reads the four per-tile tables of an older project. The arrays are first sized for their rows
// and then filled; the first table that fails ends the import with false.
bool read_legacy_tex(sqlite3 *db, tile_t &t)
{
    const std::string vtable = legacy_name("vertex_", t), ttable = legacy_name("tri_", t),
                      ctable = legacy_name("tex_", t), mtable = legacy_name("mat_", t);
    // Images of materials held before are the tile's to release.
    for (int32_t k = 0; t.mat && k < t.nmat; ++k) safe_free(t.mat[k].image);
    // The images are freed but the array stays for reuse. Were the old count kept, a failure below
    // would leave freed pointers counted as materials, to be freed again with the tile.
    t.nmat = 0;
    if (!size_for_rows(db, vtable, t.texvert, t.texvert_cap) || !size_for_rows(db, ttable, t.textri, t.textri_cap) ||
        !size_for_rows(db, ctable, t.tex, t.tex_cap) || !size_for_rows(db, mtable, t.mat, t.mat_cap))
        return false;
    const bool ok =
        read_rows(db, vtable, t.texvert, t.ntexvert, t.texvert_cap,
                  decode_legacy_vertex) &&
        read_rows(db, ttable, t.textri, t.ntextri, t.textri_cap,
                  [](const SqliteStmt &q, vexa_textri_t &r) {
                      // The columns stand in the same order as the fields of a packed triangle:
                      // id, level, material, vertex ids, texture coordinate ids.
                      r = vexa_textri_t{q.column_int(0), q.column_int(1), q.column_int(2),
                                        q.column_int(3), q.column_int(4), q.column_int(5),
                                        q.column_int(6), q.column_int(7), q.column_int(8)};
                      return true;
                  }) &&
        read_rows(db, ctable, t.tex, t.ntex, t.tex_cap,
                  [](const SqliteStmt &q, vexa_tex_t &r) {
                      // u and v are read as doubles here, without the narrowing to float of the
                      // packed form.
                      r = vexa_tex_t{q.column_int(0), q.column_int(1), q.column_double(2), q.column_double(3)};
                      return true;
                  }) &&
        read_rows(db, mtable, t.mat, t.nmat, t.mat_cap, decode_legacy_material);
    return ok;
}

// The packed object is tried first, so it wins where a tile has both forms. The older tables serve
// when it is absent, of another format or unreadable, and an error is reported only when both
// fail.
int32_t import_on(sqlite3 *db, tile_t &t)
{
    if (read_packed_tex(db, t)) return 1;
    if (read_legacy_tex(db, t)) return 1;
    report_unreadable("vexa_import_tex", t, db);
    return 0;
}

}  // namespace
}  // namespace varelto::densestore

using namespace varelto;
using namespace varelto::densestore;

extern "C" {

int32_t vexa_begin_export_tex(vexa_t *ctx)
{
    return begin_kind(ctx, VEXA_DAT_TEX, true, true);
}

int32_t vexa_begin_import_tex(vexa_t *ctx)
{
    return begin_kind(ctx, VEXA_DAT_TEX, false, false);
}

void vexa_end_export_tex(vexa_t *ctx)
{
    end_kind(ctx, VEXA_DAT_TEX);
}

void vexa_end_import_tex(vexa_t *ctx)
{
    // A null context is ignored, and no tile array is touched: imported meshes stay in memory
    // after the file is closed.
    if (ctx) close_kind_file(ctx, VEXA_DAT_TEX);
}

// Arrays are checked before the file is opened, so a bad tile writes nothing. The whole object is
// written inside one transaction, and the mesh in memory is only read.
int32_t vexa_export_tex(vexa_t *ctx, int32_t tile)
{
    if (!valid_tile(ctx, tile)) return 0;
    if (!consistent(ctx->tile[tile])) {
        std::fprintf(stderr, "vexa_export_tex: tile %d holds inconsistent arrays or materials\n", tile);
        std::fflush(stderr);
        return 0;
    }
    TileConnection c;
    if (!connect_tile(ctx, VEXA_DAT_TEX, tile, true, c)) return 0;
    const tile_t &t = ctx->tile[tile];
    return in_write_transaction(c.db, [&] { return write_tex(c.db, t); }) ? 1 : 0;
}

// The tile is indexed only after connect_tile has succeeded. On success the mesh read replaces
// what the tile held.
int32_t vexa_import_tex(vexa_t *ctx, int32_t tile)
{
    TileConnection c;
    if (!connect_tile(ctx, VEXA_DAT_TEX, tile, false, c)) return 0;
    return import_on(c.db, ctx->tile[tile]);
}

// Fetches the image of one material that is already loaded, from the older per-tile table. The id
// serves twice, as the key of the row and as the 1-based place in t.mat; only the image and its
// size change.
int32_t vexa_import_mat(vexa_t *ctx, int32_t tile, int32_t id)
{
    if (!valid_tile(ctx, tile) || id < 1 || id > ctx->tile[tile].nmat) return 0;
    TileConnection c;
    if (!connect_tile(ctx, VEXA_DAT_TEX, tile, false, c)) return 0;
    tile_t &t = ctx->tile[tile];
    SqliteStmt q(c.db, "select * from \"" + legacy_name("mat_", t) + "\" where id=?;");
    if (!q.bind_int(1, id) || !q.next()) return 0;
    const auto blob = q.column_blob(3);
    if (blob.size() > INT_MAX) return 0;
    // The new image is complete before the old one is freed, so a failed allocation leaves the
    // material as it was. An empty blob is no failure: it sets a null image of size 0 and returns
    // 1.
    uint8_t *image = nullptr;
    if (!blob.empty()) {
        image = static_cast<uint8_t *>(safe_malloc(blob.size()));
        if (!image) return 0;
        std::memcpy(image, blob.data(), blob.size());
    }
    vexa_mat_t &m = t.mat[id - 1];
    safe_free(m.image);
    m.image = image;
    m.image_size = static_cast<int32_t>(blob.size());
    return 1;
}

// Counts triangles, the item count that write_tex stores with the object; the "tri_" prefix names
// the older table for the same figure. Zero also comes back when the tile's file cannot be
// connected, so it does not prove an empty mesh.
int32_t vexa_tex_count(vexa_t *ctx, int32_t tile)
{
    TileConnection c;
    if (!connect_tile(ctx, VEXA_DAT_TEX, tile, false, c)) return 0;
    return stored_item_count(c.db, kDomain, ctx->tile[tile], "tri_", kFormat);
}

// Asks for the stored state without loading any of the mesh; a failed connection gives 0.
int32_t vexa_tex_generated(vexa_t *ctx, int32_t tile)
{
    TileConnection c;
    if (!connect_tile_for_test(ctx, VEXA_DAT_TEX, tile, c)) return 0;
    return stored_state(c.db, kDomain, ctx->tile[tile], "tri_", kFormat);
}

}  // extern "C"
