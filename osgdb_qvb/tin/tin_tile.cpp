// TIN tiles: the untextured mesh of one spatial tile at a level of detail, in
// one of four display modes (0 wireframe, 1 shaded, 2 vertex colours, 3 and
// above vertex colours unlit).

#include <osg/Geometry>
#include <osg/Material>
#include <osg/PolygonMode>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "builders.h"
#include "frame/tile_frame.h"
#include "scene/tile_names.h"
#include "tin/level_choice.h"

namespace qvb {
namespace {

// A packed triangle record: the level lies at byte 4 and three 4-byte vertex ids at bytes 8 to 19.
// The first four bytes are not read here.
constexpr int kTriBytes = 20;
constexpr float kGrey = 0.72f;

// Slots are filled by vertex id, so one that no record names keeps these defaults: the zero point,
// a zero normal and no colour.
struct TinVertex {
    double x = 0, y = 0, z = 0;
    float nx = 0, ny = 0, nz = 0;
    int level = 0;
    uint8_t red = 0, green = 0, blue = 0, coloured = 0;
};
// The corners are 1-based vertex ids, so corner id 1 means vertices[0]. The loaders store them
// unchecked, and readTinTile tests their range before use.
struct TinTriangle {
    int level = 0;
    int v[3] = {0, 0, 0};
};

std::string table_suffix(const tile_t &t)
{
    return std::to_string(t.ix) + "_" + std::to_string(t.iy) + "_" + std::to_string(t.iz);
}

// Reads the tile's packed object: stream 1 holds vertices, stream 2 triangles. False means that
// the object is absent or does not fit its expected layout, and the output vectors are then
// untouched. A packed object without triangles still returns true, so the tables are not consulted
// for it.
bool load_packed_tin(sqlite3 *db, const tile_t &t, int level, std::vector<TinVertex> &vertices,
                     std::vector<TinTriangle> &triangles)
{
    int format = 0;
    int64_t generation = 0, items = 0;
    if (!vexa_packed_object_info(db, "tin", t.ix, t.iy, t.iz, 0, &format, &generation, &items) || format < 1 ||
        format > 3)
        return false;
    void *raw_v = nullptr, *raw_t = nullptr;
    int64_t vbytes = 0, nv = 0, tbytes = 0, nt = 0;
    const bool read_v = vexa_packed_read_stream(db, "tin", t.ix, t.iy, t.iz, 0, generation, 1, &raw_v, &vbytes, &nv);
    // The buffer gets its owner before the result is tested, so a failed read that still handed
    // back memory frees it too.
    std::unique_ptr<unsigned char, FreeDeleter> vdata(static_cast<unsigned char *>(raw_v));
    if (!read_v) return false;
    const bool read_t = vexa_packed_read_stream(db, "tin", t.ix, t.iy, t.iz, 0, generation, 2, &raw_t, &tbytes, &nt);
    std::unique_ptr<unsigned char, FreeDeleter> tdata(static_cast<unsigned char *>(raw_t));
    // Format 1 is id 4 + position 3 x 8 + normal 3 x 4 + level 4 = 44 bytes. Formats 2 and 3 add
    // red, green, blue and the coloured flag, which makes 48.
    const int vertex_bytes = format == 1 ? 44 : 48;
    // The loops below index the raw buffers without further checks, so the byte sizes must match
    // the counts exactly: 10 triangles need 200 bytes. The range tests come before the products,
    // which therefore cannot overflow 64 bits.
    if (!read_t || nt != items || nv > INT32_MAX || nt > INT32_MAX || nv < 0 || nt < 0 ||
        vbytes != nv * vertex_bytes || tbytes != nt * kTriBytes)
        return false;

    vertices.assign(static_cast<size_t>(nv), TinVertex{});
    for (int64_t i = 0; i < nv; ++i) {
        const unsigned char *p = vdata.get() + i * vertex_bytes;
        int32_t id = 0;
        std::memcpy(&id, p, 4);
        // Records may come in any order because the id picks the slot. An id outside 1..nv would
        // write past the array, so its record is dropped.
        if (id < 1 || id > nv) continue;
        TinVertex &v = vertices[static_cast<size_t>(id - 1)];
        std::memcpy(&v.x, p + 4, 8);
        std::memcpy(&v.y, p + 12, 8);
        std::memcpy(&v.z, p + 20, 8);
        std::memcpy(&v.nx, p + 28, 4);
        std::memcpy(&v.ny, p + 32, 4);
        std::memcpy(&v.nz, p + 36, 4);
        std::memcpy(&v.level, p + 40, 4);
        if (format != 1) {
            v.red = p[44];
            v.green = p[45];
            v.blue = p[46];
            v.coloured = p[47];
        }
    }
    // A first pass over the triangles finds the level to serve, since the choice needs all stored
    // levels. With 1, 2 and 5 stored, a request for 3 gets 2; with only 5 and 7 stored it gets 5.
    LevelChoice choice(level);
    for (int64_t i = 0; i < nt; ++i) {
        int32_t l = 0;
        std::memcpy(&l, tdata.get() + i * kTriBytes + 4, 4);
        choice.see(l);
    }
    const int chosen = choice.chosen();
    triangles.clear();
    for (int64_t i = 0; i < nt; ++i) {
        const unsigned char *p = tdata.get() + i * kTriBytes;
        TinTriangle tri;
        std::memcpy(&tri.level, p + 4, 4);
        if (tri.level != chosen) continue;
        std::memcpy(tri.v, p + 8, 12);
        triangles.push_back(tri);
    }
    return true;
}

// Fallback for tiles without a usable packed object. Unlike the packed path it takes triangles of
// exactly the requested level and picks no nearby one, so the result can be empty.
void load_tables(sqlite3 *db, const tile_t &t, int level, std::vector<TinVertex> &vertices,
                 std::vector<TinTriangle> &triangles)
{
    const std::string suffix = table_suffix(t);
    int n = 0;
    {
        // The row count sizes the array that ids index. If the query yields no row, n stays 0 and
        // the id test below drops all vertices.
        Statement q(db, "select count(*) from vertex_" + suffix + ";");
        if (q.step()) n = std::max(0, q.int_at(0));
    }
    vertices.assign(static_cast<size_t>(n), TinVertex{});
    Statement qv(db, "select * from vertex_" + suffix + ";");
    while (qv.step()) {
        const int columns = qv.columns();
        if (columns < 7) break;
        const int l = columns >= 8 ? qv.int_at(7) : 0;
        // Vertices of higher levels are kept because triangles of this level may refer to them.
        // The first lower level ends the read, so the rows must be stored from the highest level
        // down.
        if (l < level) break;
        const int id = qv.int_at(0);
        if (id < 1 || id > n) continue;
        TinVertex &v = vertices[static_cast<size_t>(id - 1)];
        v.x = qv.double_at(1);
        v.y = qv.double_at(2);
        v.z = qv.double_at(3);
        v.nx = static_cast<float>(qv.double_at(4));
        v.ny = static_cast<float>(qv.double_at(5));
        v.nz = static_cast<float>(qv.double_at(6));
        v.level = l;
        // Colours take columns 8 to 11, so at least 12 columns must be there; narrower tables
        // leave the vertex uncoloured.
        if (columns > 11) {
            v.red = static_cast<uint8_t>(qv.int_at(8));
            v.green = static_cast<uint8_t>(qv.int_at(9));
            v.blue = static_cast<uint8_t>(qv.int_at(10));
            v.coloured = static_cast<uint8_t>(qv.int_at(11));
        }
    }
    triangles.clear();
    Statement qt(db, "select * from tri_" + suffix + ";");
    while (qt.step()) {
        const int columns = qt.columns();
        if (columns < 4) break;
        const int l = columns >= 5 ? qt.int_at(4) : 0;
        // The same descending order is relied on here: higher levels are passed over, and the
        // first lower one ends the read.
        if (l < level) break;
        if (l != level) continue;
        TinTriangle tri;
        tri.level = l;
        for (int k = 0; k < 3; ++k) tri.v[k] = qt.int_at(1 + k);
        triangles.push_back(tri);
    }
}

}  // namespace

// Builds the drawable from whichever store answers. Null means bad arguments or no connection; a
// tile without triangles gives a geode whose geometry has no vertices.
osg::ref_ptr<osg::Geode> readTinTile(vexa_t *ctx, int tile, int level, int mode)
{
    if (ctx == nullptr || ctx->tile == nullptr || tile < 0 || tile >= ctx->ntile) return nullptr;
    TileConnection c(ctx, qvb_scene::kTinLayer, tile);
    if (c.db() == nullptr) return nullptr;
    const tile_t &t = ctx->tile[tile];

    std::vector<TinVertex> vertices;
    std::vector<TinTriangle> triangles;
    if (!load_packed_tin(c.db(), t, level, vertices, triangles)) load_tables(c.db(), t, level, vertices, triangles);

    const bool per_vertex_colour = mode >= 2;
    osg::ref_ptr<osg::Vec3dArray> positions = new osg::Vec3dArray;
    osg::ref_ptr<osg::Vec3Array> normals = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array;
    positions->reserve(triangles.size() * 3);
    normals->reserve(triangles.size() * 3);
    if (per_vertex_colour) colours->reserve(triangles.size() * 3);
    const int nv = static_cast<int>(vertices.size());
    const osg::Vec3d origin = tile_origin(ctx, qvb_scene::kTinLayer, ctx);
    // Corners are written out per triangle without an index array, so two triangles that share an
    // edge give 6 positions from 4 vertices. The position, normal and per-vertex colour arrays
    // must grow in step.
    for (const TinTriangle &tri : triangles) {
        // A corner without a vertex has nothing to draw: the triangle is skipped.
        if (tri.v[0] < 1 || tri.v[0] > nv || tri.v[1] < 1 || tri.v[1] > nv || tri.v[2] < 1 || tri.v[2] > nv)
            continue;
        for (int k = 0; k < 3; ++k) {
            const TinVertex &v = vertices[static_cast<size_t>(tri.v[k] - 1)];
            // The origin is subtracted in doubles, so large map coordinates keep their precision.
            positions->push_back(osg::Vec3d(v.x, v.y, v.z) - origin);
            normals->push_back(osg::Vec3(v.nx, v.ny, v.nz));
            if (per_vertex_colour)
                colours->push_back(v.coloured ? osg::Vec4(v.red / 255.0f, v.green / 255.0f, v.blue / 255.0f, 1.0f)
                                              : osg::Vec4(kGrey, kGrey, kGrey, 1.0f));
        }
    }
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(positions);
    geometry->setNormalArray(normals, osg::Array::BIND_PER_VERTEX);
    if (per_vertex_colour) {
        geometry->setColorArray(colours, osg::Array::BIND_PER_VERTEX);
    } else {
        // The array is still empty in modes 0 and 1, so this white is the single entry that an
        // overall binding reads.
        colours->push_back(osg::Vec4(1, 1, 1, 1));
        geometry->setColorArray(colours, osg::Array::BIND_OVERALL);
    }
    // The count comes from the positions written, not from the triangle list, because skipped
    // triangles add none.
    geometry->addPrimitiveSet(
        new osg::DrawArrays(osg::PrimitiveSet::TRIANGLES, 0, static_cast<GLsizei>(positions->size())));
    osg::StateSet *state = geometry->getOrCreateStateSet();
    state->setAttribute(new osg::PolygonMode(osg::PolygonMode::FRONT_AND_BACK,
                                             mode == 0 ? osg::PolygonMode::LINE : osg::PolygonMode::FILL));
    state->setMode(GL_LIGHTING, mode >= 3 ? osg::StateAttribute::OFF : osg::StateAttribute::ON);

    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(geometry);
    osg::ref_ptr<osg::Material> material = new osg::Material;
    // With lighting on, OpenGL takes colours from the material; this mode lets the colour array
    // drive its diffuse part, without which the vertex colours of mode 2 would not show.
    material->setColorMode(osg::Material::DIFFUSE);
    geode->getOrCreateStateSet()->setAttribute(material);
    return geode;
}

}  // namespace qvb
