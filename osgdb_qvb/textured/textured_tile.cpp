// Textured mesh tiles: one geometry per material of one spatial tile at a
// level of detail, each with its texture thinned to suit the level. Modes: 0
// wireframe, 1 shaded, 2 (and above) textured.

#include <osg/Geometry>
#include <osg/Image>
#include <osg/Material>
#include <osg/PolygonMode>
#include <osg/Texture2D>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "builders.h"
#include "frame/tile_frame.h"
#include "scene/tile_names.h"
#include "textured/textured_mesh.h"
#include "tin/level_choice.h"

namespace qvb {
namespace {

using Clock = std::chrono::steady_clock;

// Packed vertex record: int32 id at 0, x, y, z as doubles from 4, the normal as three floats from
// 28, int32 level at 40, so 4 + 24 + 12 + 4 = 44.
constexpr int kVertexBytes = 44;
// Nine int32 values: a leading number, level, material, three vertex numbers, three texture
// coordinate numbers.
constexpr int kFaceBytes = 36;
// u and v are the two floats at bytes 8 to 15; the first 8 bytes are not read.
constexpr int kCoordBytes = 16;
// Four int32 values stand before the name and the image: id, kind, name length, image length.
constexpr int kMaterialHeader = 16;
constexpr int kMaxSide = 4096;
constexpr int kMaxStep = 32768;
// Textures whose name starts with this are not thinned by level; texture_step still thins them
// when a side would exceed kMaxSide.
constexpr const char *kUnthinnedPrefix = "tessio_lodtex_v1_";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string suffix_of(const tile_t &t)
{
    return std::to_string(t.ix) + "_" + std::to_string(t.iy) + "_" + std::to_string(t.iz);
}

// Stages 1 to 3 name the stream that could not be read; 4 stands for a failed size check or a
// failed material chunk. The fourth count and byte figure come from the material chunks read so
// far.
void fail_line(const tile_t &t, int stage, const TexturedStats &s, long long counts[3], long long bytes[3],
               long long items)
{
    std::fprintf(stderr,
                 "osgdb packed texture load failed tile=(%d,%d,%d) stage=%d counts=(%lld,%lld,%lld,%lld) "
                 "bytes=(%lld,%lld,%lld,%lld) manifest=%lld\n",
                 t.ix, t.iy, t.iz, stage, counts[0], counts[1], counts[2], s.material_chunks, bytes[0], bytes[1],
                 bytes[2], s.material_bytes, items);
}

// Reads material id from stream 4, where chunks count from 0 and materials from 1, so material 3
// is chunk 2. The material and the stats are touched after the checks have passed, so a rejected
// chunk adds nothing to the totals.
bool read_material_chunk(sqlite3 *db, const tile_t &t, int64_t generation, int id, TexturedMaterial &m,
                         TexturedStats &stats)
{
    void *raw = nullptr;
    int size = 0, count = 0;
    int64_t first = 0;
    if (!vexa_packed_read_chunk(db, "texture", t.ix, t.iy, t.iz, 0, generation, 4, id - 1, &raw, &size, &first,
                                &count))
        return false;
    std::unique_ptr<unsigned char, FreeDeleter> data(static_cast<unsigned char *>(raw));
    if (count != 1 || first != id - 1 || size < kMaterialHeader) return false;
    int32_t head[4];
    std::memcpy(head, data.get(), sizeof head);
    const int32_t stored_id = head[0], kind = head[1], name_bytes = head[2], image_bytes = head[3];
    // The lengths must fill the chunk exactly, which keeps the name and image copies below inside
    // the buffer: a 10-byte name and a 1000-byte image need size 1026. The sum is done in 64 bits
    // so that large stored lengths cannot overflow.
    if (stored_id != id || name_bytes < 1 || image_bytes < 0 ||
        int64_t{kMaterialHeader} + name_bytes + image_bytes != size)
        return false;
    m.id = id;
    m.kind = kind;
    const char *name = reinterpret_cast<const char *>(data.get() + kMaterialHeader);
    // The stored name may lack a terminating zero, so the search is bounded by its length and by
    // 63 characters, the same limit the table loader applies.
    m.name.assign(name, strnlen(name, static_cast<size_t>(std::min(name_bytes, 63))));
    m.image.assign(data.get() + kMaterialHeader + name_bytes, data.get() + size);
    stats.material_bytes += size;
    stats.material_chunks += 1;
    return true;
}

}  // namespace

// Fills mesh from the packed streams. False leaves mesh and stats reset, so the caller can turn to
// loadTexturedTables. A tile without a packed object of format 1 returns false without a log line;
// later failures print one. With images false the material chunks are not read.
bool loadPackedTexturedMesh(sqlite3 *db, const tile_t &t, int level, TexturedMesh &mesh, TexturedStats &stats,
                            bool images)
{
    mesh = TexturedMesh{};
    stats = TexturedStats{};
    int format = 0;
    int64_t generation = 0, items = 0;
    if (!vexa_packed_object_info(db, "texture", t.ix, t.iy, t.iz, 0, &format, &generation, &items) || format != 1)
        return false;

    void *raw[3] = {nullptr, nullptr, nullptr};
    long long bytes[3] = {0, 0, 0}, counts[3] = {0, 0, 0};
    int stage = 0;
    bool ok = true;
    // Stops at the first stream that fails, leaving its number in stage for the log line.
    for (int s = 0; s < 3 && ok; ++s) {
        stage = s + 1;
        int64_t b = 0, n = 0;
        ok = vexa_packed_read_stream(db, "texture", t.ix, t.iy, t.iz, 0, generation, s + 1, &raw[s], &b, &n) != 0;
        bytes[s] = b;
        counts[s] = n;
    }
    // The buffers get their owners before ok is looked at, so streams read ahead of a failing one
    // are freed too.
    std::unique_ptr<unsigned char, FreeDeleter> vdata(static_cast<unsigned char *>(raw[0]));
    std::unique_ptr<unsigned char, FreeDeleter> fdata(static_cast<unsigned char *>(raw[1]));
    std::unique_ptr<unsigned char, FreeDeleter> cdata(static_cast<unsigned char *>(raw[2]));
    if (ok) {
        stage = 4;
        // Byte totals must match the record sizes, for example 100 vertices in 4400 bytes, and the
        // face count must match the manifest. The loops below rely on this to stay inside the
        // buffers, and the INT32_MAX limits let counts be used as int later.
        ok = bytes[0] == counts[0] * kVertexBytes && bytes[1] == counts[1] * kFaceBytes &&
             bytes[2] == counts[2] * kCoordBytes && counts[1] == items && counts[0] <= INT32_MAX &&
             counts[1] <= INT32_MAX && counts[2] <= INT32_MAX && counts[0] >= 0 && counts[1] >= 0 && counts[2] >= 0;
    }
    if (!ok) {
        fail_line(t, stage, stats, counts, bytes, items);
        return false;
    }

    // Vertices keep their stream position. Faces refer to them by number from 1, so vertex n has
    // to be record n - 1; the stored id is copied but does not place the record.
    mesh.vertices.assign(static_cast<size_t>(counts[0]), TexturedVertex{});
    for (long long i = 0; i < counts[0]; ++i) {
        const unsigned char *p = vdata.get() + i * kVertexBytes;
        TexturedVertex &v = mesh.vertices[static_cast<size_t>(i)];
        // Fields are copied bytewise because the doubles start at offset 4 of a 44-byte record and
        // are not aligned.
        std::memcpy(&v.id, p, 4);
        std::memcpy(&v.x, p + 4, 8);
        std::memcpy(&v.y, p + 12, 8);
        std::memcpy(&v.z, p + 20, 8);
        std::memcpy(&v.nx, p + 28, 4);
        std::memcpy(&v.ny, p + 32, 4);
        std::memcpy(&v.nz, p + 36, 4);
        std::memcpy(&v.level, p + 40, 4);
    }
    // Two passes over the faces: the choice must have seen the level of every face before chosen()
    // is asked, and then the faces of that one level are kept.
    LevelChoice choice(level);
    for (long long i = 0; i < counts[1]; ++i) {
        int32_t l = 0;
        std::memcpy(&l, fdata.get() + i * kFaceBytes + 4, 4);
        choice.see(l);
    }
    const int chosen = choice.chosen();
    for (long long i = 0; i < counts[1]; ++i) {
        int32_t f[9];
        std::memcpy(f, fdata.get() + i * kFaceBytes, sizeof f);
        if (f[1] != chosen) continue;
        TexturedFace face{f[0], f[1], f[2], {f[3], f[4], f[5]}, {f[6], f[7], f[8]}};
        mesh.faces.push_back(face);
        mesh.max_material = std::max(mesh.max_material, face.material);
        for (int k = 0; k < 3; ++k) {
            mesh.max_vertex = std::max(mesh.max_vertex, face.v[k]);
            mesh.max_coord = std::max(mesh.max_coord, face.t[k]);
        }
    }
    // Coordinates are kept whole, whatever level was chosen, because the faces address them by
    // position.
    mesh.coords.resize(static_cast<size_t>(counts[2]));
    for (long long i = 0; i < counts[2]; ++i) {
        const unsigned char *p = cdata.get() + i * kCoordBytes;
        float uv[2];
        std::memcpy(uv, p + 8, 8);
        mesh.coords[static_cast<size_t>(i)] = {uv[0], uv[1]};
    }
    // There is at least one slot even when no face has a material, so loops must go by
    // material_count and not by the size of this vector.
    mesh.materials.assign(static_cast<size_t>(std::max(1, mesh.max_material)), TexturedMaterial{});
    mesh.material_count = std::max(0, mesh.max_material);
    if (images && mesh.material_count > 0) {
        // One extra entry lets the material number, which starts at 1, serve as the index.
        std::vector<char> used(static_cast<size_t>(mesh.material_count) + 1, 0);
        for (const TexturedFace &f : mesh.faces)
            if (f.material >= 1) used[static_cast<size_t>(f.material)] = 1;
        // Materials without a face at the chosen level are not read. With faces on 1 and 3, chunks
        // 0 and 2 are loaded and slot 2 stays blank, which is harmless as it has no geometry
        // either.
        for (int m = 1; m <= mesh.material_count; ++m) {
            if (!used[static_cast<size_t>(m)]) continue;
            if (!read_material_chunk(db, t, generation, m, mesh.materials[static_cast<size_t>(m - 1)], stats)) {
                // One bad material gives up the whole packed mesh. The line is printed before the
                // reset so that it still shows how many chunks had been read.
                fail_line(t, 4, stats, counts, bytes, items);
                mesh = TexturedMesh{};
                stats = TexturedStats{};
                return false;
            }
        }
    }
    stats.vertex_bytes = bytes[0];
    stats.face_bytes = bytes[1];
    stats.coord_bytes = bytes[2];
    return true;
}

// Fills mesh from the tile's own tables, for the exact level asked for. It gives no result code; a
// level without faces simply leaves the mesh without any.
void loadTexturedTables(sqlite3 *db, const tile_t &t, int level, bool images, TexturedMesh &mesh)
{
    mesh = TexturedMesh{};
    const std::string suffix = suffix_of(t);
    {
        Statement q(db, "select * from tri_" + suffix + ";");
        while (q.step()) {
            if (q.columns() < 9) break;
            const int l = q.int_at(1);
            // Rows are expected with the highest level first. For level 2 and rows of levels 3, 3,
            // 2, 2, 1, the first two are skipped, the next two kept, and the last ends the loop.
            if (l > level) continue;
            if (l < level) break;
            TexturedFace f{q.int_at(0), l, q.int_at(2), {q.int_at(3), q.int_at(4), q.int_at(5)},
                           {q.int_at(6), q.int_at(7), q.int_at(8)}};
            mesh.faces.push_back(f);
            mesh.max_material = std::max(mesh.max_material, f.material);
            for (int k = 0; k < 3; ++k) {
                mesh.max_vertex = std::max(mesh.max_vertex, f.v[k]);
                mesh.max_coord = std::max(mesh.max_coord, f.t[k]);
            }
        }
    }
    // Sized by the highest vertex number the faces use, not by the table. A number without a row
    // keeps a default vertex.
    mesh.vertices.assign(static_cast<size_t>(std::max(0, mesh.max_vertex)), TexturedVertex{});
    {
        Statement q(db, "select * from vertex_" + suffix + ";");
        while (q.step()) {
            if (q.columns() < 8) break;
            const int l = q.int_at(7);
            // Rows of higher levels are taken as well as those of this level; the first lower one
            // ends the reading. Each goes to the slot of its id, so row order within that range
            // does not matter.
            if (l < level) break;
            const int id = q.int_at(0);
            if (id < 1 || id > mesh.max_vertex) continue;
            TexturedVertex &v = mesh.vertices[static_cast<size_t>(id - 1)];
            v.id = id;
            v.x = q.double_at(1);
            v.y = q.double_at(2);
            v.z = q.double_at(3);
            v.nx = static_cast<float>(q.double_at(4));
            v.ny = static_cast<float>(q.double_at(5));
            v.nz = static_cast<float>(q.double_at(6));
            v.level = l;
        }
    }
    // Without images the coordinates and materials stay empty; the count is still needed to group
    // the faces by material.
    if (!images) {
        mesh.material_count = std::max(0, mesh.max_material);
        return;
    }
    {
        Statement q(db, "select * from tex_" + suffix + ";");
        while (q.step()) {
            // Coordinates are appended in row order and later found by number, so the rows have to
            // run 1, 2, 3 and so on. Reading ends past the highest number in use.
            if (q.columns() < 4 || q.int_at(0) > mesh.max_coord) break;
            mesh.coords.push_back({static_cast<float>(q.double_at(2)), static_cast<float>(q.double_at(3))});
        }
    }
    {
        Statement q(db, "select * from mat_" + suffix + ";");
        while (q.step()) {
            if (q.columns() < 4 || q.int_at(0) > mesh.max_material) break;
            TexturedMaterial m;
            m.id = q.int_at(0);
            m.name = q.text_at(1).substr(0, 63);
            m.kind = 0;
            const auto *image = static_cast<const unsigned char *>(q.blob_at(3));
            const int n = q.bytes_at(3);
            // A null or empty blob leaves the image empty, which material_texture answers with a
            // texture without image.
            if (image != nullptr && n > 0) m.image.assign(image, image + n);
            mesh.materials.push_back(std::move(m));
        }
    }
    // This counts the rows read, so it can be below max_material; faces with a higher material
    // number are then not drawn.
    mesh.material_count = static_cast<int>(mesh.materials.size());
}

// Returns the thinning step, a power of two from 1 to kMaxStep. Level 2 starts at 4; an image
// 40000 wide would keep 10000 columns, then 5000 at step 8, so the answer is 16 with 2500.
int texture_step(const std::string &name, int width, int height, int level)
{
    // Levels from 15 up share the largest step, which also keeps the shift within an int.
    long long step = name.rfind(kUnthinnedPrefix, 0) == 0 || level <= 0 ? 1 : (level >= 15 ? kMaxStep : 1 << level);
    while (((width - 1) / step + 1 > kMaxSide || (height - 1) / step + 1 > kMaxSide) && step < kMaxStep) step *= 2;
    return static_cast<int>(step);
}

namespace {

// The texture of one material: decoded, thinned; a texture without image
// when the picture does not decode.
osg::ref_ptr<osg::Texture2D> material_texture(const TexturedMaterial &m, int level)
{
    osg::ref_ptr<osg::Texture2D> texture = new osg::Texture2D;
    int w = 0, h = 0;
    uint8_t *pixels = nullptr;
    if (m.image.empty() ||
        !vexa_load_tex(m.image.data(), static_cast<int>(m.image.size()), m.kind, &w, &h, &pixels) || pixels == nullptr)
        return texture;
    const int step = texture_step(m.name, w, h, level);
    if (step >= 2) {
        int tw = 0, th = 0;
        uint8_t *thin = nullptr;
        // The thinned pixels arrive in a new buffer, so the decoded one is freed here. If none was
        // given, thin stays null and the check below leaves the texture without image.
        decimateImage(pixels, w, h, step, &tw, &th, &thin, false);
        std::free(pixels);
        pixels = thin;
        w = tw;
        h = th;
    }
    if (pixels != nullptr && w > 0 && h > 0) {
        osg::ref_ptr<osg::Image> image = new osg::Image;
        // From here the osg::Image owns the pixels and releases them with free, so they must not
        // be freed again. Packing 1 means rows without padding: 5 pixels take 15 bytes.
        image->setImage(w, h, 1, GL_RGBA, GL_RGB, GL_UNSIGNED_BYTE, pixels, osg::Image::USE_MALLOC_FREE, 1);
        texture->setImage(image);
        // The pixels in main memory may go once the texture has been uploaded.
        texture->setUnRefImageDataAfterApply(true);
        texture->setFilter(osg::Texture::MIN_FILTER, osg::Texture::LINEAR);
        texture->setFilter(osg::Texture::MAG_FILTER, osg::Texture::LINEAR);
    } else {
        std::free(pixels);
    }
    return texture;
}

// One drawn corner: a vertex together with its texture coordinate. A vertex on a texture seam has
// several coordinates and needs an entry for each. Comparing bits keeps equality in step with the
// hash, where 0.0 and -0.0 differ and a NaN equals itself.
struct CornerKey {
    int vertex;
    uint32_t u, v;
    bool operator==(const CornerKey &o) const { return vertex == o.vertex && u == o.u && v == o.v; }
};
// Mixes the three fields in turn; a collision costs time but cannot merge corners, since
// operator== decides.
struct CornerHash {
    size_t operator()(const CornerKey &k) const
    {
        const uint64_t h0 = static_cast<uint64_t>(static_cast<int64_t>(k.vertex)) * 2654435761ull;
        const uint64_t h1 = h0 ^ ((h0 << 6) + (h0 >> 2) + 0x9e3779b9ull + k.u);
        const uint64_t h2 = h1 ^ ((h1 << 6) + (h1 >> 2) + 0x9e3779b9ull + k.v);
        return static_cast<size_t>(h2);
    }
};

uint32_t bits_of(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

}  // namespace

// Loads the mesh, packed first and from tables otherwise, groups its faces by material and builds
// one indexed geometry for each group. Returns null for a bad tile number or when there is no
// database; a tile without drawable faces gives an empty geode.
osg::ref_ptr<osg::Geode> readTexturedMeshTile(vexa_t *ctx, int tile, int level, int mode)
{
    if (ctx == nullptr || ctx->tile == nullptr || tile < 0 || tile >= ctx->ntile) return nullptr;
    TileConnection c(ctx, qvb_scene::kTexturedLayer, tile);
    if (c.db() == nullptr) return nullptr;
    const tile_t &t = ctx->tile[tile];
    // Modes above 2 draw as mode 2.
    const bool textured = mode >= 2;
    const int shown_mode = textured ? 2 : mode;

    const Clock::time_point start = Clock::now();
    TexturedMesh mesh;
    TexturedStats stats;
    const bool packed = loadPackedTexturedMesh(c.db(), t, level, mesh, stats, textured);
    const double packed_seconds = seconds(Clock::now() - start);
    // The failed packed load has reset the stats, so the summary line shows zero bytes beside
    // packed=0.
    if (!packed) loadTexturedTables(c.db(), t, level, textured, mesh);
    const Clock::time_point loaded = Clock::now();
    double decode_seconds = 0;

    // Faces by material; faces of no material are not drawn.
    std::vector<std::vector<int>> by_material(static_cast<size_t>(mesh.material_count) + 1);
    for (int i = 0; i < static_cast<int>(mesh.faces.size()); ++i) {
        const int m = mesh.faces[static_cast<size_t>(i)].material;
        if (m >= 1 && m <= mesh.material_count) by_material[static_cast<size_t>(m)].push_back(i);
    }

    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    const int nv = static_cast<int>(mesh.vertices.size());
    const int nc = static_cast<int>(mesh.coords.size());
    // Shared by the geometries to reuse its memory, but its indexes belong to one geometry's
    // arrays, hence the clear at the end of each round.
    std::unordered_map<CornerKey, unsigned, CornerHash> corners;
    const osg::Vec3d origin = tile_origin(ctx, qvb_scene::kTexturedLayer, ctx);
    for (int m = 1; m <= mesh.material_count; ++m) {
        const std::vector<int> &list = by_material[static_cast<size_t>(m)];
        if (list.empty()) continue;
        osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
        osg::ref_ptr<osg::Vec3dArray> positions = new osg::Vec3dArray;
        osg::ref_ptr<osg::Vec3Array> normals = new osg::Vec3Array;
        osg::ref_ptr<osg::Vec2Array> coords = new osg::Vec2Array;
        osg::ref_ptr<osg::DrawElementsUInt> elements = new osg::DrawElementsUInt(osg::PrimitiveSet::TRIANGLES);
        elements->reserve(list.size() * 3);
        for (int index : list) {
            const TexturedFace &f = mesh.faces[static_cast<size_t>(index)];
            // A corner pointing outside the loaded arrays has nothing to draw.
            bool inside = true;
            for (int k = 0; k < 3; ++k) {
                inside = inside && f.v[k] >= 1 && f.v[k] <= nv;
                if (textured) inside = inside && f.t[k] >= 1 && f.t[k] <= nc;
            }
            if (!inside) continue;
            for (int k = 0; k < 3; ++k) {
                // Outside textured mode these stay 0, so the key comes down to the vertex number:
                // two triangles sharing an edge give 4 corners and 6 indexes.
                float u = 0, v = 0;
                if (textured) {
                    u = mesh.coords[static_cast<size_t>(f.t[k] - 1)].u;
                    v = mesh.coords[static_cast<size_t>(f.t[k] - 1)].v;
                }
                const CornerKey key{f.v[k], bits_of(u), bits_of(v)};
                // The size before the push is the new corner's index; a corner already known keeps
                // its old one. Positions must grow together with coords or normals, as one index
                // addresses both.
                auto [it, added] = corners.try_emplace(key, static_cast<unsigned>(positions->size()));
                if (added) {
                    const TexturedVertex &vx = mesh.vertices[static_cast<size_t>(f.v[k] - 1)];
                    // Positions are relative to the tile origin, so whatever places the geode has
                    // to add it back.
                    positions->push_back(osg::Vec3d(vx.x, vx.y, vx.z) - origin);
                    if (textured)
                        coords->push_back(osg::Vec2(u, v));
                    else
                        normals->push_back(osg::Vec3(vx.nx, vx.ny, vx.nz));
                }
                elements->push_back(it->second);
            }
        }
        geometry->setVertexArray(positions);
        osg::StateSet *state = geometry->getOrCreateStateSet();
        if (textured) {
            geometry->setTexCoordArray(0, coords);
            state->setAttribute(new osg::PolygonMode(osg::PolygonMode::FRONT_AND_BACK, osg::PolygonMode::FILL));
            const Clock::time_point decode_start = Clock::now();
            state->setTextureAttributeAndModes(0, material_texture(mesh.materials[static_cast<size_t>(m - 1)], level),
                                               osg::StateAttribute::ON);
            decode_seconds += seconds(Clock::now() - decode_start);
            // Textured geometry carries no normals, so it is drawn unlit.
            state->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
        } else {
            geometry->setNormalArray(normals, osg::Array::BIND_PER_VERTEX);
            osg::ref_ptr<osg::Vec4Array> white = new osg::Vec4Array;
            white->push_back(osg::Vec4(1, 1, 1, 1));
            geometry->setColorArray(white, osg::Array::BIND_OVERALL);
            state->setAttribute(new osg::PolygonMode(osg::PolygonMode::FRONT_AND_BACK,
                                                     mode == 0 ? osg::PolygonMode::LINE : osg::PolygonMode::FILL));
            state->setMode(GL_LIGHTING, osg::StateAttribute::ON);
        }
        geometry->addPrimitiveSet(elements);
        geode->addDrawable(geometry);
        corners.clear();
    }
    const Clock::time_point end = Clock::now();
    // Tiles are printed counting from 1, and the geometry time leaves out the decoding done inside
    // the same loop.
    std::fprintf(stderr,
                 "[QVB texture load] tile=%d level=%d mode=%d packed=%d faces=%d materials=%d "
                 "bytes=(v:%lld t:%lld uv:%lld atlas:%lld) seconds=(packed:%.3f geometry:%.3f decode:%.3f "
                 "total:%.3f)\n",
                 tile + 1, level, shown_mode, packed ? 1 : 0, static_cast<int>(mesh.faces.size()),
                 static_cast<int>(stats.material_chunks), stats.vertex_bytes, stats.face_bytes, stats.coord_bytes,
                 stats.material_bytes, packed_seconds, seconds(end - loaded) - decode_seconds, decode_seconds,
                 seconds(end - start));
    if (!textured) {
        osg::ref_ptr<osg::Material> material = new osg::Material;
        // Lets the white colour array set the diffuse part of the material under lighting.
        material->setColorMode(osg::Material::DIFFUSE);
        geode->getOrCreateStateSet()->setAttribute(material);
    }
    return geode;
}

}  // namespace qvb
