// The dense, TIN and textured tiles that the reader builds from small
// packed objects and legacy tables: the level each request gets, the
// stored-size checks, the display modes and the textures.

#include <osg/Material>
#include <osg/PolygonMode>
#include <osg/Texture2D>
#include <zlib.h>

#include "testing/qvb_project.h"

namespace {

using qvb_test::first_geometry;
using qvb_test::put;
using qvb_test::QvbProject;
using qvb_test::read_tile;
using qvb_test::write_packed;

// --- Dense points -----------------------------------------------------------

std::vector<unsigned char> dense_points(const std::vector<int> &levels)
{
    // Each record is 60 bytes: id at 0, position as three doubles at 4, normal as three floats at
    // 28, level at 48 and the colour bytes at 56 to 58. The remaining bytes stay zero. memcpy is
    // used because the doubles start at offset 4 and are not aligned.
    std::vector<unsigned char> out;
    for (size_t i = 0; i < levels.size(); ++i) {
        std::vector<unsigned char> item(60, 0);
        const int32_t id = static_cast<int32_t>(i + 1);
        const double xyz[3] = {double(i), 2.0 * i, 3.0};
        const float n[3] = {0, 0, 1};
        std::memcpy(item.data(), &id, 4);
        std::memcpy(item.data() + 4, xyz, 24);
        std::memcpy(item.data() + 28, n, 12);
        std::memcpy(item.data() + 48, &levels[i], 4);
        // 128 is neither end of the range, so the test can see the division by 255: 128 / 255 is
        // about 0.50196.
        item[56] = 255;
        item[57] = 128;
        item[58] = 0;
        out.insert(out.end(), item.begin(), item.end());
    }
    return out;
}

// Returns the largest size_t when there is no geometry at all, so that case cannot pass for a
// geometry with zero points.
size_t point_count(const qvb_test::ReadOutcome &r)
{
    osg::Geometry *g = first_geometry(r.geode.get());
    return g != nullptr ? g->getVertexArray()->getNumElements() : size_t(-1);
}

TEST(QvbMeshTiles, DensePointsDownToTheLevelAsked)
{
    QvbProject p;
    p.set_tiles(2);
    sqlite3 *db = p.create_file(p.dat_path(VEXA_DAT_DENSE), 78);
    ASSERT_NE(db, nullptr);
    // The levels are stored in decreasing order, and a request for level L is expected to draw the
    // points whose level is at least L.
    write_packed(db, "dense_point", 0, 1, 5, {{5, dense_points({3, 3, 2, 0, 0}), 5}});
    // Tile 1: 10 items whose stream is one byte short.
    std::vector<unsigned char> short_stream = dense_points(std::vector<int>(10, 0));
    // Ten records need 600 bytes. The stored count still says 10, so the size and the count
    // disagree by one byte.
    short_stream.resize(599);
    write_packed(db, "dense_point", 1, 1, 10, {{5, short_stream, 10}});
    // The writing connection is closed before the pool opens the same file, so the reader meets
    // finished data.
    sqlite3_close(db);
    ASSERT_TRUE(p.open_pool(qvb_scene::kDenseLayer, VEXA_DAT_DENSE));
    ASSERT_TRUE(qvb_scene::register_layer(p.ctx(), qvb_scene::kDenseLayer, p.ctx()));
    auto name = [&](int tile, int level) { return qvb_scene::tile_name(p.ctx(), 0, tile, level, 0); };

    // From levels 3, 3, 2, 0, 0: level 0 takes all five, levels 1 and 2 take the first three,
    // level 3 takes two and level 4 none.
    const size_t expected[5] = {5, 3, 3, 2, 0};
    for (int level = 0; level <= 4; ++level) EXPECT_EQ(point_count(read_tile(name(0, level))), expected[level]) << level;
    const auto r = read_tile(name(0, 0));
    osg::Geometry *g = first_geometry(r.geode.get());
    const osg::Vec4 c = (*dynamic_cast<osg::Vec4Array *>(g->getColorArray()))[0];
    EXPECT_FLOAT_EQ(c.r(), 1.0f);
    EXPECT_NEAR(c.g(), 0.50196, 1e-5);
    EXPECT_FLOAT_EQ(c.b(), 0.0f);
    EXPECT_EQ(g->getColorArray()->getBinding(), osg::Array::BIND_PER_VERTEX);
    // A short stream is rejected as a whole: the result is 0 points, not the nine complete
    // records. The geometry itself is still there, or the count would be size_t(-1).
    EXPECT_EQ(point_count(read_tile(name(1, 0))), 0u);
}

// The file has version 46 and holds its points in a plain table, with no packed object. The table
// has no level column, so both points are expected at level 0 and none at level 1.
TEST(QvbMeshTiles, DenseTableOfAnOldFileShowsOnlyAtLevelZero)
{
    QvbProject p;
    p.set_tiles(1);
    sqlite3 *db = p.create_file(p.dat_path(VEXA_DAT_DENSE), 46);
    ASSERT_NE(db, nullptr);
    QvbProject::exec(db, "create table dpoint_0_0_0(id,x,y,z,nx,ny,nz,r,g,b);"
                         "insert into dpoint_0_0_0 values(1,0,0,0,0,0,1,1,2,3);"
                         "insert into dpoint_0_0_0 values(2,1,0,0,0,0,1,1,2,3);");
    sqlite3_close(db);
    ASSERT_TRUE(p.open_pool(qvb_scene::kDenseLayer, VEXA_DAT_DENSE));
    ASSERT_TRUE(qvb_scene::register_layer(p.ctx(), qvb_scene::kDenseLayer, p.ctx()));
    EXPECT_EQ(point_count(read_tile(qvb_scene::tile_name(p.ctx(), 0, 0, 0, 0))), 2u);
    EXPECT_EQ(point_count(read_tile(qvb_scene::tile_name(p.ctx(), 0, 0, 1, 0))), 0u);
}

// --- TIN ----------------------------------------------------------------------

// Vertex i + 1 at (i, 0, 0); colour flag on odd ids.
std::vector<unsigned char> tin_vertices(int n, int format)
{
    // A record is 44 bytes in format 1: id, three doubles, three floats and one integer. Other
    // formats add three colour bytes and a flag, which makes 48.
    std::vector<unsigned char> out;
    for (int i = 0; i < n; ++i) {
        put(out, int32_t(i + 1));
        put(out, double(i));
        put(out, 0.0);
        put(out, 0.0);
        put(out, 0.0f);
        put(out, 0.0f);
        put(out, 1.0f);
        put(out, int32_t(0));
        if (format != 1) {
            out.push_back(200);
            out.push_back(100);
            out.push_back(50);
            // The flag says whether the vertex has a colour of its own: ids 1, 3, 5 get 1 and ids
            // 2, 4, 6 get 0, so one triangle on neighbouring ids covers both cases.
            out.push_back((i + 1) % 2);
        }
    }
    return out;
}

// One triangle per level listed, on vertices (1, 2, 3) + the level.
std::vector<unsigned char> tin_triangles(const std::vector<int> &levels, int bad_vertex = 0)
{
    // A record is five 32-bit integers, 20 bytes: id, level and three vertex ids. Level 4 gives
    // vertices 5, 6, 7. Vertex ids start at 1, so 0 is free to mean that no bad vertex is wanted.
    std::vector<unsigned char> out;
    for (size_t i = 0; i < levels.size(); ++i) {
        put(out, int32_t(i + 1));
        put(out, int32_t(levels[i]));
        put(out, int32_t(1 + levels[i]));
        put(out, int32_t(2 + levels[i]));
        put(out, int32_t(bad_vertex ? bad_vertex : 3 + levels[i]));
    }
    return out;
}

// The first x of every triangle drawn (its first vertex's id - 1 = its level).
std::vector<int> drawn_levels(const qvb_test::ReadOutcome &r)
{
    // Works because vertex id n lies at x = n - 1 and a triangle of level L starts at vertex L +
    // 1: level 4 starts at vertex 5, whose x is 4. It steps by three, so it needs vertices that
    // are not shared between triangles.
    std::vector<int> out;
    osg::Geometry *g = first_geometry(r.geode.get());
    // A missing geometry gives {-1}, which differs from the empty list of a geometry that draws
    // nothing.
    if (g == nullptr) return {-1};
    auto *v = dynamic_cast<osg::Vec3dArray *>(g->getVertexArray());
    for (size_t i = 0; i < v->size(); i += 3) out.push_back(static_cast<int>((*v)[i].x()));
    return out;
}

TEST(QvbMeshTiles, TinLevelsStoredSizesAndModes)
{
    QvbProject p;
    p.set_tiles(6);
    sqlite3 *db = p.create_file(p.dat_path(VEXA_DAT_TIN), 78);
    ASSERT_NE(db, nullptr);
    // Tiles 0 and 1 cover the two record sizes: format 2 with 48-byte vertices and format 1 with
    // 44-byte ones. Tile 1 has no level 0, which tests a request below its lowest stored level.
    write_packed(db, "tin", 0, 2, 3, {{1, tin_vertices(10, 2), 10}, {2, tin_triangles({4, 2, 0}), 3}});
    write_packed(db, "tin", 1, 1, 2, {{1, tin_vertices(10, 1), 10}, {2, tin_triangles({4, 2}), 2}});
    // Format 1 with the 48-byte records of format 2: not used, and no tables.
    write_packed(db, "tin", 2, 1, 1, {{1, tin_vertices(10, 2), 10}, {2, tin_triangles({0}), 1}});
    // Legacy tables of levels 4 and 2 (stored by decreasing level).
    QvbProject::exec(db, "create table vertex_3_0_0(id,x,y,z,nx,ny,nz,level,r,g,b,c);"
                         "create table tri_3_0_0(id,a,b,c,level);"
                         "insert into tri_3_0_0 values(1,5,6,7,4);"
                         "insert into tri_3_0_0 values(2,3,4,5,2);");
    // Ids 1 to 10 lie at x = id - 1, as in tin_vertices, so drawn_levels reads the legacy tile in
    // the same way.
    for (int i = 1; i <= 10; ++i)
        QvbProject::exec(db, "insert into vertex_3_0_0 values(" + std::to_string(i) + "," + std::to_string(i - 1) +
                                 ",0,0,0,0,1,4,1,2,3,1);");
    // A triangle on vertex 11 of 10.
    write_packed(db, "tin", 4, 2, 2, {{1, tin_vertices(10, 2), 10}, {2, tin_triangles({0, 0}, 11), 2}});
    sqlite3_close(db);
    ASSERT_TRUE(p.open_pool(qvb_scene::kTinLayer, VEXA_DAT_TIN));
    ASSERT_TRUE(qvb_scene::register_layer(p.ctx(), qvb_scene::kTinLayer, p.ctx()));
    auto read = [&](int tile, int level, int mode = 1) {
        return read_tile(qvb_scene::tile_name(p.ctx(), qvb_scene::kTinLayer, tile, level, mode));
    };

    struct Case {
        int tile, level;
        std::vector<int> levels;
    };
    // A packed tile draws a single level: the highest stored one not above the request, so 3 gives
    // 2 and 5 gives 4 from levels 4, 2, 0. If all are above it, the lowest is taken, so tile 1
    // answers 1 with 2. The legacy tables match the level exactly, so tile 3 draws nothing at 3.
    // Tiles 2 and 4 hold rejected data and stay empty.
    const Case cases[] = {{0, 3, {2}}, {0, 5, {4}}, {0, 1, {0}}, {0, 0, {0}}, {1, 1, {2}},
                          {2, 0, {}},  {3, 3, {}},  {3, 4, {4}}, {3, 2, {2}}, {4, 0, {}}};
    for (const Case &c : cases)
        EXPECT_EQ(drawn_levels(read(c.tile, c.level)), c.levels) << "tile " << c.tile << " level " << c.level;

    // Modes: 0 edges, 1 white and lit, 2 vertex colours (grey without one), 3 unlit.
    for (int mode = 0; mode <= 3; ++mode) {
        SCOPED_TRACE(mode);
        // Level 0 of tile 0 is the single triangle on vertices 1, 2 and 3, whose colour flags are
        // 1, 0, 1.
        const auto r = read(0, 0, mode);
        osg::Geometry *g = first_geometry(r.geode.get());
        ASSERT_NE(g, nullptr);
        auto *pm = dynamic_cast<osg::PolygonMode *>(g->getStateSet()->getAttribute(osg::StateAttribute::POLYGONMODE));
        ASSERT_NE(pm, nullptr);
        EXPECT_EQ(pm->getMode(osg::PolygonMode::FRONT), mode == 0 ? osg::PolygonMode::LINE : osg::PolygonMode::FILL);
        // The mode value can also carry override and protected bits, so only the ON bit is
        // compared.
        EXPECT_EQ(g->getStateSet()->getMode(GL_LIGHTING) & osg::StateAttribute::ON,
                  mode >= 3 ? 0u : unsigned(osg::StateAttribute::ON));
        auto *colours = dynamic_cast<osg::Vec4Array *>(g->getColorArray());
        // The edge and white modes use one white colour for the whole geometry; the later modes
        // need one per vertex.
        if (mode < 2) {
            ASSERT_EQ(colours->size(), 1u);
            EXPECT_EQ((*colours)[0], osg::Vec4(1, 1, 1, 1));
        } else {
            ASSERT_EQ(colours->size(), 3u);  // vertices 1 (coloured), 2 (not), 3
            EXPECT_EQ((*colours)[0], osg::Vec4(200 / 255.0f, 100 / 255.0f, 50 / 255.0f, 1));
            // Vertex 2 also stores the bytes 200, 100, 50, but its flag is 0, so the grey must
            // replace them.
            EXPECT_EQ((*colours)[1], osg::Vec4(0.72f, 0.72f, 0.72f, 1));
        }
        // The material is looked up on the geode, while the polygon and lighting modes above sit
        // on the geometry. Colour mode DIFFUSE lets the colour array drive the diffuse colour
        // under lighting.
        auto *m = dynamic_cast<osg::Material *>(r.geode->getStateSet()->getAttribute(osg::StateAttribute::MATERIAL));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->getColorMode(), osg::Material::DIFFUSE);
    }
}

// --- Textured mesh --------------------------------------------------------------

struct TexturedTile {
    // The byte streams of one tile, filled record by record. The counters give the next 1-based id
    // and are also the record counts passed on by write(), so records must be added through the
    // methods below to keep ids, counts and bytes in step.
    std::vector<unsigned char> vertices, faces, coords;
    std::vector<std::vector<unsigned char>> materials;
    int nv = 0, nf = 0, nc = 0;

    void vertex(double x, double y, int level = 0)
    {
        // The same 44-byte layout as a format 1 TIN vertex, here with the level in the last field.
        put(vertices, int32_t(++nv));
        put(vertices, x);
        put(vertices, y);
        put(vertices, 0.0);
        put(vertices, 0.0f);
        put(vertices, 0.0f);
        put(vertices, 1.0f);
        put(vertices, int32_t(level));
    }
    void coord(float u, float v)
    {
        // Records of 16 bytes; faces refer to them by this id, separately from the vertex ids.
        put(coords, int32_t(++nc));
        put(coords, int32_t(1));
        put(coords, u);
        put(coords, v);
    }
    void face(int level, int material, std::array<int, 3> v, std::array<int, 3> t)
    {
        // Nine 32-bit integers, 36 bytes: id, level, material, three vertex ids and three
        // coordinate ids. Material numbers follow the order of the material() calls, starting at
        // 1; 0 means none.
        for (int32_t x : {int32_t(++nf), int32_t(level), int32_t(material), v[0], v[1], v[2], t[0], t[1], t[2]})
            put(faces, x);
    }
    void material(const std::string &name, int width, int height)
    {
        // Red follows the column and green the row, both modulo 256, so a pixel of a thinned
        // texture reveals where it was sampled. Blue differs per material.
        std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint8_t *px = &rgb[(static_cast<size_t>(y) * width + x) * 3];
                px[0] = static_cast<uint8_t>(x * 7);
                px[1] = static_cast<uint8_t>(y * 13);
                px[2] = static_cast<uint8_t>(materials.size() * 60);
            }
        uint8_t *png = nullptr;
        const int length = vexa_save_tex(&png, 0, width, height, rgb.data());
        // A fatal assertion needs a function returning void and leaves this helper alone; the
        // calling test goes on without the material.
        ASSERT_GT(length, 0);
        material_png(name, std::vector<unsigned char>(png, png + length));
        std::free(png);
    }
    void material_png(const std::string &name, const std::vector<unsigned char> &png)
    {
        std::vector<unsigned char> chunk;
        // The chunk starts with four integers: the 1-based number, a zero, the name length and the
        // picture length. The name length counts the terminating zero, which is why a zero byte
        // follows the name below.
        put(chunk, int32_t(materials.size() + 1));
        put(chunk, int32_t(0));
        put(chunk, int32_t(name.size() + 1));
        put(chunk, int32_t(png.size()));
        chunk.insert(chunk.end(), name.begin(), name.end());
        chunk.push_back(0);
        chunk.insert(chunk.end(), png.begin(), png.end());
        materials.push_back(std::move(chunk));
    }
    void write(sqlite3 *db, int ix)
    {
        // The number beside each stream is its record count, kept apart from the byte size. That
        // lets a test cut a stream short while the count stays as it was.
        write_packed(db, "texture", ix, 1, nf, {{1, vertices, nv}, {2, faces, nf}, {3, coords, nc}}, materials);
    }
};

// An RGB PNG written row by row without holding the picture: pixel (x, y) is
// (x mod 256, y mod 256, 90). Each row is stored with the "Sub" filter (the
// first pixel, then 1, 0, 0 for every next one), so even 16384 x 8192 pixels
// compress to a few hundred kilobytes in about a second.
std::vector<unsigned char> patterned_png(int width, int height)
{
    std::vector<unsigned char> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // A PNG chunk is a big-endian length, the type, the data and a big-endian checksum. The length
    // counts the data alone, whereas the checksum covers type and data, hence the start offset
    // taken after the length.
    auto chunk = [&out](const char *type, const std::vector<unsigned char> &data) {
        const uint32_t n = static_cast<uint32_t>(data.size());
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(n >> s));
        const size_t start = out.size();
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), data.begin(), data.end());
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, out.data() + start, static_cast<uInt>(out.size() - start)));
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(crc >> s));
    };
    std::vector<unsigned char> header;
    for (uint32_t v : {uint32_t(width), uint32_t(height)})
        for (int s = 24; s >= 0; s -= 8) header.push_back(static_cast<unsigned char>(v >> s));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, adaptive filters, no interlace
    chunk("IHDR", header);

    // One filter byte, then three bytes per pixel. The first pixel is (0, y, 90) and each later
    // one stores its difference from the left neighbour, so red grows by 1 and wraps: column 300
    // decodes to 44.
    std::vector<unsigned char> row(1 + static_cast<size_t>(width) * 3, 0);
    row[0] = 1;  // Sub
    row[3] = 90;
    for (int x = 1; x < width; ++x) row[1 + static_cast<size_t>(x) * 3] = 1;
    std::vector<unsigned char> idat;
    z_stream z{};
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(deflateInit(&z, Z_BEST_SPEED), Z_OK);
    std::vector<unsigned char> buffer(1 << 16);
    for (int y = 0; y < height; ++y) {
        // Changing this single byte is enough for a new row, since the zero differences carry the
        // green value to the right.
        row[2] = static_cast<unsigned char>(y);
        z.next_in = row.data();
        z.avail_in = static_cast<uInt>(row.size());
        // The last row must finish the stream, or the compressed data would lack its end.
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        int rc = Z_OK;
        // A full output buffer may mean that more is waiting, so deflate is called again. On the
        // last row the loop also runs until the stream reports its end.
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            rc = deflate(&z, flush);
            idat.insert(idat.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    chunk("IDAT", idat);
    chunk("IEND", {});
    return out;
}

// Returns null for a drawable without a texture. The lookup creates a state set on a drawable that
// has none, so a check that none exists has to come before it.
osg::Image *image_of(osg::Drawable *d)
{
    auto *tex = dynamic_cast<osg::Texture2D *>(
        d->getOrCreateStateSet()->getTextureAttribute(0, osg::StateAttribute::TEXTURE));
    return tex != nullptr ? tex->getImage() : nullptr;
}

TEST(QvbMeshTiles, TexturedTilesPerMaterialWithThinnedTextures)
{
    QvbProject p;
    p.set_tiles(3);
    sqlite3 *db = p.create_file(p.dat_path(VEXA_DAT_TEX), 78);
    ASSERT_NE(db, nullptr);
    {
        // Tile 0: a wide texture (thinned to at most 4096 a side), an unthinned
        // one, and one face whose three corners share vertex 1 with three
        // texture coordinates. Levels 0 and 2.
        TexturedTile t;
        for (int i = 0; i < 4; ++i) t.vertex(i, 0);
        t.coord(0, 0);
        t.coord(1, 0);
        t.coord(0, 1);
        // 5000 pixels exceed the side limit of 4096, so even level 0 needs step 2, which gives
        // 2500 x 50.
        t.material("wall", 5000, 100);
        // The name prefix exempts this picture from thinning: it stays 300 x 200 at level 1, where
        // the wall is halved.
        t.material("tessio_lodtex_v1_roof", 300, 200);
        t.face(2, 1, {1, 2, 3}, {1, 2, 3});
        t.face(0, 1, {1, 1, 1}, {1, 2, 3});
        t.face(0, 2, {2, 3, 4}, {1, 2, 3});
        t.face(0, 2, {2, 3, 9}, {1, 2, 3});  // vertex 9 of 4: not drawn
        t.face(0, 0, {2, 3, 4}, {1, 2, 3});  // no material: not drawn
        t.write(db, 0);
    }
    {
        // Tile 1: stream 2 one byte short of its face.
        TexturedTile t;
        t.vertex(0, 0);
        t.coord(0, 0);
        t.face(0, 1, {1, 1, 1}, {1, 1, 1});
        // Leaves 35 of the 36 bytes while the stored count still says one face.
        t.faces.pop_back();
        t.write(db, 1);
    }
    sqlite3_close(db);
    ASSERT_TRUE(p.open_pool(qvb_scene::kTexturedLayer, VEXA_DAT_TEX));
    ASSERT_TRUE(qvb_scene::register_layer(p.ctx(), qvb_scene::kTexturedLayer, p.ctx()));
    auto read = [&](int tile, int level, int mode) {
        return read_tile(qvb_scene::tile_name(p.ctx(), qvb_scene::kTexturedLayer, tile, level, mode));
    };

    struct Case {
        int level;
        int wall_w, wall_h;  // the 5000 x 100 texture
        int roof_w, roof_h;  // the 300 x 200 "tessio_lodtex_v1_" texture
    };
    // The wall's step is 2 at levels 0 and 1 and 8 at level 3. Sizes round up: 5000 / 8 is 625 and
    // 100 / 8 is 12.5, so 13. The step follows the requested level, although the faces drawn for
    // level 3 are those of level 2.
    for (const Case &c : {Case{0, 2500, 50, 300, 200}, Case{1, 2500, 50, 300, 200}, Case{3, 625, 13, 300, 200}}) {
        SCOPED_TRACE(c.level);
        const auto r = read(0, c.level, 2);
        ASSERT_TRUE(r.geode);
        if (c.level == 3) {  // level 2 is the nearest stored: one face of material 1
            ASSERT_EQ(r.geode->getNumDrawables(), 1u);
            osg::Image *wall = image_of(r.geode->getDrawable(0));
            ASSERT_NE(wall, nullptr);
            EXPECT_EQ(wall->s(), c.wall_w);
            EXPECT_EQ(wall->t(), c.wall_h);
            continue;
        }
        // Level 1 falls back to the faces of level 0, so both requests expect one drawable per
        // material, the wall first and the roof second.
        ASSERT_EQ(r.geode->getNumDrawables(), 2u);
        osg::Geometry *wall = r.geode->getDrawable(0)->asGeometry();
        // Shared vertex, three texture coordinates: three vertices.
        EXPECT_EQ(wall->getVertexArray()->getNumElements(), 3u);
        osg::Image *wim = image_of(wall);
        ASSERT_NE(wim, nullptr);
        EXPECT_EQ(wim->s(), c.wall_w);
        EXPECT_EQ(wim->t(), c.wall_h);
        // Every second pixel of every second row, first row first.
        const unsigned char *px = wim->data(3, 4);
        EXPECT_EQ(px[0], static_cast<unsigned char>(6 * 7));
        EXPECT_EQ(px[1], static_cast<unsigned char>(8 * 13));
        osg::Geometry *roof = r.geode->getDrawable(1)->asGeometry();
        osg::Image *rim = image_of(roof);
        ASSERT_NE(rim, nullptr);
        EXPECT_EQ(rim->s(), c.roof_w);
        EXPECT_EQ(rim->t(), c.roof_h);
        EXPECT_EQ(roof->getPrimitiveSet(0)->getNumIndices(), 3u);  // the faces on vertex 9 and without material dropped
        // Textured tiles keep their state on the drawables; the shaded mode is the one checked for
        // a material on the geode.
        EXPECT_EQ(r.geode->getStateSet(), nullptr);
    }
    // Shaded: one vertex for the shared corner, white, lit, a DIFFUSE material.
    const auto shaded = read(0, 0, 1);
    ASSERT_EQ(shaded.geode->getNumDrawables(), 2u);
    osg::Geometry *g = shaded.geode->getDrawable(0)->asGeometry();
    EXPECT_EQ(g->getVertexArray()->getNumElements(), 1u);
    EXPECT_EQ(g->getPrimitiveSet(0)->getNumIndices(), 3u);
    // Without texture coordinates nothing separates the three corners, so they collapse into one
    // vertex used by three indices.
    EXPECT_EQ(g->getTexCoordArray(0), nullptr);
    auto *m = dynamic_cast<osg::Material *>(shaded.geode->getStateSet()->getAttribute(osg::StateAttribute::MATERIAL));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getColorMode(), osg::Material::DIFFUSE);
    // A mode above 2 draws textured.
    EXPECT_NE(image_of(read(0, 0, 5).geode->getDrawable(0)), nullptr);

    // A short stream: the failure line names the stage, the geode stays empty.
    testing::internal::CaptureStderr();
    const auto broken = read(1, 0, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    // The two messages count differently: this one names the tile as 1, from 0, and the next one
    // names the same tile as 2, from 1.
    EXPECT_NE(err.find("osgdb packed texture load failed tile=(1,0,0) stage=4 "), std::string::npos) << err;
    EXPECT_NE(err.find("[QVB texture load] tile=2 level=0 mode=2 packed=0 faces=0"), std::string::npos) << err;
    // A failed load still yields a geode, so the test tells an empty tile from a missing one.
    ASSERT_TRUE(broken.geode);
    EXPECT_EQ(broken.geode->getNumDrawables(), 0u);
}

// A 16384 x 8192 texture read at level 0 is thinned with step 4 to
// 4096 x 2048, taking the first pixel of every fourth column and row. One
// read: decoding the picture takes 400 MB for a moment.
TEST(QvbMeshTiles, LargestTextureThinnedToTheSideLimit)
{
    // Step 2 would leave 8192 columns, still above 4096, so step 4 is the first power of two that
    // fits.
    constexpr int kWidth = 16384, kHeight = 8192;
    QvbProject p;
    p.set_tiles(1);
    sqlite3 *db = p.create_file(p.dat_path(VEXA_DAT_TEX), 78);
    ASSERT_NE(db, nullptr);
    {
        TexturedTile t;
        for (int i = 0; i < 3; ++i) t.vertex(i, i % 2);
        t.coord(0, 0);
        t.coord(1, 0);
        t.coord(0, 1);
        // The picture goes in already compressed; building it through material() would need the
        // raw pixels, 16384 x 8192 x 3 bytes, in the test as well.
        t.material_png("facade", patterned_png(kWidth, kHeight));
        t.face(0, 1, {1, 2, 3}, {1, 2, 3});
        t.write(db, 0);
    }
    sqlite3_close(db);
    ASSERT_TRUE(p.open_pool(qvb_scene::kTexturedLayer, VEXA_DAT_TEX));
    ASSERT_TRUE(qvb_scene::register_layer(p.ctx(), qvb_scene::kTexturedLayer, p.ctx()));

    const auto r = read_tile(qvb_scene::tile_name(p.ctx(), qvb_scene::kTexturedLayer, 0, 0, 2));
    ASSERT_TRUE(r.geode);
    ASSERT_EQ(r.geode->getNumDrawables(), 1u);
    osg::Image *image = image_of(r.geode->getDrawable(0));
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->s(), kWidth / 4);
    ASSERT_EQ(image->t(), kHeight / 4);
    // Mismatches are counted and checked once, because an expectation for each of the 8,388,608
    // pixels would be slow and could flood the output.
    size_t wrong = 0;
    for (int j = 0; j < image->t(); ++j) {
        // The pointer is fetched anew for each row, so the walk does not depend on how rows are
        // padded. Expected values wrap: column 64 comes from source column 256 and has red 0. The
        // constant blue would expose a slip between channels.
        const unsigned char *px = image->data(0, j);
        for (int i = 0; i < image->s(); ++i, px += 3)
            wrong += px[0] != static_cast<unsigned char>(4 * i) || px[1] != static_cast<unsigned char>(4 * j) ||
                     px[2] != 90;
    }
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
