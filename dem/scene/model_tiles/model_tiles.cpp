// The textured model as paged scene-graph tiles on disk (model_tiles.h).

#include "scene/model_tiles/model_tiles.h"

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/MatrixTransform>
#include <osg/PagedLOD>
#include <osg/PolygonMode>
#include <osg/ProxyNode>
#include <osg/Texture2D>
#include <osg/TriangleIndexFunctor>
#include <osgDB/FileNameUtils>
#include <osgDB/Registry>
#include <osgDB/WriteFile>
#include <osg/NodeVisitor>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/store/sqlite_db.h"
#include "vexa/cameras.h"
#include "vexa/densestore.h"
#include "vexa/tinstore.h"

namespace varelto::scene {
namespace {

namespace fs = std::filesystem;

// Inclusive lower bound: a version row holding 48 passes TexStore::open, 47 does not.
constexpr int kMinTexVersion = 48;

// One tile's textured model, either the loader's arrays or the rows read
// from the tables directly.
struct TileModel {
    // The pointers are borrowed. They point either into the loader's arrays, which last until
    // vexa_free_tex for the tile, or into TableBuffers, whose contents the next read_tables call
    // overwrites.
    const vertex_t *vertex = nullptr;
    int nvertex = 0;
    const vexa_textri_t *textri = nullptr;
    int ntextri = 0;
    const vexa_tex_t *tex = nullptr;
    int ntex = 0;
    const vexa_mat_t *mat = nullptr;
    int nmat = 0;
};

// Buffers of the direct table reads: they live for the whole call and only
// grow; each material's image is a block of its own, released per tile.
struct TableBuffers {
    // The vectors' sizes are high-water marks over the tiles read so far, not row counts: entries
    // past the current tile's count are leftovers of an earlier tile. Go by the counts in
    // TileModel.
    std::vector<vertex_t> vertex;
    std::vector<vexa_textri_t> textri;
    std::vector<vexa_tex_t> tex;
    std::vector<vexa_mat_t> mat;
    std::vector<std::vector<uint8_t>> images;
};

// Prefix "vertex_" with indices 3, 12, 0 gives "vertex_3_12_0". A negative index puts a minus sign
// into the name, which is why the queries put the table name in double quotes.
std::string table_name(const char *prefix, const tile_t &t)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s%d_%d_%d", prefix, t.ix, t.iy, t.iz);
    return name;
}

// Grows `rows` to the table's row count; false when the count cannot be read.
template <typename T>
bool size_rows(sqlite3 *db, const std::string &table, std::vector<T> &rows)
{
    SqliteStmt q(db, "select count(*) from \"" + table + "\";");
    if (!q.next()) return false;
    const int64_t n = q.column_int64(0);
    // TileModel keeps its counts as int, so a larger count is refused before it could be narrowed.
    if (n < 0 || n > INT32_MAX) return false;
    if (rows.size() < static_cast<size_t>(n)) rows.resize(static_cast<size_t>(n));
    return true;
}

// The four per-tile tables of older stores into the buffers; the counts
// actually read are the ones used.
bool read_tables(sqlite3 *db, const tile_t &t, TableBuffers &b, TileModel &m)
{
    // All four tables are sized before a row is read, so a missing table makes the call fail with
    // m still untouched.
    const std::string vt = table_name("vertex_", t), tt = table_name("tri_", t), ct = table_name("tex_", t),
                      mt = table_name("mat_", t);
    if (!size_rows(db, vt, b.vertex) || !size_rows(db, tt, b.textri) || !size_rows(db, ct, b.tex) ||
        !size_rows(db, mt, b.mat))
        return false;
    m = TileModel{};
    {
        SqliteStmt q(db, "select * from \"" + vt + "\";");
        int n = 0;
        // Both limits matter: the buffer may be longer than this table after a bigger tile, so the
        // end of the rows stops the loop, and the buffer size stops it should the table hold more
        // rows than were counted.
        while (n < static_cast<int>(b.vertex.size()) && q.next()) {
            vertex_t v{};
            // The query selects every column, so the values are taken by position and depend on
            // the column order of the stored table.
            v.id = q.column_int(0);
            v.x = q.column_double(1);
            v.y = q.column_double(2);
            v.z = q.column_double(3);
            v.nx = q.column_double(4);
            v.ny = q.column_double(5);
            v.nz = q.column_double(6);
            v.level = q.column_int(7);
            b.vertex[static_cast<size_t>(n++)] = v;
        }
        m.vertex = b.vertex.data();
        m.nvertex = n;
    }
    {
        SqliteStmt q(db, "select * from \"" + tt + "\";");
        int n = 0;
        // The nine integers fill vexa_textri_t in its declared member order; a reordered struct
        // would silently mix up corners, texture indices, material and level.
        while (n < static_cast<int>(b.textri.size()) && q.next())
            b.textri[static_cast<size_t>(n++)] =
                vexa_textri_t{q.column_int(0), q.column_int(1), q.column_int(2), q.column_int(3), q.column_int(4),
                              q.column_int(5), q.column_int(6), q.column_int(7), q.column_int(8)};
        m.textri = b.textri.data();
        m.ntextri = n;
    }
    {
        SqliteStmt q(db, "select * from \"" + ct + "\";");
        int n = 0;
        while (n < static_cast<int>(b.tex.size()) && q.next())
            b.tex[static_cast<size_t>(n++)] =
                vexa_tex_t{q.column_int(0), q.column_int(1), q.column_double(2), q.column_double(3)};
        m.tex = b.tex.data();
        m.ntex = n;
    }
    {
        SqliteStmt q(db, "select * from \"" + mt + "\";");
        // Releases the previous tile's images. The image pointers still standing in b.mat from
        // that tile are dead from here on, until the rows are rewritten below.
        b.images.clear();
        int n = 0;
        while (n < static_cast<int>(b.mat.size()) && q.next()) {
            vexa_mat_t r{};
            r.id = q.column_int(0);
            const std::string_view name = q.column_text(1);
            // The record was zeroed above and at most size - 1 bytes are copied, so a long name is
            // cut and still ends in a zero.
            std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name - 1));
            // Column 2 is not read. The bytes are copied into a block in images, so they outlive
            // the statement and, for a per-tile file, its connection.
            const auto blob = q.column_blob(3);
            b.images.emplace_back(blob.begin(), blob.end());
            r.image_size = static_cast<int32_t>(blob.size());
            r.image_kind = 0;
            b.mat[static_cast<size_t>(n++)] = r;
        }
        // The pointers are set once the list of images is complete; image k belongs to row k
        // because both were appended in the same pass.
        for (int k = 0; k < n; ++k) b.mat[static_cast<size_t>(k)].image = b.images[static_cast<size_t>(k)].data();
        m.mat = b.mat.data();
        m.nmat = n;
    }
    return true;
}

// The material's texture: its image decoded, or none when it does not decode.
osg::ref_ptr<osg::Texture2D> material_texture(const TileModel &m, int id)
{
    // Every early return hands back this texture object without an image, never null, so callers
    // can attach it unconditionally and test getImage() for a picture.
    osg::ref_ptr<osg::Texture2D> texture = new osg::Texture2D;
    if (id < 1 || id > m.nmat) return texture;
    // Material numbers are 1-based positions in the array; the id stored in the row is not
    // consulted. Material 1 is m.mat[0].
    const vexa_mat_t &mat = m.mat[id - 1];
    int width = 0, height = 0;
    uint8_t *pixels = nullptr;
    if (mat.image == nullptr || mat.image_size <= 0 ||
        !vexa_load_tex(mat.image, mat.image_size, mat.image_kind, &width, &height, &pixels) || pixels == nullptr) {
        // A decoder that reports failure may still have allocated pixels; freeing a null pointer
        // does nothing.
        std::free(pixels);
        return texture;
    }
    osg::ref_ptr<osg::Image> image = new osg::Image;
    char name[32];
    // The number keeps the pictures of one tile apart, as in "Image_3.png". Formats that do not
    // embed images use this name for the picture file in the tile's folder.
    std::snprintf(name, sizeof name, "Image_%d.png", id);
    image->setFileName(name);
    // The image takes ownership of pixels and releases them with free, so they must not be freed
    // here. The last argument is the row alignment: rows are packed, so an RGB row 5 pixels wide
    // takes 15 bytes, where an alignment of 4 would expect 16.
    image->setImage(width, height, 1, GL_RGBA, GL_RGB, GL_UNSIGNED_BYTE, pixels, osg::Image::USE_MALLOC_FREE, 1);
    texture->setImage(image.get());
    return texture;
}

// The corner's position relative to the tiling origin: subtracted in double,
// then narrowed.
osg::Vec3f relative(const vertex_t &v, const vexa_t *ctx)
{
    // A float near 4,500,000 has steps of 0.5, so narrowing a large map coordinate first would
    // lose the detail. With an origin of 4,500,000, the coordinate 4,500,000.123 becomes 0.123,
    // which a float holds finely.
    return osg::Vec3f(static_cast<float>(v.x - ctx->minx), static_cast<float>(v.y - ctx->miny),
                      static_cast<float>(v.z - ctx->minz));
}

// The geometry of the triangles [from, to) of level `level` and material
// `id`; their count in `count`.
osg::ref_ptr<osg::Geometry> level_geometry(const vexa_t *ctx, const TileModel &m, int from, int to, int level, int id,
                                           int &count)
{
    // Position and texture coordinate have separate indices in a triangle, so one vertex can need
    // different coordinates in different triangles. Each corner therefore gets its own entry in
    // all three arrays, which stay equally long.
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec3Array> normals = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec2Array> coords = new osg::Vec2Array;
    count = 0;
    for (int i = from; i < to; ++i) {
        const vexa_textri_t &f = m.textri[i];
        // The range alone does not guarantee the level: the caller's scan also passes over
        // triangles of a higher level that lie between those of this one.
        if (f.level != level || f.material != id) continue;
        const int v[3] = {f.va, f.vb, f.vc}, c[3] = {f.ta, f.tb, f.tc};
        bool valid = true;
        for (int k = 0; k < 3; ++k)
            valid = valid && v[k] >= 1 && v[k] <= m.nvertex && c[k] >= 1 && c[k] <= m.ntex;
        if (!valid) continue;  // a triangle naming no stored corner is left out
        for (int k = 0; k < 3; ++k) {
            const vertex_t &p = m.vertex[v[k] - 1];
            vertices->push_back(relative(p, ctx));
            normals->push_back(osg::Vec3f(static_cast<float>(p.nx), static_cast<float>(p.ny), static_cast<float>(p.nz)));
            const vexa_tex_t &t = m.tex[c[k] - 1];
            coords->push_back(osg::Vec2f(static_cast<float>(t.u), static_cast<float>(t.v)));
        }
        ++count;
    }
    std::printf("tri=%d\n", count);
    osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
    g->setVertexArray(vertices.get());
    g->setNormalArray(normals.get(), osg::Array::BIND_PER_VERTEX);
    g->setTexCoordArray(0, coords.get(), osg::Array::BIND_PER_VERTEX);
    // Counts vertices, not triangles: 2 kept triangles draw 6. With none kept the geometry is
    // still returned, drawing nothing.
    g->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, 3 * count));
    osg::StateSet *state = g->getOrCreateStateSet();
    state->setAttribute(new osg::PolygonMode(osg::PolygonMode::FRONT_AND_BACK, osg::PolygonMode::FILL));
    state->setTextureAttributeAndModes(0, material_texture(m, id).get(), osg::StateAttribute::ON);
    return g;
}

std::string tile_stem(const tile_t &t)
{
    // The sign counts towards the width of four: 3 becomes "+003", -12 becomes "-012", and 1234
    // simply grows to "+1234".
    char name[64];
    std::snprintf(name, sizeof name, "Tile_%+04d_%+04d_%+04d", t.ix, t.iy, t.iz);
    return name;
}

// The file name of level `level` of the tile (the top level without suffix).
std::string level_file(const tile_t &t, int level, int top, const std::string &ext)
{
    // With top 2, level 2 is the plain stem that the root file refers to, and levels 1 and 0 end
    // in "_L1" and "_L0".
    if (level == top) return tile_stem(t) + ext;
    return tile_stem(t) + "_L" + std::to_string(level) + ext;
}

// The texture data file of the single-file layout, held for the call.
class TexStore {
public:
    ~TexStore()
    {
        // The loader's import is ended only if it was begun, so a store that was never opened, or
        // failed on the way, can be destroyed like any other. This runs before db_ is destroyed.
        if (begun_) vexa_end_import_tex(ctx_);
    }
    // Opens the file, reads its version and opens the loader's connection.
    bool open(vexa_t *ctx)
    {
        ctx_ = ctx;
        char path[VEXA_DAT_PATH_MAX] = {0};
        vexa_get_dat_path(ctx, VEXA_DAT_TEX, path);
        // The key is set straight after opening, ahead of the version query, which is the first
        // read. A path left empty counts as a failure.
        if (path[0] == 0 || !db_.open(path, SQLITE_OPEN_READONLY) || !db_.key(ctx->data_key, sizeof ctx->data_key))
            return false;
        SqliteStmt q(db_.get(), "select * from version;");
        // An empty version table fails like a version that is too low.
        if (!q.next() || q.column_int(0) < kMinTexVersion) return false;
        begun_ = vexa_begin_import_tex(ctx) != 0;
        return begun_;
    }
    sqlite3 *db() const { return db_.get(); }

private:
    vexa_t *ctx_ = nullptr;
    SqliteDb db_;
    bool begun_ = false;
};

// The progress phase of the call.
class Progress {
public:
    // The phase is tied to the object's lifetime, so it ends on whichever return the caller takes.
    Progress(vexa_t *ctx, int total) : ctx_(ctx) { vexa_begin_prog(ctx, total, "Exporting model..."); }
    ~Progress() { vexa_end_prog(ctx_); }
    void step() { vexa_step_prog(ctx_, nullptr); }

private:
    vexa_t *ctx_;
};

// Writes every level file of tile `m`; false when one fails.
bool write_tile_levels(vexa_t *ctx, int m, const TileModel &model, const fs::path &folder, const std::string &ext,
                       Progress &progress)
{
    const tile_t &t = ctx->tile[m];
    // A negative depth counts as 0, which gives one file per tile. The caller computes the same
    // value for its progress total, so change both together.
    const int top = std::max(0, ctx->tincfg.loddepth);
    // Relative to the tiling origin like the vertices from relative(); otherwise viewing distances
    // would be measured from the wrong place.
    const osg::Vec3f centre(static_cast<float>((t.minx + t.maxx) / 2 - ctx->minx),
                            static_cast<float>((t.miny + t.maxy) / 2 - ctx->miny),
                            static_cast<float>((t.minz + t.maxz) / 2 - ctx->minz));
    const double dx = t.maxx - t.minx, dy = t.maxy - t.miny, dz = t.maxz - t.minz;
    // Half the diagonal of the tile's box, the radius of the sphere around it: a box of 3 x 4 x 12
    // has diagonal 13 and r 6.5.
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz) / 2;
    // Switching distance of the top level, halved after each level. With r 6.5 and top 2, level 2
    // shows from 26 outwards, level 1 from 13 to 26 and level 0 below 13.
    float range = static_cast<float>(std::pow(2.0, top) * r);
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options("WriteImageHint=IncludeData");
    // The x makes a file name out of the bare suffix. The comparison ignores case, so ".OSG" also
    // gets separate pictures.
    const bool embeds_images = osgDB::getLowerCaseFileExtension("x" + ext) != "osg";
    // Declared outside the level loop because a material can occur at several levels and its
    // picture serves them all.
    std::set<int> pictures;  // written beside the files
    // Index of the first triangle not yet consumed. The single pass relies on the triangles being
    // stored from the highest level down to 0: for levels 2, 2, 1, 0, 0 the ranges are [0, 2), [2,
    // 3) and [3, 5).
    int scan = 0;
    for (int level = top; level >= 0; --level) {
        int end = scan;
        std::set<int> materials;
        int start = scan;
        while (end < model.ntextri && model.textri[end].level > level) ++end;
        // Triangles above the current level have been skipped by now; at the first pass these are
        // levels beyond the configured depth, which no file holds.
        start = end;
        while (end < model.ntextri && model.textri[end].level >= level) {
            if (model.textri[end].level == level) materials.insert(model.textri[end].material);
            ++end;
        }
        std::printf("tile=%d,level=%d,mats=%d,index=%d,index1=%d\n", m, level, static_cast<int>(materials.size()),
                    scan, end);
        // The finest level has nothing to replace it, so it stays visible right up to the eye.
        const float near_end = level == 0 ? 0.0f : range;
        osg::ref_ptr<osg::PagedLOD> lod = new osg::PagedLOD;
        // Centre and radius are fixed by the tile's box rather than by the geometry, so all levels
        // of a tile measure the same distance and switch consistently, even a level without
        // triangles.
        lod->setCenterMode(osg::LOD::USER_DEFINED_CENTER);
        lod->setCenter(centre);
        lod->setRadius(static_cast<float>(r));
        lod->setRangeMode(osg::LOD::DISTANCE_FROM_EYE_POINT);
        osg::ref_ptr<osg::Geode> geode = new osg::Geode;
        for (int id : materials) {
            int count = 0;
            osg::ref_ptr<osg::Geometry> g = level_geometry(ctx, model, start, end, level, id, count);
            geode->addDrawable(g.get());
            // The .osg format names its images without holding them: each
            // picture is written once beside the tile's files.
            const auto *texture = dynamic_cast<const osg::Texture2D *>(
                g->getStateSet()->getTextureAttribute(0, osg::StateAttribute::TEXTURE));
            // The insert comes last in the condition, so a material is recorded only when its
            // picture is about to be written.
            if (!embeds_images && texture != nullptr && texture->getImage() != nullptr &&
                pictures.insert(id).second)
                osgDB::writeImageFile(*texture->getImage(), (folder / texture->getImage()->getFileName()).string());
        }
        lod->addChild(geode.get(), near_end, FLT_MAX);
        if (level > 0) {
            // A bare file name suffices because the finer file lies in the same folder. Its range
            // ends exactly where the geode's begins, so no distance shows a gap.
            lod->setFileName(1, level_file(t, level - 1, top, ext));
            lod->setRange(1, 0.0f, near_end);
        }
        const std::string file = (folder / level_file(t, level, top, ext)).string();
        const bool written = osgDB::writeNodeFile(*lod, file, options.get());
        if (!written) {
            std::fprintf(stderr, "OSG export failed to write tile: %s\n", file.c_str());
            std::fflush(stderr);
        }
        progress.step();
        if (!written) return false;
        // Also reached for a level without triangles, whose file is written with an empty geode so
        // that the chain down to level 0 stays unbroken.
        scan = end;
        range /= 2;
    }
    return true;
}

}  // namespace
}  // namespace varelto::scene

using namespace varelto;
using namespace varelto::scene;

int osg_write_model_tiles(vexa_t *ctx, const char *path, bool translate)
{
    if (ctx == nullptr || path == nullptr || path[0] == 0 || ctx->ntile < 1 || ctx->tile == nullptr) return 0;
    TexStore store;
    // Edition 2 keeps one data file per tile, opened inside the loop; the others share the single
    // file held by store for the whole call.
    const bool single_file = ctx->edition != 2;
    if (single_file && !store.open(ctx)) return 0;

    // Tiles beside the root file; a bare file name keeps them in the
    // current folder.
    const fs::path root_path(path);
    const fs::path root_folder = root_path.has_parent_path() ? root_path.parent_path() : fs::path(".");
    // Includes the dot. It is appended to every tile file name and decides their format.
    std::string ext = root_path.filename().extension().string();
    if (ext.empty()) ext = ".osg";

    const int top = std::max(0, ctx->tincfg.loddepth);
    Progress progress(ctx, (top + 1) * ctx->ntile);
    osg::ref_ptr<osg::ProxyNode> proxy = new osg::ProxyNode;
    // Whoever reads the root gets the top file of every tile at once; the finer levels are then
    // paged in by distance through each PagedLOD.
    proxy->setLoadingExternalReferenceMode(osg::ProxyNode::LOAD_IMMEDIATELY);
    int result = 1;
    unsigned entries = 0;
    // Outlives the loop so that later tiles reuse the memory already grown.
    TableBuffers buffers;
    char tex_path[VEXA_DAT_PATH_MAX] = {0};
    vexa_get_dat_path(ctx, VEXA_DAT_TEX, tex_path);

    for (int m = 0; m < ctx->ntile; ++m) {
        tile_t &t = ctx->tile[m];
        TileModel model;
        // The loader comes first. A load that fails, or yields no material, falls back to reading
        // the tables directly.
        const bool loaded = vexa_import_tex(ctx, m) == 1 && t.nmat > 0;
        // Declared per iteration, so a per-tile connection is closed before the next tile is
        // opened.
        SqliteDb own;
        if (loaded) {
            model = TileModel{t.texvert, t.ntexvert, t.textri, t.ntextri, t.tex, t.ntex, t.mat, t.nmat};
        } else {
            // Gives back whatever the unusable load left in the tile before the tables are read
            // into the separate buffers.
            vexa_free_tex(ctx, m);
            sqlite3 *db = store.db();
            if (!single_file) {
                // In this layout tex_path is only a prefix, and files are numbered from 1: tile 0
                // reads the prefix followed by "1.qvb".
                const std::string file = std::string(tex_path) + std::to_string(m + 1) + ".qvb";
                if (!own.open(file.c_str(), SQLITE_OPEN_READONLY) || !own.key(ctx->data_key, sizeof ctx->data_key))
                    continue;  // a tile without its own file: nothing to write
                db = own.get();
            }
            if (!read_tables(db, t, buffers, model)) model = TileModel{};
        }
        if (model.nmat < 1) {
            if (loaded) vexa_free_tex(ctx, m);
            progress.step();
            continue;
        }
        std::printf("it=%d,nmat=%d,ntri=%d,nvert=%d\n", m, model.nmat, model.ntextri, model.nvertex);
        const fs::path folder = root_folder / tile_stem(t);
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder)) {
            // The folder may be absent without a reported error, for example when a plain file has
            // the name; the message then still needs a cause.
            if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
            std::fprintf(stderr, "OSG export failed to create tile directory: %s (%s)\n", folder.string().c_str(),
                         ec.message().c_str());
            std::fflush(stderr);
            result = 0;
            if (loaded) vexa_free_tex(ctx, m);
            progress.step();
            continue;
        }
        // The counter advances only for tiles written in full, so the proxy's entries stay
        // consecutive. The name is relative to the root file, which lets the whole output be moved
        // together.
        if (write_tile_levels(ctx, m, model, folder, ext, progress))
            proxy->setFileName(entries++, tile_stem(t) + "/" + tile_stem(t) + ext);
        else
            result = 0;
        // Must come after the levels are written, because model points into the arrays released
        // here.
        if (loaded) vexa_free_tex(ctx, m);
    }
    std::fflush(stdout);

    osg::ref_ptr<osg::MatrixTransform> root = new osg::MatrixTransform;
    // Adds back, in double precision, the origin that relative() subtracted. Without translation
    // the model stays near zero.
    root->setMatrix(translate ? osg::Matrixd::translate(ctx->minx, ctx->miny, ctx->minz) : osg::Matrixd::identity());
    root->addChild(proxy.get());
    if (result == 1) {
        osg::ref_ptr<osgDB::Options> options = new osgDB::Options;
        bool written = false;
        // writeNodeFile picks its writer by the path's extension. Without one, the writer has to
        // be looked up and given a stream.
        if (root_path.filename().has_extension()) {
            written = osgDB::writeNodeFile(*root, path, options.get());
        } else {
            // A root path without an extension: written in the tiles' format.
            osgDB::ReaderWriter *writer = osgDB::Registry::instance()->getReaderWriterForExtension(ext.substr(1));
            std::ofstream out(root_path, std::ios::binary);
            written = writer != nullptr && out && writer->writeNode(*root, out, options.get()).success();
            // Closing flushes the last buffered bytes, so an error such as a full disk may show
            // only now; hence the second test after it.
            out.close();
            written = written && !out.fail();
        }
        if (!written) {
            std::fprintf(stderr, "OSG export failed to write root model: %s\n", path);
            std::fflush(stderr);
            result = 0;
        }
    }
    return result;
}

int osg_export_tex(vexa_t *ctx, const char *path)
{
    return osg_write_model_tiles(ctx, path, true);
}

namespace {

// The triangles of a node in world coordinates (doubles): every geometry's
// vertices under the matrices above it, and its triangles as index triples
// into them.
class TriangleCollector : public osg::NodeVisitor {
public:
    // Visits all children, including those a switch or a level-of-detail node would hide, so
    // several levels held in memory are all collected.
    TriangleCollector() : osg::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}

    struct Indices {
        std::vector<uint32_t> *out = nullptr;
        uint32_t base = 0;
        void operator()(unsigned a, unsigned b, unsigned c) const
        {
            // Triangles with a repeated index have no area; strips commonly use them as joints.
            if (a == b || b == c || a == c) return;
            out->insert(out->end(), {base + a, base + b, base + c});
        }
    };

    void apply(osg::Drawable &drawable) override
    {
        osg::Geometry *geometry = drawable.asGeometry();
        const osg::Array *array = geometry ? geometry->getVertexArray() : nullptr;
        if (array == nullptr || array->getNumElements() == 0) return;
        // The path starts at the node the visitor was sent to, so transforms above that node are
        // not applied.
        const osg::Matrixd world = osg::computeLocalToWorld(getNodePath());
        // Taken before this geometry's vertices are appended. With 100 vertices already collected,
        // its triangle 0, 1, 2 is stored as 100, 101, 102.
        const uint32_t base = static_cast<uint32_t>(vertices.size() / 3);
        for (unsigned i = 0; i < array->getNumElements(); ++i) {
            osg::Vec3d v;
            // The type is the same for all elements, so an array of another type returns at the
            // first one, before anything has been added.
            if (const auto *f = dynamic_cast<const osg::Vec3Array *>(array)) v = osg::Vec3d((*f)[i]);
            else if (const auto *d = dynamic_cast<const osg::Vec3dArray *>(array)) v = (*d)[i];
            else return;
            v = v * world;
            vertices.insert(vertices.end(), {v.x(), v.y(), v.z()});
        }
        osg::TriangleIndexFunctor<Indices> functor;
        // The functor template derives from Indices, so its fields are set directly. It breaks
        // strips, fans and quads down into single triangles.
        functor.out = &triangles;
        functor.base = base;
        geometry->accept(functor);
    }

    std::vector<double> vertices;     // x, y, z per vertex
    std::vector<uint32_t> triangles;  // three vertex indices per triangle
};

bool has_extension(const char *path, const char *ext)
{
    // ext must be given in lower case and without the dot.
    return osgDB::convertToLowerCase(osgDB::getFileExtension(path)) == ext;
}

// Binary little-endian PLY of the node's triangles: double vertices, faces
// as lists of three ints.
bool write_ply(const osg::Node &node, const char *path)
{
    TriangleCollector collect;
    // accept is not const, but the collector only reads the graph.
    const_cast<osg::Node &>(node).accept(collect);
    std::ofstream out(path, std::ios::binary);
    if (!out) return false;
    const size_t nv = collect.vertices.size() / 3, nf = collect.triangles.size() / 3;
    // The header states both counts ahead of the data, so everything is collected before writing
    // starts. A vertex takes 24 bytes and a face 13: 4 vertices and 2 faces make 96 + 26 bytes.
    out << "ply\nformat binary_little_endian 1.0\nelement vertex " << nv
        << "\nproperty double x\nproperty double y\nproperty double z\nelement face " << nf
        << "\nproperty list uchar int vertex_indices\nend_header\n";
    out.write(reinterpret_cast<const char *>(collect.vertices.data()),
              static_cast<std::streamsize>(collect.vertices.size() * sizeof(double)));
    for (size_t f = 0; f < nf; ++f) {
        const unsigned char three = 3;
        const int32_t idx[3] = {static_cast<int32_t>(collect.triangles[3 * f]),
                                static_cast<int32_t>(collect.triangles[3 * f + 1]),
                                static_cast<int32_t>(collect.triangles[3 * f + 2])};
        // Written in two parts because a struct of one byte and three ints would be padded to 16
        // bytes.
        out.write(reinterpret_cast<const char *>(&three), 1);
        out.write(reinterpret_cast<const char *>(idx), sizeof idx);
    }
    // Pushes out buffered data so that a late write error is seen in the returned state.
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

int osg_export_model(vexa_t * /*ctx*/, const osg::Node *node, const char *path)
{
    if (node == nullptr || path == nullptr || path[0] == 0) return 0;
    // The scene graph's PLY plug-in only reads: its triangles are written here.
    if (has_extension(path, "ply")) return write_ply(*node, path) ? 1 : 0;
    return osgDB::writeNodeFile(*node, path, osgDB::Registry::instance()->getOptions()) ? 1 : 0;
}
