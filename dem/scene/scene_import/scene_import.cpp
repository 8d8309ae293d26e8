// A paged scene-graph model read back into the textured model
// (scene_import.h, osg_import_scene in dem.h).

#include "scene/scene_import/scene_import.h"

#include <osg/Geometry>
#include <osg/MatrixTransform>
#include <osg/ProxyNode>
#include <osg/Texture>
#include <osgDB/ReadFile>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "vexa/cameras.h"
#include "vexa/densestore.h"
#include "vexa/tinstore.h"

namespace varelto::scene {
namespace {

// Goes into the context's tincfg.loddepth. It equals the level of an unnamed top node, 23 - 13 =
// 10.
constexpr int kImportLodDepth = 10;

// The image's first slice as 8-bit RGB rows; false for a format we do not
// read (only 8-bit samples of grey, grey-alpha, RGB, RGBA, BGR and BGRA).
bool image_rgb(const osg::Image &image, std::vector<uint8_t> &rgb)
{
    if (image.data() == nullptr || image.s() < 1 || image.t() < 1 || image.getDataType() != GL_UNSIGNED_BYTE)
        return false;
    // step is the number of bytes per pixel, and r, g and b are byte offsets within it. Grey
    // formats point all three at byte 0, so the grey value is repeated and any alpha is dropped.
    int step = 0, r = 0, g = 1, b = 2;
    switch (image.getPixelFormat()) {
    case GL_LUMINANCE: step = 1; g = b = 0; break;
    case GL_LUMINANCE_ALPHA: step = 2; g = b = 0; break;
    case GL_RGB: step = 3; break;
    case GL_RGBA: step = 4; break;
    case GL_BGR: step = 3; r = 2; b = 0; break;
    case GL_BGRA: step = 4; r = 2; b = 0; break;
    default: return false;
    }
    const int w = image.s(), h = image.t();
    rgb.resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        // Each row start is asked of the image rather than computed from the width, because rows
        // may be padded.
        const unsigned char *row = image.data(0, y);
        uint8_t *out = &rgb[static_cast<size_t>(y) * w * 3];
        for (int x = 0; x < w; ++x, row += step, out += 3) {
            out[0] = row[r];
            out[1] = row[g];
            out[2] = row[b];
        }
    }
    return true;
}

// Stores the image as a PNG material of the tile; its id, 0 when it cannot.
int store_material(vexa_t *ctx, int tile, const std::string &name, const osg::Image &image)
{
    std::vector<uint8_t> rgb;
    if (!image_rgb(image, rgb)) return 0;
    uint8_t *png = nullptr;
    // The encoder allocates the PNG, which is released with std::free on every path below.
    const int size = vexa_save_tex(&png, 0, image.s(), image.t(), rgb.data());
    if (size <= 0 || png == nullptr) {
        std::free(png);
        return 0;
    }
    vexa_mat_t m{};
    // A name longer than the field is cut to fit; the caller's map still uses the full name as its
    // key.
    std::snprintf(m.name, sizeof m.name, "%s", name.c_str());
    m.image_kind = 0;
    m.image_size = size;
    // The material needs a buffer that safe_free can release, so the PNG is copied out of the
    // encoder's block.
    m.image = static_cast<uint8_t *>(safe_malloc(static_cast<uint64_t>(size)));
    if (m.image == nullptr) {
        std::free(png);
        return 0;
    }
    std::memcpy(m.image, png, static_cast<size_t>(size));
    std::free(png);
    const int id = vexa_insert_mat(ctx, tile, &m);
    // Only a refused insert, id 0, releases the buffer here; after a successful one it is left
    // allocated.
    if (id == 0) safe_free(m.image);
    return id;
}

// The geometry's material: the last image of the texture on unit 0, stored
// once per name; 0 without one.
int geometry_material(vexa_t *ctx, int tile, osg::Geometry &g, SceneMaterials &materials)
{
    const osg::StateSet *state = g.getStateSet();
    if (state == nullptr) return 0;
    const auto *texture =
        dynamic_cast<const osg::Texture *>(state->getTextureAttribute(0, osg::StateAttribute::TEXTURE));
    if (texture == nullptr) return 0;
    int id = 0;
    // A later image overrides an earlier one, but one that is null or cannot be stored leaves the
    // id found so far in place.
    for (unsigned i = 0; i < texture->getNumImages(); ++i) {
        const osg::Image *image = texture->getImage(i);
        if (image == nullptr) continue;
        std::string name = image->getFileName();
        if (name.empty()) {
            char key[40];
            // Without a file name the image object's address becomes the key, so geometries
            // sharing that object still share one material.
            std::snprintf(key, sizeof key, "#%p", static_cast<const void *>(image));
            name = key;
        }
        const auto found = materials.find(name);
        if (found != materials.end()) {
            id = found->second;
            continue;
        }
        const int stored = store_material(ctx, tile, name, *image);
        // A failure is not remembered in the map, so the next geometry with this image tries
        // again.
        if (stored == 0) continue;
        materials.emplace(name, stored);
        std::printf("%s\n", name.c_str());
        id = stored;
    }
    return id;
}

// The triangles of the geometry's TRIANGLES sets (draw arrays and element
// lists of every width) as corner indices checked against the vertex count.
std::vector<unsigned> triangle_corners(const osg::Geometry &g, unsigned nvertex)
{
    std::vector<unsigned> corners;
    for (unsigned s = 0; s < g.getNumPrimitiveSets(); ++s) {
        const osg::PrimitiveSet *p = g.getPrimitiveSet(s);
        if (p == nullptr) continue;
        const bool readable = p->getType() == osg::PrimitiveSet::DrawArraysPrimitiveType ||
                              p->getType() == osg::PrimitiveSet::DrawElementsUBytePrimitiveType ||
                              p->getType() == osg::PrimitiveSet::DrawElementsUShortPrimitiveType ||
                              p->getType() == osg::PrimitiveSet::DrawElementsUIntPrimitiveType;
        if (p->getMode() != GL_TRIANGLES || !readable) {
            std::printf("mode=%d,type=%d\n", static_cast<int>(p->getMode()), static_cast<int>(p->getType()));
            continue;
        }
        // Leftover indices are dropped: 8 indices give 2 triangles and the last two are ignored.
        const unsigned n = p->getNumIndices() / 3;
        for (unsigned k = 0; k < n; ++k) {
            // index() hides the kind of set: draw arrays answer first + k, element lists answer
            // the stored entry.
            const unsigned a = p->index(3 * k), b = p->index(3 * k + 1), c = p->index(3 * k + 2);
            // One bad index drops the whole triangle. add_geometry relies on this, since it turns
            // corners into stored indices without checking them again.
            if (a >= nvertex || b >= nvertex || c >= nvertex) continue;
            corners.insert(corners.end(), {a, b, c});
        }
    }
    return corners;
}

// Appends one geometry to the tile. All its vertices go in, even those no triangle uses, so that a
// corner index needs only a fixed offset to become an index into the tile's arrays. Geometry
// without float Vec3 positions or without a usable triangle returns early, before any material is
// stored.
void add_geometry(vexa_t *ctx, int tile, osg::Geometry &g, int level, SceneMaterials &materials,
                  const osg::Matrixd &to_project)
{
    const auto *vertices = dynamic_cast<const osg::Vec3Array *>(g.getVertexArray());
    if (vertices == nullptr || vertices->empty()) return;
    const unsigned nvertex = static_cast<unsigned>(vertices->size());
    const std::vector<unsigned> corners = triangle_corners(g, nvertex);
    if (corners.empty()) return;
    const auto *coords = dynamic_cast<const osg::Vec2Array *>(g.getTexCoordArray(0));
    // A coordinate array shorter than the vertex array is ignored as a whole, which keeps the
    // reads by vertex index below within bounds.
    if (coords != nullptr && coords->size() < nvertex) coords = nullptr;
    const auto *normals = dynamic_cast<const osg::Vec3Array *>(g.getNormalArray());
    // Normals are used only when there is one for each vertex, because they are read with the
    // vertex index.
    if (normals != nullptr && (g.getNormalBinding() != osg::Geometry::BIND_PER_VERTEX || normals->size() < nvertex))
        normals = nullptr;
    // Normals are directions: they take only the rotation, so the matrix's translation cannot
    // shift them.
    const osg::Matrixd turn = osg::Matrixd(to_project.getRotate());

    tile_t &t = ctx->tile[tile];
    const int ntri = static_cast<int>(corners.size() / 3);
    // Room for the whole geometry is asked for once, before the loops, and only where the current
    // capacity falls short.
    if (t.ntexvert + static_cast<int>(nvertex) > t.texvert_cap)
        vexa_reserve_texvert(ctx, tile, t.ntexvert + static_cast<int>(nvertex));
    if (t.ntextri + ntri > t.textri_cap) vexa_reserve_textri(ctx, tile, t.ntextri + ntri);
    if (t.ntex + static_cast<int>(nvertex) > t.tex_cap) vexa_reserve_tex(ctx, tile, t.ntex + static_cast<int>(nvertex));

    const int material = geometry_material(ctx, tile, g, materials);
    // References in triangles count from 1. With 100 vertices already stored the base is 101, so
    // corner 0 becomes 101 and corner 5 becomes 106. The bases must be read before the inserts
    // below add to the arrays.
    const int vertex_base = t.ntexvert + 1, coord_base = t.ntex + 1;
    for (unsigned k = 0; k < nvertex; ++k) {
        vertex_t v{};
        // The point is widened to double before the transform, so large project offsets do not
        // cost it precision. OSG multiplies row vectors, hence the point on the left.
        const osg::Vec3d p = osg::Vec3d((*vertices)[k]) * to_project;
        v.x = p.x();
        v.y = p.y();
        v.z = p.z();
        v.level = level;
        if (normals != nullptr) {
            osg::Vec3d n = osg::Vec3d((*normals)[k]) * turn;
            v.nx = n.x();
            v.ny = n.y();
            v.nz = n.z();
        }
        vexa_insert_texvert(ctx, tile, &v);
        // An entry is added for each vertex even without coordinates (u and v stay 0), so the same
        // corner index serves va and ta alike.
        vexa_tex_t c{};
        c.material = material;
        if (coords != nullptr) {
            c.u = (*coords)[k].x();
            c.v = (*coords)[k].y();
        }
        vexa_insert_tex(ctx, tile, &c);
    }
    for (size_t i = 0; i + 2 < corners.size(); i += 3) {
        vexa_textri_t f{};
        f.level = level;
        f.material = material;
        f.va = vertex_base + static_cast<int>(corners[i]);
        f.vb = vertex_base + static_cast<int>(corners[i + 1]);
        f.vc = vertex_base + static_cast<int>(corners[i + 2]);
        f.ta = coord_base + static_cast<int>(corners[i]);
        f.tb = coord_base + static_cast<int>(corners[i + 1]);
        f.tc = coord_base + static_cast<int>(corners[i + 2]);
        vexa_insert_textri(ctx, tile, &f);
    }
}

// The tile's root node: the proxy's loaded child, else the file read here.
osg::ref_ptr<osg::Node> tile_root(const osg::ProxyNode &proxy, unsigned i, const std::string &folder)
{
    // Child i is matched with file name i only when the counts agree, that is, when the proxy's
    // files were all loaded with the scene. The const is cast away because the import renames the
    // node and strips its drawables.
    if (proxy.getNumChildren() == proxy.getNumFileNames() && proxy.getChild(i) != nullptr)
        return const_cast<osg::Node *>(proxy.getChild(i));
    // The result is null when the file does not load; the caller then leaves the tile empty.
    return osgDB::readNodeFile(folder + proxy.getFileName(i));
}

// Replaces the context's tiling by `n` tiles in a row.
bool new_tiling(vexa_t *ctx, int n)
{
    // The new array is allocated before the old tiling is cleared, so running out of memory leaves
    // the context as it was.
    auto *tiles = static_cast<tile_t *>(safe_calloc(static_cast<uint64_t>(n), sizeof(tile_t)));
    if (tiles == nullptr) return false;
    vexa_clear_tile(ctx);
    ctx->tile = tiles;
    ctx->ntile = n;
    ctx->nx = n;
    ctx->ny = 1;
    ctx->nz = 1;
    ctx->tincfg.loddepth = kImportLodDepth;
    for (int i = 0; i < n; ++i) {
        // Ids count from 1 but positions from 0: three tiles get ids 1 to 3 at ix 0 to 2. The
        // other fields stay zero from the allocation.
        tiles[i].id = i + 1;
        tiles[i].ix = i;
    }
    return true;
}

// Reads every node of tile `i` into the tile's arrays.
void import_tile(vexa_t *ctx, int i, osg::Node &top, const std::string &folder, const osg::Matrixd &to_project)
{
    SceneMaterials materials;
    std::deque<osg::ref_ptr<osg::Node>> queue{&top};
    int level = 13;
    while (!queue.empty()) {
        osg::ref_ptr<osg::Node> node = queue.front();
        queue.pop_front();
        // The level passes from one removed node to the next in queue order, not from parent to
        // child. Without matching names it runs 13, 10, 13, 10.
        level = scene_node_level(node->getName().c_str(), level);
        const std::string cls = node->className();
        std::printf("deque remove %s,class=%s\n", node->getName().c_str(), cls.c_str());
        // Takes the geometry the node already holds, then queues the files it names. It uses the
        // level of the node just removed, also when the paged node is a child of a group.
        auto page = [&](osg::PagedLOD &lod) {
            scene_add_paged_lod(ctx, i, &lod, level, materials, to_project);
            // File name 0 is passed over; only the names from 1 on are loaded and queued.
            for (unsigned f = 1; f < lod.getNumFileNames(); ++f) {
                if (lod.getFileName(f).empty()) continue;
                // Names are resolved against the tile's own folder at every depth, not against the
                // folder of the file that mentions them.
                const std::string file = folder + lod.getFileName(f);
                osg::ref_ptr<osg::Node> next = osgDB::readNodeFile(file);
                if (!next) continue;  // a file that does not load is left out
                // The name must be set before the node is taken from the queue, because its level
                // is read from it then.
                next->setName(path_leaf(file));
                std::printf("deque add %s\n", next->getName().c_str());
                queue.push_back(next);
            }
            for (unsigned r = 0; r < lod.getNumRanges(); ++r)
                std::printf("%f,%f\n", lod.getMinRange(r), lod.getMaxRange(r));
        };
        // Classes are compared by exact name, so a subclass of Group such as MatrixTransform does
        // not enter this branch.
        if (cls == "Group") {
            osg::Group *group = node->asGroup();
            for (unsigned c = 0; c < group->getNumChildren(); ++c) {
                osg::Node *child = group->getChild(c);
                const std::string child_cls = child->className();
                // Only paged nodes and geodes are taken from a group. Any other child, a nested
                // group included, is reported and not entered.
                if (child_cls == "PagedLOD")
                    page(static_cast<osg::PagedLOD &>(*child));
                else if (child_cls == "Geode")
                    scene_add_geode(ctx, i, static_cast<osg::Geode *>(child), level, materials, to_project);
                else
                    std::printf("unkown class %s\n", child_cls.c_str());
            }
        } else if (cls == "PagedLOD") {
            page(static_cast<osg::PagedLOD &>(*node));
        } else if (cls == "Geode") {
            // A geode standing alone as a node goes in at level 0, whatever level its name gives.
            scene_add_geode(ctx, i, static_cast<osg::Geode *>(node.get()), 0, materials, to_project);
        }
    }
}

}  // namespace
}  // namespace varelto::scene

using namespace varelto::scene;

// The separator is kept so that a file name can be appended directly: "a/b/c.osgb" gives "a/b/",
// and a bare "c.osgb" gives an empty string, which leaves names relative to the working directory.
std::string path_folder(const std::string &path)
{
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string path_leaf(const std::string &path)
{
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// "Tile_3_L18_0" gives 23 - 18 = 5, so a higher L means a lower level. "Tile_+012_+005_L18" yields
// only one number before the match stops, so it falls back to 23 - before, as a null name does.
int scene_node_level(const char *name, int before)
{
    int tile = 0, level = 0;
    if (name != nullptr && std::sscanf(name, "Tile_%d_L%d_", &tile, &level) == 2) return 23 - level;
    return 23 - before;
}

// Drawables that are not geometries are skipped but removed with the rest. Removal waits until the
// loop is over, since it would shift the indices; afterwards a second visit to the geode adds
// nothing.
void scene_add_geode(vexa_t *ctx, int tile, osg::Geode *geode, int level, SceneMaterials &materials,
                     const osg::Matrixd &to_project)
{
    if (geode == nullptr) return;
    for (unsigned d = 0; d < geode->getNumDrawables(); ++d) {
        osg::Geometry *g = geode->getDrawable(d)->asGeometry();
        if (g != nullptr) add_geometry(ctx, tile, *g, level, materials, to_project);
    }
    geode->removeDrawables(0, geode->getNumDrawables());
}

void scene_add_paged_lod(vexa_t *ctx, int tile, osg::PagedLOD *node, int level, SceneMaterials &materials,
                         const osg::Matrixd &to_project)
{
    if (node == nullptr) return;
    for (unsigned c = 0; c < node->getNumChildren(); ++c) {
        osg::Node *child = node->getChild(c);
        if (child != nullptr && std::strcmp(child->className(), "Geode") == 0)
            scene_add_geode(ctx, tile, static_cast<osg::Geode *>(child), level, materials, to_project);
    }
}

// Returns 1 only when the scene was read and every export succeeded. The scene's shape, a matrix
// transform whose first child is a proxy naming the tile files, is checked before the context is
// touched, so an unsuitable file leaves the project unchanged.
int osg_import_scene(vexa_t *ctx, const char *path)
{
    if (ctx == nullptr || path == nullptr || path[0] == 0) return 0;
    osg::ref_ptr<osg::Node> node = osgDB::readNodeFile(path);
    auto *root = dynamic_cast<osg::MatrixTransform *>(node.get());
    if (root == nullptr) return 0;
    // This refers into the root node, which `node` keeps alive until the function returns.
    const osg::Matrixd &matrix = root->getMatrix();
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) std::printf("%f\t", matrix(r, c));
        std::printf("\n");
    }
    if (root->getNumChildren() < 1) return 0;
    auto *proxy = dynamic_cast<osg::ProxyNode *>(root->getChild(0));
    if (proxy == nullptr) return 0;
    const int n = static_cast<int>(proxy->getNumFileNames());
    if (n < 1) return 0;
    // For edition 2 a failed begin does not stop the import.
    if (!vexa_begin_export_tex(ctx) && ctx->edition != 2) return 0;
    if (!new_tiling(ctx, n)) {
        // The export has already begun here, so it has to be ended on this path too.
        vexa_end_export_tex(ctx);
        return 0;
    }
    vexa_begin_prog(ctx, n, "Importing scene tiles...");
    const std::string folder = path_folder(path);
    int result = 1;
    for (int i = 0; i < n; ++i) {
        const std::string name = proxy->getFileName(static_cast<unsigned>(i));
        std::printf("child[%d]:%s\n", i, name.c_str());
        // For the scene "out/main.osgb" and the name "Data/Tile_1/top.osgb" this is
        // "out/Data/Tile_1/", where the tile's finer files are looked up.
        const std::string tile_folder = path_folder(folder + name);
        osg::ref_ptr<osg::Node> top = tile_root(*proxy, static_cast<unsigned>(i), folder);
        if (top) {
            // The bounds must be taken before import_tile, which removes the drawables they are
            // computed from. They form a cube around the bounding sphere, so they may be larger
            // than the model. The radius is used unscaled, which fits a matrix that only turns and
            // moves.
            const osg::BoundingSphere bound = top->getBound();
            const osg::Vec3d centre = osg::Vec3d(bound.center()) * matrix;
            const double radius = bound.radius();
            tile_t &t = ctx->tile[i];
            t.minx = centre.x() - radius;
            t.miny = centre.y() - radius;
            t.minz = centre.z() - radius;
            t.maxx = centre.x() + radius;
            t.maxy = centre.y() + radius;
            t.maxz = centre.z() + radius;
            // The name keeps any folder part, and scene_node_level matches only from its first
            // character. "Data/Tile_1_L13" therefore counts as unnamed and gets 23 - 13 = 10.
            top->setName(name);
            import_tile(ctx, i, *top, tile_folder, matrix);
            // The finer levels came last: the store keeps the coarsest first.
            vexa_tex_sort(ctx, i);
        }
        // A failed tile is recorded in the result, but the remaining tiles are still imported. A
        // tile whose file did not load is exported too, without geometry.
        if (!vexa_export_tex(ctx, i)) result = 0;
        // Each tile's arrays are freed as soon as they are exported, so the import does not hold
        // the geometry of all tiles at once.
        vexa_free_tex(ctx, i);
        vexa_step_prog(ctx, nullptr);
    }
    std::fflush(stdout);
    if (!vexa_export_tile(ctx)) result = 0;
    if (!vexa_export_para(ctx)) result = 0;
    vexa_end_export_tex(ctx);
    vexa_end_prog(ctx);
    return result;
}
