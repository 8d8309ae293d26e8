// A level's atlas pages as materials, texture coordinates and textured
// triangles of the tile in memory.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mesh/texturing/texture_driver.h"
#include "vexa/cameras.h"
#include "vexa/tinstore.h"

namespace varelto::mvs {

namespace {

// Each atlas page goes into the tile as a PNG material, then as the coordinates that name this
// material, then as the triangles that name both. The tile's record counts taken at entry separate
// old records from new ones, and the closing check walks the new part alone. Ids start at 1, so
// the record after n others is expected to have the id n + 1. A failure returns false at once, and
// nothing here withdraws the records already inserted.
constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

bool in_range(int32_t id, int32_t first, int32_t last) { return id >= first && id <= last; }

// What the level appended: counts, PNG materials, and triangles that name
// only records of the tile.
bool appended_consistently(const tile_t &t, int32_t m0, int32_t t0, int32_t f0, size_t pages, size_t coords,
                           size_t refs)
{
    // A count that shrank gives a negative difference, which the cast turns into a huge number, so
    // it fails the comparison too.
    if (static_cast<size_t>(t.nmat - m0) != pages || static_cast<size_t>(t.ntex - t0) != coords ||
        static_cast<size_t>(t.ntextri - f0) != refs)
        return false;
    for (int32_t k = m0; k < t.nmat; ++k) {
        const vexa_mat_t &m = t.mat[k];
        // The size is tested first, so that the comparison does not read past the end of a shorter
        // image.
        if (m.image_size < 8 || !m.image || std::memcmp(m.image, kPngSignature, 8) != 0) return false;
    }
    for (int32_t k = f0; k < t.ntextri; ++k) {
        const vexa_textri_t &r = t.textri[k];
        // With m0 = 2 and two pages appended, the material ids 3 and 4 pass and an older page's id
        // 2 fails.
        if (!in_range(r.material, m0 + 1, t.nmat)) return false;
        for (int32_t id : {r.ta, r.tb, r.tc})
            if (!in_range(id, t0 + 1, t.ntex)) return false;
        // Vertices are shared by the levels of the tile, so their range starts at 1 and not at a
        // count taken at entry.
        for (int32_t id : {r.va, r.vb, r.vc})
            if (!in_range(id, 1, t.nvertex)) return false;
    }
    return true;
}

}  // namespace

void texture_material_name(char (&name)[64], bool downscaled, int level, size_t page)
{
    // Level 2, page 5 gives tessio_02_0005, or tessio_lodtex_v1_02_0005 when downscaled.
    std::snprintf(name, sizeof name, downscaled ? "tessio_lodtex_v1_%02d_%04zu" : "tessio_%02d_%04zu", level, page);
}

bool persist_texture_atlases(vexa_t *ctx, int tile, int level, const TextureScene &scene,
                             const std::vector<TextureAtlas> &atlases)
{
    if (!ctx || !ctx->tile || tile < 0 || tile >= ctx->ntile) return false;
    tile_t &t = ctx->tile[tile];
    const int32_t m0 = t.nmat, t0 = t.ntex, f0 = t.ntextri;

    // The textured vertices are the TIN's, once per tile, so that their ids
    // are the TIN's ids.
    if (t.ntexvert == 0) {
        if (t.nvertex > 0 && vexa_reserve_texvert(ctx, tile, t.nvertex) != 1) return false;
        for (int32_t k = 0; k < t.nvertex; ++k) {
            vertex_t v = t.vertex[k];
            if (vexa_insert_texvert(ctx, tile, &v) == 0) return false;
        }
    }

    size_t coords = 0, refs = 0;
    for (const TextureAtlas &a : atlases) {
        coords += a.texcoords.size();
        refs += a.faces.size();
    }
    // Room ahead; the inserts grow the arrays themselves when refused.
    vexa_reserve_tex(ctx, tile, t0 + static_cast<int32_t>(coords));
    vexa_reserve_mat(ctx, tile, m0 + static_cast<int32_t>(atlases.size()));
    vexa_reserve_textri(ctx, tile, f0 + static_cast<int32_t>(refs));

    for (size_t k = 0; k < atlases.size(); ++k) {
        const TextureAtlas &a = atlases[k];
        // Pixels are packed three bytes each without row padding: a 4 x 2 page needs exactly 24
        // bytes. Widening before the product keeps it from overflowing int.
        if (a.width <= 0 || a.height <= 0 ||
            a.pixels.size() != static_cast<size_t>(a.width) * static_cast<size_t>(a.height) * 3)
            return false;
        uint8_t *png = nullptr;
        const int length = vexa_save_tex(&png, 0, a.width, a.height, a.pixels.data());
        if (length < 1 || !png) {
            std::free(png);
            return false;
        }
        vexa_mat_t material{};
        texture_material_name(material.name, a.downscaled, level, k);
        material.image_size = length;
        material.image_kind = 0;
        material.image = png;
        const int32_t material_id = vexa_insert_mat(ctx, tile, &material);
        // The PNG buffer is this function's to free until the insert succeeds; from then on the
        // material record holds it.
        if (material_id == 0) {
            std::free(png);
            return false;
        }

        // Taken before this page's coordinates go in, because the corners count from 0 within the
        // page. With 10 coordinates present base is 11, and corner 3 becomes id 14.
        const int32_t base = t.ntex + 1;
        for (const TexturePoint &uv : a.texcoords) {
            vexa_tex_t r{0, material_id, uv[0], uv[1]};
            if (vexa_insert_tex(ctx, tile, &r) == 0) return false;
        }
        for (const AtlasFace &f : a.faces) {
            if (f.face < 0 || static_cast<size_t>(f.face) >= scene.faces.size()) return false;
            const TextureFace &face = scene.faces[static_cast<size_t>(f.face)];
            const int corners[3] = {face.a, face.b, face.c};
            int32_t vertex_ids[3];
            for (int c = 0; c < 3; ++c) {
                if (corners[c] < 0 || static_cast<size_t>(corners[c]) >= scene.vertices.size()) return false;
                // The TIN id can stand as the textured vertex id because the vertices were copied
                // in TIN order above.
                vertex_ids[c] = scene.vertices[static_cast<size_t>(corners[c])].tin_id;
            }
            vexa_textri_t r{0,
                            level,
                            material_id,
                            vertex_ids[0],
                            vertex_ids[1],
                            vertex_ids[2],
                            base + f.corner[0],
                            base + f.corner[1],
                            base + f.corner[2]};
            if (vexa_insert_textri(ctx, tile, &r) == 0) return false;
        }
    }
    return appended_consistently(t, m0, t0, f0, atlases.size(), coords, refs);
}

}  // namespace varelto::mvs
