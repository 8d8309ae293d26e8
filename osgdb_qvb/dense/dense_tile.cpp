// Dense point tiles: the points of one spatial tile down to a level of
// detail, coloured, as one point geometry.

#include <osg/Geometry>
#include <osg/Point>

#include <cstring>
#include <memory>
#include <string>

#include "builders.h"
#include "frame/tile_frame.h"
#include "scene/tile_names.h"

namespace qvb {
namespace {

// Turns one tile's stored points into a drawable point cloud. The entry point opens the tile's
// connection, then picks a reader by how the tile is stored: one packed stream, or a table of its
// own. Both readers fill the same PointArrays, whose origin must be set first, and both stop at
// the first point below the wanted level. The filled arrays then become the vertices, colours and
// normals of one geometry.
constexpr int kPointBytes = 60;
constexpr int kFirstLevelVersion = 47;

// Positions relative to the layer's origin, subtracted in double.
struct PointArrays {
    osg::Vec3d origin;
    osg::ref_ptr<osg::Vec3dArray> positions = new osg::Vec3dArray;
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array;
    osg::ref_ptr<osg::Vec3Array> normals = new osg::Vec3Array;

    void add(double x, double y, double z, float nx, float ny, float nz, int r, int g, int b)
    {
        // Large map coordinates lose detail in float, so the difference is taken and kept in
        // double: 500000.25 less an origin of 500000 stays exactly 0.25.
        positions->push_back(osg::Vec3d(x, y, z) - origin);
        normals->push_back(osg::Vec3(nx, ny, nz));
        // The mask keeps the low eight bits, so a stored 256 becomes 0 and -1 becomes 255; 51
        // gives 0.2.
        colours->push_back(osg::Vec4((r & 255) / 255.0f, (g & 255) / 255.0f, (b & 255) / 255.0f, 1.0f));
    }
};

void read_packed(sqlite3 *db, const tile_t &t, int64_t generation, int64_t items, int level, PointArrays &out)
{
    void *raw = nullptr;
    int64_t bytes = 0, count = 0;
    if (!vexa_packed_read_stream(db, "dense_point", t.ix, t.iy, t.iz, 0, generation, 5, &raw, &bytes, &count))
        return;
    // Takes ownership before the size checks, so their early return frees the buffer as well.
    std::unique_ptr<unsigned char, FreeDeleter> data(static_cast<unsigned char *>(raw));
    // The stream must hold as many points as the object's record says, at exactly 60 bytes each: 3
    // points need 180 bytes. On a mismatch the tile stays empty.
    if (count != items || count <= 0 || bytes != count * kPointBytes) return;
    for (int64_t i = 0; i < count; ++i) {
        const unsigned char *p = data.get() + i * kPointBytes;
        double xyz[3];
        float n[3];
        int32_t point_level = 0;
        // Copied bytewise because the doubles start at offset 4 of a 60-byte record and so aren't
        // aligned.
        std::memcpy(xyz, p + 4, 24);
        std::memcpy(n, p + 28, 12);
        std::memcpy(&point_level, p + 48, 4);
        // Stopping, not skipping, relies on points being stored with the highest level first. With
        // levels 3, 2, 1, 0 and level 2 wanted, the first two are taken.
        if (point_level < level) break;
        out.add(xyz[0], xyz[1], xyz[2], n[0], n[1], n[2], p[56], p[57], p[58]);
    }
}

void read_table(sqlite3 *db, int version, const tile_t &t, int level, PointArrays &out)
{
    Statement q(db, "select * from dpoint_" + std::to_string(t.ix) + "_" + std::to_string(t.iy) + "_" +
                        std::to_string(t.iz) + ";");
    const bool levels = version >= kFirstLevelVersion;
    while (q.step()) {
        if (q.columns() < 10) break;
        // Tables before version 47, or without a twelfth column, count as level 0 throughout:
        // level 0 reads them whole, level 1 and above read nothing.
        const int point_level = levels && q.columns() > 11 ? q.int_at(11) : 0;
        if (point_level < level) break;
        out.add(q.double_at(1), q.double_at(2), q.double_at(3), static_cast<float>(q.double_at(4)),
                static_cast<float>(q.double_at(5)), static_cast<float>(q.double_at(6)), q.int_at(7), q.int_at(8),
                q.int_at(9));
    }
}

}  // namespace

osg::ref_ptr<osg::Geode> readDensePointTile(vexa_t *ctx, int tile, int level)
{
    if (ctx == nullptr || ctx->tile == nullptr || tile < 0 || tile >= ctx->ntile) return nullptr;
    TileConnection c(ctx, qvb_scene::kDenseLayer, tile);
    if (c.db() == nullptr) return nullptr;
    const tile_t &t = ctx->tile[tile];

    PointArrays points;
    points.origin = tile_origin(ctx, qvb_scene::kDenseLayer, ctx);
    int format = 0;
    int64_t generation = 0, items = 0;
    // Anything but a packed object of format 1 falls back to the table reader.
    if (vexa_packed_object_info(c.db(), "dense_point", t.ix, t.iy, t.iz, 0, &format, &generation, &items) &&
        format == 1)
        read_packed(c.db(), t, generation, items, level, points);
    else
        read_table(c.db(), c.version(), t, level, points);

    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(points.positions);
    geometry->setColorArray(points.colours, osg::Array::BIND_PER_VERTEX);
    geometry->setNormalArray(points.normals, osg::Array::BIND_PER_VERTEX);
    // A tile without points still yields a geode, with a draw count of 0; null is kept for a bad
    // index or no connection.
    geometry->addPrimitiveSet(
        new osg::DrawArrays(osg::PrimitiveSet::POINTS, 0, static_cast<GLsizei>(points.positions->size())));
    osg::StateSet *state = geometry->getOrCreateStateSet();
    state->setAttribute(new osg::Point(4.0f));
    state->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(geometry);
    return geode;
}

}  // namespace qvb
