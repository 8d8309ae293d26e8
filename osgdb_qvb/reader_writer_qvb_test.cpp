// The reader as the pager meets it: found by its extension, refusing what is
// not one of this process's live tile names, and the product tiles (DSM,
// DEM, orthophoto) it builds from small stored fixtures.

#include <osg/Image>
#include <osg/Texture2D>
#include <osgDB/ReadFile>

#include <cmath>
#include <sstream>

#include "testing/qvb_project.h"

namespace {

using qvb_test::first_geometry;
using qvb_test::QvbProject;
using qvb_test::read_tile;
using RS = osgDB::ReaderWriter::ReadResult;

// Drives the reader through real tile names and compares the status, texture pixels and quad
// corners it returns. The product tests share one order: write a keyed data file, open the layer's
// pool (the folder layout does without it), register the layer, then ask tile_name for a name and
// read it. The fixtures hold the in-memory product and its single tile, while the data file
// supplies only the samples. Expected colours and sizes are worked out from the generated samples,
// so a change to a generator changes the expectations too.
TEST(QvbReader, IsFoundByExtensionAndRefusesWhatItDoesNotKnow)
{
    osgDB::ReaderWriter *rw = qvb_test::qvb_reader();
    ASSERT_NE(rw, nullptr) << "osgdb_qvb not found beside the program";
    EXPECT_STREQ(rw->className(), "Varelto qvb Reader");
    EXPECT_TRUE(rw->acceptsExtension("qvb"));
    std::istringstream stream("anything");
    EXPECT_EQ(rw->readNode(stream, nullptr).status(), RS::FILE_NOT_HANDLED);
    osg::ref_ptr<osg::Group> group = new osg::Group;
    EXPECT_EQ(rw->writeNode(*group, "x.qvb", nullptr).status(),
              osgDB::ReaderWriter::WriteResult::FILE_NOT_HANDLED);

    QvbProject p;
    // Two tiles make index 2 the first one out of range, which the "tile = ntile" case below
    // relies on.
    p.set_tiles(2);
    ASSERT_TRUE(qvb_scene::register_layer(p.ctx(), qvb_scene::kTinLayer, p.ctx()));
    const std::string good = qvb_scene::tile_name(p.ctx(), qvb_scene::kTinLayer, 0, 0, 1);
    ASSERT_FALSE(good.empty());
    // Each token is 16 characters, so 16 + 1 + 16 = 33 keeps both with the underscore between
    // them. The cases then append their own kind, tile and remaining fields to live tokens.
    const std::string tokens = good.substr(0, 33);  // "<context>_<product>"

    struct Case {
        const char *what;
        std::string name;
        RS::ReadStatus status;
    };
    // Three outcomes are kept apart. A malformed name or unknown tokens are not handled, a kind
    // out of range is not found, and a bad tile index under live tokens is loaded but empty. The
    // "kind -1" case also carries foreign tokens, so it shows that the kind is judged before the
    // tokens.
    const Case cases[] = {
        {"not a tile name", "scene.qvb", RS::FILE_NOT_HANDLED},
        {"an address where a token goes", "0x7ffd1234_0x7ffd1234_1_0_0_1_1.qvb", RS::FILE_NOT_HANDLED},
        {"a sixth field too many", tokens + "_1_0_0_1_1_1.qvb", RS::FILE_NOT_HANDLED},
        {"a number with trailing text", tokens + "_1_0x_0_1_1.qvb", RS::FILE_NOT_HANDLED},
        {"foreign tokens", "0123456789abcdef_fedcba9876543210_1_0_0_1_1.qvb", RS::FILE_NOT_HANDLED},
        {"tokens of another kind", tokens + "_2_0_0_1_1.qvb", RS::FILE_NOT_HANDLED},
        {"kind 7", tokens + "_7_0_0_1_1.qvb", RS::FILE_NOT_FOUND},
        {"kind -1", "0123456789abcdef_fedcba9876543210_-1_0_0_0_1.qvb", RS::FILE_NOT_FOUND},
        {"tile = ntile", tokens + "_1_2_0_1_1.qvb", RS::FILE_LOADED},
        {"negative tile", tokens + "_1_-1_0_1_1.qvb", RS::FILE_LOADED},
    };
    for (const Case &c : cases) {
        const qvb_test::ReadOutcome r = read_tile(c.name);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_FALSE(r.geode) << c.what;
    }

    // Once the layer ended, its names are nobody's.
    osg_end_import_qvb(p.ctx(), qvb_scene::kTinLayer, nullptr);
    // The same string named a live layer until the call above, so the refusal comes from the ended
    // registration and not from the name's form.
    EXPECT_EQ(read_tile(good).status, RS::FILE_NOT_HANDLED);
    EXPECT_TRUE(qvb_scene::tile_name(p.ctx(), qvb_scene::kTinLayer, 0, 0, 1).empty());
}

// --- Elevation tiles -------------------------------------------------------

// A 4096 x 4096 tile whose heights rise by column: h = column / 4095 * 80 + 100
// (so t = column / 4095 across the tile's own range), the last column
// without height.
std::vector<float> ramp_tile()
{
    std::vector<float> g(static_cast<size_t>(DEM_TILE_SIZE) * DEM_TILE_SIZE);
    // Dividing by 4094 puts the last column that has a height exactly at the top: column 0 is 100,
    // column 2048 about 140.02 and column 4094 is 180. Column 4095 holds DEM_NO_DATA and must not
    // count towards the range.
    for (int r = 0; r < DEM_TILE_SIZE; ++r)
        for (int c = 0; c < DEM_TILE_SIZE; ++c)
            g[static_cast<size_t>(r) * DEM_TILE_SIZE + c] = c == 4095 ? DEM_NO_DATA : 100.0f + 80.0f * c / 4094.0f;
    return g;
}

// A product of one tile. dsm.tiles points at this object's own tile member, so a copy of the
// fixture would still refer to the original's tile, and the fixture has to outlive the reads made
// through it.
struct ElevationFixture {
    dsm_tile_t tile{};
    dsm_t dsm{};
    explicit ElevationFixture(int type, double cell = 0.1)
    {
        tile.cell = cell;
        tile.nx = tile.ny = DEM_TILE_SIZE;
        tile.x0 = 1000;
        tile.y0 = 2000;
        dsm.type = type;
        dsm.cell = cell;
        dsm.nx = dsm.ny = 1;
        dsm.tiles = &tile;
    }
};

// Stores the grid as row 1 in the coding that belongs to the version: raw floats below 50, LZW
// from 50 to 53, LZ4 from 54. Only id and data are filled; the position and range come from the
// fixture. A failed ASSERT leaves just this helper, and the calling test runs on.
void write_dsm_file(QvbProject &p, const std::string &path, int version, const std::vector<float> &grid)
{
    sqlite3 *db = p.create_file(path, version);
    ASSERT_NE(db, nullptr);
    QvbProject::exec(db, "create table dsm_tile(id integer primary key,x0,y0,nx,ny,cell,minh,maxh,data);");
    const int bytes = static_cast<int>(grid.size() * sizeof(float));
    void *coded = nullptr;
    int cap = 0, size = bytes;
    const void *blob = grid.data();
    if (version >= 54) {
        size = vexa_lz4_compress(grid.data(), bytes, &coded, &cap);
        blob = coded;
    } else if (version >= 50) {
        size = vexa_lzw_compress(grid.data(), bytes, &coded, &cap);
        blob = coded;
    }
    ASSERT_GT(size, 0);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "insert into dsm_tile(id,data) values(1,?);", -1, &st, nullptr), SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not depend on how
    // long the coded buffer or the grid lives.
    sqlite3_bind_blob(st, 1, blob, size, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    safe_free(coded);
    sqlite3_close(db);
}

// Gives null for a missing geometry, texture or image alike, so a test needs only one check after
// a read. Asking for the state set creates an empty one on a geometry that has none.
osg::Image *texture_image(osg::Geometry *g)
{
    if (g == nullptr) return nullptr;
    auto *tex = dynamic_cast<osg::Texture2D *>(
        g->getOrCreateStateSet()->getTextureAttribute(0, osg::StateAttribute::TEXTURE));
    return tex != nullptr ? tex->getImage() : nullptr;
}

// Reads three bytes at the given place, so the image must hold at least three 8-bit channels. The
// caller keeps column and row inside the picture. The values are widened to int so that a failed
// comparison prints numbers.
std::array<int, 3> pixel(osg::Image *im, int column, int row)
{
    const unsigned char *p = im->data(column, row);
    return {p[0], p[1], p[2]};
}

TEST(QvbReader, ElevationTilesDecodeEveryStoredCodingAndColourByTheirRange)
{
    const std::vector<float> grid = ramp_tile();
    // The product's range is twice the tile's: from v52 on a tile takes it.
    struct Case {
        int version;
        bool own_range;
    };
    // The versions cover raw, LZW and LZ4 storage as well as both range rules. The heights run
    // from 100 to 180 while the product claims 100 to 260, so the two rules give clearly different
    // colours.
    for (const Case c : {Case{49, true}, Case{51, true}, Case{54, false}}) {
        SCOPED_TRACE(c.version);
        QvbProject p;
        ElevationFixture f(9);
        f.dsm.minh = 100;
        f.dsm.maxh = 260;
        write_dsm_file(p, p.dat_path(VEXA_DAT_DSM), c.version, grid);
        // The pool is opened read-only and so cannot create the file; the file has to be written
        // and closed first.
        ASSERT_TRUE(p.open_pool(qvb_scene::kDsmLayer, VEXA_DAT_DSM));
        ASSERT_TRUE(qvb_scene::register_layer(p.ctx(), qvb_scene::kDsmLayer, &f.dsm));

        // Level 3 takes every eighth sample, and 4096 / 8 gives the 512 pixels checked below.
        const auto r = read_tile(qvb_scene::tile_name(p.ctx(), qvb_scene::kDsmLayer, 0, 3, 0));
        ASSERT_EQ(r.status, RS::FILE_LOADED);
        osg::Geometry *g = first_geometry(r.geode.get());
        osg::Image *im = texture_image(g);
        ASSERT_NE(im, nullptr);
        EXPECT_EQ(im->s(), 512);
        EXPECT_EQ(im->t(), 512);
        // Every eighth sample: output column i shows column 8i.
        EXPECT_EQ(pixel(im, 0, 0), (std::array<int, 3>{0, 0, 255}));
        // Column 4088 (output column 511) lies near the tile's highest height:
        // red on the tile's own range, green (half way) on the product's.
        const auto top = pixel(im, 511, 7);
        // Column 4088 has height 100 + 80 * 4088 / 4094, about 179.88. That is t = 0.9985 on the
        // tile's own 100..180 and t = 0.4993 on the product's 100..260.
        if (c.own_range) {
            EXPECT_EQ(top[0], 255);
            EXPECT_LE(top[1], 2);
        } else {
            EXPECT_EQ(top[0], 0);
            EXPECT_EQ(top[1], 255);
        }
        // On the tile's own range t is 2048 / 4094, about 0.5002, close enough to the green stop
        // to round to pure green. Any row would do, since the ramp is the same in all of them.
        const auto mid = pixel(im, 256, 100);  // column 2048
        if (c.own_range) {
            EXPECT_EQ(mid, (std::array<int, 3>{0, 255, 0}));
        }
        // The quad covers 4096 cells from the tile's corner, at height 0.
        auto *v = dynamic_cast<osg::Vec3dArray *>(g->getVertexArray());
        ASSERT_NE(v, nullptr);
        // Vertices 0 and 2 are opposite corners, north-west and south-east. Vec3d compares
        // exactly, so the reader's arithmetic has to give the very same doubles.
        EXPECT_EQ((*v)[0], osg::Vec3d(1000, 2000 + 4096 * 0.1, 0));
        EXPECT_EQ((*v)[2], osg::Vec3d(1000 + 4096 * 0.1, 2000, 0));
    }
}

TEST(QvbReader, ElevationColourStopsAndMissingHeights)
{
    // One row of chosen heights in a tile 6 cells wide (range 0..80): the
    // stops at t = 0, 0.125, 0.5, 1, a cell of exactly -32768, and beyond
    // the tile's width black.
    std::vector<float> grid(static_cast<size_t>(DEM_TILE_SIZE) * DEM_TILE_SIZE, DEM_NO_DATA);
    // With a range of 0..80 the heights give t = 0, 10 / 80 = 0.125, 40 / 80 = 0.5 and 80 / 80 =
    // 1. The last 40 shows that drawing resumes after a missing cell.
    const float row0[6] = {0, 10, 40, 80, DEM_NO_DATA, 40};
    for (int c = 0; c < 6; ++c) grid[static_cast<size_t>(c)] = row0[c];
    QvbProject p;
    ElevationFixture f(10);
    // Only the tile's used extent shrinks; the stored grid keeps its full 4096 x 4096 size and row
    // stride.
    f.tile.nx = 6;
    f.tile.ny = 1;
    f.dsm.minh = 0;
    f.dsm.maxh = 80;
    write_dsm_file(p, p.dat_path(VEXA_DAT_DEM), 78, grid);
    ASSERT_TRUE(p.open_pool(qvb_scene::kDemLayer, VEXA_DAT_DEM));
    ASSERT_TRUE(qvb_scene::register_layer(p.ctx(), qvb_scene::kDemLayer, &f.dsm));
    const auto r = read_tile(qvb_scene::tile_name(p.ctx(), qvb_scene::kDemLayer, 0, 0, 0));
    osg::Image *im = texture_image(first_geometry(r.geode.get()));
    ASSERT_NE(im, nullptr);
    ASSERT_EQ(im->s(), 4096);
    const int south = 4095;  // output row of the tile's row 0
    const std::array<int, 3> expected[7] = {{0, 0, 255},   {0, 127, 255}, {0, 255, 0}, {255, 0, 0},
                                           {0, 0, 0},     {0, 255, 0},   {0, 0, 0}};
    for (int c = 0; c < 7; ++c) EXPECT_EQ(pixel(im, c, south), expected[c]) << "column " << c;
    EXPECT_EQ(pixel(im, 0, south - 1), (std::array<int, 3>{0, 0, 0}));  // row 1: beyond ny

    // A flat product draws its heights with the lowest stop.
    f.dsm.maxh = 0;
    // The layer is not registered again: the new maxh reaches the reader through the registered
    // product pointer. With minh equal to maxh there is no span to divide by, and even the height
    // of 80 in column 3 must come out blue.
    const auto flat = read_tile(qvb_scene::tile_name(p.ctx(), qvb_scene::kDemLayer, 0, 0, 0));
    osg::Image *fim = texture_image(first_geometry(flat.geode.get()));
    ASSERT_NE(fim, nullptr);
    EXPECT_EQ(pixel(fim, 3, south), (std::array<int, 3>{0, 0, 255}));
}

TEST(QvbReader, FolderLayoutReadsEachTilesOwnFile)
{
    // Edition 2 selects the layout with one file per tile. No pool is opened in this test; the
    // reader finds each file by itself.
    QvbProject p(2);
    p.set_tiles(1);
    ElevationFixture f(10);
    f.dsm.minh = 0;
    f.dsm.maxh = 1;
    std::vector<float> grid(static_cast<size_t>(DEM_TILE_SIZE) * DEM_TILE_SIZE, 1.0f);
    std::string dem = p.dat_path(VEXA_DAT_DEM);  // p/dem.qvb -> p/dem/1.qvb
    ASSERT_EQ(dem.substr(dem.size() - 8), "/dem.qvb");
    // Cutting the four characters of ".qvb" turns the product's file path into its folder. Tile
    // index 0 has id 1, hence 1.qvb.
    write_dsm_file(p, dem.substr(0, dem.size() - 4) + "/1.qvb", 78, grid);
    ASSERT_TRUE(qvb_scene::register_layer(p.ctx(), qvb_scene::kDemLayer, &f.dsm));
    // Level 7 keeps every 128th sample, and 4096 / 128 = 32. The height of 1 is the top of the
    // range 0..1, hence red.
    const auto coarse = read_tile(qvb_scene::tile_name(p.ctx(), qvb_scene::kDemLayer, 0, 7, 0));
    osg::Image *im = texture_image(first_geometry(coarse.geode.get()));
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(im->s(), 32);
    EXPECT_EQ(pixel(im, 0, 0), (std::array<int, 3>{255, 0, 0}));

    // Dense tile 0 from dense/1.qvb: a legacy table of one point.
    const std::string dense = p.dat_path(VEXA_DAT_DENSE);
    ASSERT_EQ(dense.back(), '/');
    sqlite3 *db = p.create_file(dense + "1.qvb", 78);
    ASSERT_NE(db, nullptr);
    // The table name carries the tile's grid position, (0, 0, 0) for the first tile made by
    // set_tiles. The row is point 1 at (1, 2, 3) with normal (0, 0, 1) and colour 255, 128, 0.
    QvbProject::exec(db, "create table dpoint_0_0_0(id,x,y,z,nx,ny,nz,r,g,b,code,level);"
                         "insert into dpoint_0_0_0 values(1,1,2,3,0,0,1,255,128,0,0,0);");
    sqlite3_close(db);
    ASSERT_TRUE(qvb_scene::register_layer(p.ctx(), qvb_scene::kDenseLayer, p.ctx()));
    const auto r = read_tile(qvb_scene::tile_name(p.ctx(), qvb_scene::kDenseLayer, 0, 0, 0));
    osg::Geometry *g = first_geometry(r.geode.get());
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->getVertexArray()->getNumElements(), 1u);
    const auto &c = (*dynamic_cast<osg::Vec4Array *>(g->getColorArray()))[0];
    EXPECT_FLOAT_EQ(c.g(), 128 / 255.0f);

    // A tile without its own file gives no node.
    EXPECT_TRUE(read_tile(qvb_scene::tile_name(p.ctx(), qvb_scene::kDemLayer, 0, 0, 0)).geode);
    // The same tile gave a geode just before, so the empty result below is due to the missing file
    // and not to the name or the registration.
    std::filesystem::remove(dem.substr(0, dem.size() - 4) + "/1.qvb");
    const auto gone = read_tile(qvb_scene::tile_name(p.ctx(), qvb_scene::kDemLayer, 0, 0, 0));
    EXPECT_EQ(gone.status, RS::FILE_LOADED);
    EXPECT_FALSE(gone.geode);
}

// --- Orthophoto tiles -------------------------------------------------------

struct DomFixture {
    dom_tile_t tile{};
    dom_t dom{};
    DomFixture(int nx, int ny, int channels)
    {
        tile.nx = nx;
        tile.ny = ny;
        tile.cell = 0.5;
        tile.x0 = 10;
        tile.y0 = 20;
        tile.channels = channels;
        tile.type = 1;
        dom.cell = 0.5;
        dom.nx = dom.ny = 1;
        dom.channels = channels;
        dom.type = 1;
        dom.tiles = &tile;
    }
};

// Stores the pixels as one LZ4 blob in row 1, leaving the mask and the descriptive columns null.
// The pixels may cover fewer rows than the tile claims, which is how a short blob is made.
void write_dom_file(QvbProject &p, const std::vector<uint8_t> &pixels)
{
    sqlite3 *db = p.create_file(p.dat_path(VEXA_DAT_DOM), 78);
    ASSERT_NE(db, nullptr);
    QvbProject::exec(db, "create table dom_tile(id integer primary key,x0,y0,nx,ny,cell,channels,type,data,mask);");
    void *coded = nullptr;
    int cap = 0;
    const int size = vexa_lz4_compress(pixels.data(), static_cast<int>(pixels.size()), &coded, &cap);
    ASSERT_GT(size, 0);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "insert into dom_tile(id,data) values(1,?);", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_blob(st, 1, coded, size, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    safe_free(coded);
    sqlite3_close(db);
}

TEST(QvbReader, OrthophotoTilesThinAndPutTheNorthRowFirst)
{
    // Pixel (c, r) of the stored picture (row 0 south) is (c, r, 7); a blob
    // of only the first `stored` rows leaves the others black.
    struct Case {
        int nx, ny, channels, level;
        int width, height;  // texture; 0: empty geode
        int stored = 0;     // rows in the blob; 0: all
    };
    // Sizes round up: at level 3, 100 / 8 gives 13 and 60 / 8 gives 8. A width of 8 would shrink
    // to a single column and yields an empty geode, as do four channels. The last case stores just
    // 21 of 60 rows.
    const Case cases[] = {{100, 60, 3, 3, 13, 8},
                          {8, 60, 3, 3, 0, 0},
                          {100, 60, 4, 0, 0, 0},
                          {100, 60, 3, 0, 100, 60},
                          {100, 60, 3, 2, 25, 15, 21}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.nx) + "x" + std::to_string(c.ny) + "x" + std::to_string(c.channels) +
                     " level " + std::to_string(c.level));
        QvbProject p;
        DomFixture f(c.nx, c.ny, c.channels);
        std::vector<uint8_t> pixels(static_cast<size_t>(c.nx) * c.ny * c.channels);
        for (int r = 0; r < c.ny; ++r)
            for (int x = 0; x < c.nx; ++x) {
                uint8_t *px = &pixels[(static_cast<size_t>(r) * c.nx + x) * c.channels];
                // Column and row fit a byte because no case is wider or taller than 100, so each
                // pixel names its own source position.
                px[0] = static_cast<uint8_t>(x);
                px[1] = static_cast<uint8_t>(r);
                px[2] = 7;
            }
        // Row 0 is the south, so cutting the end of the array drops the northern rows.
        if (c.stored > 0) pixels.resize(static_cast<size_t>(c.nx) * c.stored * c.channels);
        write_dom_file(p, pixels);
        ASSERT_TRUE(p.open_pool(qvb_scene::kDomLayer, VEXA_DAT_DOM));
        ASSERT_TRUE(qvb_scene::register_layer(p.ctx(), qvb_scene::kDomLayer, &f.dom));
        const auto r = read_tile(qvb_scene::tile_name(p.ctx(), qvb_scene::kDomLayer, 0, c.level, 0));
        ASSERT_EQ(r.status, RS::FILE_LOADED);
        ASSERT_TRUE(r.geode);
        // Here the geode exists but has no drawables, unlike a tile whose file is missing, which
        // gives no geode at all.
        if (c.width == 0) {
            EXPECT_EQ(r.geode->getNumDrawables(), 0u);
            continue;
        }
        osg::Geometry *g = first_geometry(r.geode.get());
        osg::Image *im = texture_image(g);
        ASSERT_NE(im, nullptr);
        ASSERT_EQ(im->s(), c.width);
        ASSERT_EQ(im->t(), c.height);
        const int d = 1 << c.level;
        for (int j = 0; j < c.height; ++j)
            for (int i = 0; i < c.width; ++i) {
                // Output row 0 is the northernmost stored row. At level 3 with 60 rows, j = 0 maps
                // to row 59 and j = 7 to 59 - 56 = 3.
                const int sc = std::min(c.nx - 1, i * d), sr = c.ny - 1 - std::min(c.ny - 1, j * d);
                // With 21 stored rows at level 2, j = 9 maps to row 23 and is black, while j = 10
                // maps to row 19 and has its pixel.
                const bool black = c.stored > 0 && sr >= c.stored;
                ASSERT_EQ(pixel(im, i, j), black ? (std::array<int, 3>{0, 0, 0}) : (std::array<int, 3>{sc, sr, 7}))
                    << i << "," << j;
            }
        auto *v = dynamic_cast<osg::Vec3dArray *>(g->getVertexArray());
        // The quad spans the full-resolution extent whatever the level: 100 x 60 pixels of 0.5 put
        // this corner at (60, 50), even where the texture has only 13 columns.
        EXPECT_EQ((*v)[1], osg::Vec3d(10 + c.nx * 0.5, 20 + c.ny * 0.5, 0));
    }
}

}  // namespace
