// The textured-mesh store: a window of block-small's true orthophoto as the
// PNG material of a textured tile, stored and reloaded in both layouts and
// decoded from the file by hand; material chunks that overrun or underrun
// their stream; the tables of older projects, with material blobs shorter
// than their stated size; counts and stored-state tests; connections.

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "vexa/cameras.h"

namespace varelto::test {
namespace {

// Builds textured tiles in memory, sends them through the store and compares what comes back with
// copies taken beforehand. The round trip runs insert, sort, export, free and import in that
// order, then opens the data file on a connection of its own and checks stored records at their
// byte offsets. A second fixture writes packed objects and older tables through the connection it
// holds open, so that imports on the same context read them. Both fixtures own one Project, whose
// context carries the tiles and the connection slot that the begin and end calls fill and clear in
// the one-file layout.
constexpr int kWindow = 1024;

// Copies the value out because stored records have no padding: a vertex's y sits at byte 12, where
// a plain double pointer may be misaligned. The caller must keep offset plus the size of T within
// the blob.
template <class T>
T at(const unsigned char *p, size_t offset)
{
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

// A 1024 x 1024 window of ortho.tif as RGB bytes, with the ground position of
// its top-left corner and the pixel size.
struct OrthoWindow {
    // Set as the last step of read_window, so an early return leaves it false and the caller's
    // assertion stops the test.
    bool ok = false;
    std::vector<uint8_t> rgb;
    double x0 = 0, y0 = 0, pixel = 0;
};

// Interleaves three bands read one at a time, so pixel (r, c) starts at byte (r * 1024 + c) * 3.
// With the corner at column 600 and row 500, the first band must be at least 1624 by 1524 pixels;
// a smaller one, or a band that cannot be read, gives a window with ok false.
OrthoWindow read_window(const truth::Block &b)
{
    OrthoWindow w;
    std::string error;
    truth::Raster band[3];
    for (int k = 0; k < 3; ++k)
        if (!truth::read_raster(b.dir / "ortho.tif", band[k], error, k + 1)) return w;
    const int col0 = 600, row0 = 500;
    if (band[0].width < col0 + kWindow || band[0].height < row0 + kWindow) return w;
    w.rgb.resize(static_cast<size_t>(kWindow) * kWindow * 3);
    for (int r = 0; r < kWindow; ++r)
        for (int c = 0; c < kWindow; ++c)
            for (int k = 0; k < 3; ++k)
                w.rgb[(static_cast<size_t>(r) * kWindow + c) * 3 + k] = static_cast<uint8_t>(
                    band[k].values[static_cast<size_t>(row0 + r) * band[k].width + col0 + c]);
    // Moves the raster's origin by 600 column steps and 500 row steps. The terms g[2] and g[4] are
    // not read, so the position holds for a raster without rotation.
    const auto &g = band[0].geotransform;
    w.x0 = g[0] + col0 * g[1];
    w.y0 = g[3] + row0 * g[5];
    w.pixel = g[1];
    w.ok = true;
    return w;
}

class TexStore : public testing::TestWithParam<int> {
protected:
    // Two tiles in a row: the test fills tile 1 and leaves tile 0 empty, which also covers the
    // counts of a tile with nothing stored.
    TexStore() : pr(GetParam(), 0) { lay_grid(ctx(), 2, 1, 1); }
    vexa_t *ctx() { return pr.ctx.get(); }
    bool folder() const { return GetParam() == 2; }
    // The folder layout numbers its files from 1, so tile 1 is in "2.qvb"; in the one-file layout
    // the index plays no part.
    std::string file_path(int t)
    {
        return folder() ? pr.dat_path(VEXA_DAT_TEX) + std::to_string(t + 1) + ".qvb" : pr.dat_path(VEXA_DAT_TEX);
    }
    Project pr;
};

TEST_P(TexStore, OrthoMaterialRoundTrips)
{
    const truth::Block *b = small_block();
    VARELTO_REQUIRE(b, "shared data set 'block-small' is absent");
    ASSERT_TRUE(pr.ok);
    const OrthoWindow w = read_window(*b);
    ASSERT_TRUE(w.ok);
    const int t = 1;
    const tile_t &tile = ctx()->tile[t];

    // The texturer's calling order for two levels over a 17 x 17 grid of
    // ground points, textured from the window by their ground positions.
    const int n = 17;
    // The 17 points of a grid line cover the window from edge to edge, 1024 / 16 = 64 pixels
    // apart.
    const double span = kWindow * w.pixel;
    ASSERT_EQ(vexa_reserve_texvert(ctx(), t, n * n), 1);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            vertex_t v{};
            v.x = w.x0 + span * i / (n - 1);
            // Image rows run downwards while y grows upwards, so y falls as j rises.
            v.y = w.y0 - span * j / (n - 1);
            v.z = 700 + 0.01 * i * j;
            v.nz = 1;
            // Points with even i and j get level 1, which makes 9 x 9 = 81 of the 289. The coarse
            // triangles below step by 2 and so touch no others.
            v.level = (i % 2 == 0 && j % 2 == 0) ? 1 : 0;
            // Ids follow insertion order from 1, so point (i, j) lies at array index j * 17 + i.
            // The corner lookup below depends on this.
            ASSERT_EQ(vexa_insert_texvert(ctx(), t, &v), j * n + i + 1);
        }
    uint8_t *png = nullptr;
    const int png_size = vexa_save_tex(&png, 0, kWindow, kWindow, w.rgb.data());
    ASSERT_GT(png_size, 0);
    // Material images live on the engine heap with the tile.
    auto *image = static_cast<uint8_t *>(safe_malloc(static_cast<uint64_t>(png_size)));
    std::memcpy(image, png, static_cast<size_t>(png_size));
    // The codec's buffer goes back with free, while the tile takes over the copy from the engine's
    // allocator; the two must not be mixed up.
    std::free(png);
    vexa_mat_t atlas{};
    std::strcpy(atlas.name, "ortho_atlas");
    atlas.image_size = png_size;
    atlas.image = image;
    ASSERT_EQ(vexa_reserve_mat(ctx(), t, 2), 1);
    ASSERT_EQ(vexa_insert_mat(ctx(), t, &atlas), 1);
    vexa_mat_t small{};
    std::strcpy(small.name, "m");
    small.image_size = 1000;
    small.image = static_cast<uint8_t *>(safe_malloc(1000));
    // A byte pattern rather than a real image, so this material must survive as plain bytes. Byte
    // 999 is 6993 mod 256 = 81.
    for (int k = 0; k < 1000; ++k) small.image[k] = static_cast<uint8_t>(k * 7);
    ASSERT_EQ(vexa_insert_mat(ctx(), t, &small), 2);
    // Level 1 gives 8 x 8 cells and level 0 gives 16 x 16, with two triangles a cell: 128 + 512 =
    // 640 triangles and 1920 texture coordinates.
    for (int level = 1; level >= 0; --level) {
        const int s = level == 1 ? 2 : 1;
        for (int j = 0; j + s < n; j += s)
            for (int i = 0; i + s < n; i += s) {
                // Corners are {column, row}. The two triangles share the diagonal from (i, j) to
                // (i + s, j + s), so together they cover the cell without a gap.
                const int corner[2][3][2] = {{{i, j}, {i + s, j}, {i + s, j + s}}, {{i, j}, {i + s, j + s}, {i, j + s}}};
                for (const auto &tri : corner) {
                    vexa_textri_t r{};
                    r.level = level;
                    r.material = 1;
                    // Pairs the vertex fields with their coordinate fields, so one loop fills both
                    // from the same corner.
                    int32_t *v[3] = {&r.va, &r.vb, &r.vc}, *tc[3] = {&r.ta, &r.tb, &r.tc};
                    for (int c = 0; c < 3; ++c) {
                        const vertex_t &p = tile.texvert[tri[c][1] * n + tri[c][0]];
                        *v[c] = p.id;
                        // The id is passed as 0; the insert returns the one that the triangle must
                        // store. Coordinates run from 0 to 1 starting at the top-left corner:
                        // point (8, 4) gives u = 0.5 and v = 0.25.
                        vexa_tex_t x{0, 1, (p.x - w.x0) / span, (w.y0 - p.y) / span};
                        *tc[c] = vexa_insert_tex(ctx(), t, &x);
                    }
                    ASSERT_GT(vexa_insert_textri(ctx(), t, &r), 0);
                }
            }
    }
    // A deleted triangle is dropped by the sort.
    const int32_t built = tile.ntextri;
    // Level -1 marks the deletion. The write goes through the context because `tile` is a const
    // reference to the same object, which then shows 639 triangles after the sort.
    ctx()->tile[t].textri[3].level = -1;
    vexa_tex_sort(ctx(), t);
    ASSERT_EQ(tile.ntextri, built - 1);
    EXPECT_EQ(tile.textri[0].level, 1);
    const int32_t ntextri = tile.ntextri, ntex = tile.ntex, nvert = tile.ntexvert;
    // Freeing the tile gives up these arrays and the image, so the later comparisons need copies
    // of their own, and `image` must not be read after the free.
    const std::vector<vertex_t> verts(tile.texvert, tile.texvert + nvert);
    const std::vector<vexa_textri_t> tris(tile.textri, tile.textri + ntextri);
    const std::vector<vexa_tex_t> coords(tile.tex, tile.tex + ntex);
    const std::vector<uint8_t> png_bytes(image, image + png_size);

    // A 0 in the folder layout is no failure: there is no shared file to hold open, and the export
    // works on the tile's own file.
    EXPECT_EQ(vexa_begin_export_tex(ctx()), folder() ? 0 : 1);
    ASSERT_EQ(vexa_export_tex(ctx(), t), 1);
    vexa_end_export_tex(ctx());
    vexa_free_tex(ctx(), t);

    EXPECT_EQ(vexa_begin_import_tex(ctx()), folder() ? 0 : 1);
    ASSERT_EQ(vexa_import_tex(ctx(), t), 1);
    // The stored count is the number of triangles, not of vertices or coordinates.
    EXPECT_EQ(vexa_tex_count(ctx(), t), ntextri);
    EXPECT_EQ(vexa_tex_count(ctx(), 0), 0);
    vexa_end_import_tex(ctx());
    EXPECT_EQ(vexa_tex_generated(ctx(), t), 1);  // packed only, no connection held
    EXPECT_EQ(vexa_tex_generated(ctx(), 0), 0);

    ASSERT_EQ(tile.ntexvert, nvert);
    for (int32_t i = 0; i < nvert; ++i) {
        const vertex_t &a = verts[static_cast<size_t>(i)], &c = tile.texvert[i];
        EXPECT_EQ(c.id, a.id);
        EXPECT_EQ(c.level, a.level);
        // Positions must come back bit for bit, so x, y and z are compared as one run of three
        // doubles.
        EXPECT_EQ(std::memcmp(&c.x, &a.x, 3 * sizeof(double)), 0);
        EXPECT_EQ(c.nz, 1);
    }
    ASSERT_EQ(tile.ntextri, ntextri);
    EXPECT_EQ(std::memcmp(tile.textri, tris.data(), tris.size() * sizeof(vexa_textri_t)), 0);
    ASSERT_EQ(tile.ntex, ntex);
    for (int32_t i = 0; i < ntex; ++i) {
        EXPECT_EQ(tile.tex[i].id, coords[static_cast<size_t>(i)].id);
        EXPECT_EQ(tile.tex[i].material, 1);
        // The file holds u and v as 4-byte floats, so the expected value is narrowed the same way
        // before the exact comparison.
        EXPECT_EQ(tile.tex[i].u, static_cast<float>(coords[static_cast<size_t>(i)].u));
        EXPECT_EQ(tile.tex[i].v, static_cast<float>(coords[static_cast<size_t>(i)].v));
    }
    ASSERT_EQ(tile.nmat, 2);
    EXPECT_STREQ(tile.mat[0].name, "ortho_atlas");
    EXPECT_EQ(tile.mat[0].id, 1);
    EXPECT_EQ(tile.mat[0].image_kind, 0);
    ASSERT_EQ(tile.mat[0].image_size, png_size);
    EXPECT_EQ(std::memcmp(tile.mat[0].image, png_bytes.data(), png_bytes.size()), 0);
    EXPECT_EQ(tile.mat[1].image_size, 1000);
    EXPECT_EQ(tile.mat[1].image[999], static_cast<uint8_t>(999 * 7));

    // The stored image decodes to the orthophoto's pixels, through the
    // engine's codec and through OpenCV.
    int width = 0, height = 0;
    uint8_t *pixels = nullptr;
    ASSERT_EQ(vexa_load_tex(tile.mat[0].image, tile.mat[0].image_size, 0, &width, &height, &pixels), 1);
    ASSERT_EQ(width, kWindow);
    ASSERT_EQ(height, kWindow);
    EXPECT_EQ(std::memcmp(pixels, w.rgb.data(), w.rgb.size()), 0);
    std::free(pixels);
    // The one-row matrix wraps the tile's bytes without copying them, so they must outlive the
    // decoding.
    const cv::Mat bgr = cv::imdecode(cv::Mat(1, png_size, CV_8U, tile.mat[0].image), cv::IMREAD_COLOR);
    ASSERT_EQ(bgr.cols, kWindow);
    ASSERT_EQ(bgr.rows, kWindow);
    size_t differ = 0;
    for (int r = 0; r < kWindow; ++r)
        for (int c = 0; c < kWindow; ++c) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(r, c);
            const uint8_t *q = &w.rgb[(static_cast<size_t>(r) * kWindow + c) * 3];
            // OpenCV orders the channels blue, green, red, so p[2] pairs with q[0]. Counting the
            // pixels that differ gives one failure instead of up to 1,048,576.
            differ += p[2] != q[0] || p[1] != q[1] || p[0] != q[2];
        }
    EXPECT_EQ(differ, 0u);

    // The material chunks as a separate keyed connection reads them.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file_path(t).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // The key must be set before the first statement reads the file, or the encrypted pages cannot
    // be understood.
    ASSERT_EQ(sqlite3_key(raw, ctx()->data_key, 128), SQLITE_OK);
    sqlite3_stmt *q = nullptr;
    // Key 1, 0, 0 is tile 1 by its grid indices. The order by chunk_index matters because the loop
    // compares it with a running count of materials.
    ASSERT_EQ(sqlite3_prepare_v2(raw,
                                 "select stream,chunk_index,item_begin,item_count,data from packed_chunk where "
                                 "domain='texture' and key0=1 and key1=0 and key2=0 order by stream,chunk_index;",
                                 -1, &q, nullptr),
              SQLITE_OK);
    int materials = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
        const int stream = sqlite3_column_int(q, 0), n_items = sqlite3_column_int(q, 3);
        // SQLite keeps this pointer valid until the next step or the finalize, so the bytes are
        // checked within the same pass of the loop.
        const auto *d = static_cast<const unsigned char *>(sqlite3_column_blob(q, 4));
        const int bytes = sqlite3_column_bytes(q, 4);
        // One chunk per stream; material k in chunk k.
        EXPECT_EQ(sqlite3_column_int(q, 1), stream == 4 ? materials : 0) << stream;
        // Vertex records take 44 bytes; the sixth starts at 220, which puts its y at 232 and its
        // level at 260.
        if (stream == 1) {
            ASSERT_EQ(bytes, 44 * nvert);
            EXPECT_EQ(at<double>(d, 44 * 5 + 12), verts[5].y);
            EXPECT_EQ(at<int32_t>(d, 44 * 5 + 40), verts[5].level);
        } else if (stream == 2) {
            // A triangle is stored as its nine 4-byte integers, identical to the struct in memory,
            // so a change to vexa_textri_t would change the stored form too.
            ASSERT_EQ(bytes, 36 * ntextri);
            EXPECT_EQ(std::memcmp(d, tris.data(), static_cast<size_t>(bytes)), 0);
        } else if (stream == 3) {
            // Coordinate records take 16 bytes, with material at 4, u at 8 and v at 12. The eighth
            // starts at 112.
            ASSERT_EQ(bytes, 16 * ntex);
            EXPECT_EQ(at<int32_t>(d, 16 * 7 + 4), 1);
            EXPECT_EQ(at<float>(d, 16 * 7 + 8), static_cast<float>(coords[7].u));
            EXPECT_EQ(at<float>(d, 16 * 7 + 12), static_cast<float>(coords[7].v));
        } else {
            ASSERT_EQ(stream, 4);
            ++materials;
        }
        // A material is a single item in a chunk of its own, so the index of its first item equals
        // the chunk index.
        if (stream == 4) {
            EXPECT_EQ(n_items, 1);
            EXPECT_EQ(sqlite3_column_int64(q, 2), sqlite3_column_int(q, 1));
        }
    }
    sqlite3_finalize(q);
    ASSERT_EQ(sqlite3_prepare_v2(raw,
                                 "select data from packed_chunk where domain='texture' and stream=4 and "
                                 "chunk_index=1 and item_begin=1;",
                                 -1, &q, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    const auto *d = static_cast<const unsigned char *>(sqlite3_column_blob(q, 0));
    // The 16-byte header is four integers: id, kind, name length including the NUL, and image
    // size. The image therefore starts at 16 + 2 = 18.
    ASSERT_EQ(sqlite3_column_bytes(q, 0), 1018);  // header, "m", NUL, 1,000 image bytes
    EXPECT_EQ(at<int32_t>(d, 0), 2);
    EXPECT_EQ(at<int32_t>(d, 4), 0);
    EXPECT_EQ(at<int32_t>(d, 8), 2);
    EXPECT_EQ(at<int32_t>(d, 12), 1000);
    EXPECT_EQ(std::memcmp(d + 16, "m", 2), 0);
    EXPECT_EQ(d[18 + 999], static_cast<uint8_t>(999 * 7));
    sqlite3_finalize(q);
    sqlite3_close(raw);
    EXPECT_EQ(materials, 2);
}

// The parameter is the layout number that folder() tests: 1 for one file, 2 for a folder of tile
// files.
INSTANTIATE_TEST_SUITE_P(Layouts, TexStore, testing::Values(1, 2),
                         [](const auto &info) { return info.param == 1 ? "OneFile" : "Folder"; });

// Hand-built objects and legacy tables in the one-file layout.
class TexFormats : public testing::Test {
protected:
    // Keeps the export bracket open for the fixture's lifetime. `db` is borrowed from the
    // context's slot: a test must not close it, nor use it once the bracket has ended.
    TexFormats() : pr(1, 0)
    {
        lay_grid(ctx(), 1, 1, 1);
        vexa_begin_export_tex(ctx());
        db = ctx()->dat_db[VEXA_DAT_TEX];
    }
    ~TexFormats() override { vexa_end_export_tex(ctx()); }
    vexa_t *ctx() { return pr.ctx.get(); }
    // An object with one textured triangle and the given material stream.
    void write(int format, const std::vector<std::vector<unsigned char>> &materials)
    {
        // Begin hands out a generation that the chunks and the finish must carry, and the finish
        // comes last because it completes the object. A failed ASSERT returns from this helper,
        // not from the calling test.
        int64_t g = 0;
        ASSERT_EQ(vexa_packed_begin_object(db, "texture", 0, 0, 0, 0, format, 1, &g), 1);
        // Id 1, level 0, material 1, then vertex and coordinate ids of 1. No vertex or coordinate
        // chunk is written, so those ids point at nothing, and the import accepts that.
        const int32_t tri[9] = {1, 0, 1, 1, 1, 1, 1, 1, 1};
        ASSERT_EQ(vexa_packed_write_chunk(db, "texture", 0, 0, 0, 0, g, 2, 0, 0, 1, tri, 36), 1);
        for (size_t k = 0; k < materials.size(); ++k)
            ASSERT_EQ(vexa_packed_write_chunk(db, "texture", 0, 0, 0, 0, g, 4, static_cast<int>(k),
                                              static_cast<int64_t>(k), 1, materials[k].data(),
                                              static_cast<int>(materials[k].size())),
                      1);
        ASSERT_EQ(vexa_packed_finish_object(db, "texture", 0, 0, 0, 0, g), 1);
    }
    // For id 1, name "a" and size 3 the name run is 2 and the chunk 16 + 2 + 3 = 21 bytes, its
    // image filled with 9. `extra` lengthens the chunk but not the size field, which leaves
    // trailing bytes that no field accounts for.
    static std::vector<unsigned char> chunk(int32_t id, const std::string &name, int32_t size, size_t extra = 0)
    {
        const int32_t run = static_cast<int32_t>(name.size()) + 1, kind = 0;
        std::vector<unsigned char> c(16 + static_cast<size_t>(run) + static_cast<size_t>(size) + extra, 9);
        std::memcpy(c.data(), &id, 4);
        std::memcpy(c.data() + 4, &kind, 4);
        std::memcpy(c.data() + 8, &run, 4);
        std::memcpy(c.data() + 12, &size, 4);
        std::memcpy(c.data() + 16, name.c_str(), static_cast<size_t>(run));
        return c;
    }
    Project pr;
    sqlite3 *db = nullptr;
};

TEST_F(TexFormats, MaterialWalkAndLegacyFallback)
{
    const tile_t &t = ctx()->tile[0];
    const std::string long_name(70, 'n');
    write(1, {chunk(1, "a", 3), chunk(2, long_name, 5)});
    ASSERT_EQ(vexa_import_tex(ctx(), 0), 1);
    ASSERT_EQ(t.nmat, 2);
    // The name is cut to 63 characters, yet the walk must pass all 71 stored bytes of it to reach
    // the image.
    EXPECT_EQ(std::string(t.mat[1].name), long_name.substr(0, 63));
    EXPECT_EQ(t.mat[1].image_size, 5);
    EXPECT_EQ(t.ntextri, 1);
    // An absent vertex stream reads as no vertices, not as an error.
    EXPECT_EQ(t.ntexvert, 0);

    // Older projects' tables: a material whose stated size exceeds its blob.
    ASSERT_TRUE(sql_exec(db, "create table vertex_0_0_0(id,x,y,z,nx,ny,nz);"
                             "insert into vertex_0_0_0 values(1,1,2,3,0,0,1),(2,4,5,6,0,0,1);"
                             "create table tri_0_0_0(id,level,material,va,vb,vc,ta,tb,tc);"
                             "insert into tri_0_0_0 values(1,0,1,1,2,1,1,2,3),(4,0,1,2,1,2,3,2,1);"
                             "create table tex_0_0_0(id,material,u,v);"
                             "insert into tex_0_0_0 values(1,1,0.25,0.5),(2,1,0.5,0.5),(3,1,0.5,1);"
                             "create table mat_0_0_0(id,name,image_size,image);"
                             "insert into mat_0_0_0 values(1,'old',100000,x'0102030405');"));
    // Two triangles instead of the packed object's one show which source was read. The old vertex
    // table has no level column, so level comes back as 0, and the image size follows the 5 bytes
    // present, not the stated 100000.
    auto expect_legacy = [&] {
        ASSERT_EQ(vexa_import_tex(ctx(), 0), 1);
        ASSERT_EQ(t.ntexvert, 2);
        EXPECT_EQ(t.texvert[1].z, 6);
        EXPECT_EQ(t.texvert[1].level, 0);
        ASSERT_EQ(t.ntextri, 2);
        EXPECT_EQ(t.textri[1].id, 4);
        EXPECT_EQ(t.textri[1].tc, 1);
        ASSERT_EQ(t.ntex, 3);
        EXPECT_EQ(t.tex[2].v, 1);
        ASSERT_EQ(t.nmat, 1);
        EXPECT_STREQ(t.mat[0].name, "old");
        EXPECT_EQ(t.mat[0].image_kind, 0);
        ASSERT_EQ(t.mat[0].image_size, 5);
        EXPECT_EQ(t.mat[0].image[4], 5);
    };
    // A trailing byte after the last material, a material that overruns its
    // stream, and an object of another format: the legacy tables are read.
    const std::vector<std::vector<std::vector<unsigned char>>> broken = {
        {chunk(1, "a", 3, 1)}, {chunk(1, "a", 3), [] {
             auto c = chunk(2, "b", 4);
             c.resize(c.size() - 1);
             return c;
         }()}};
    // In the second case material 2 is cut from 22 to 21 bytes while its size field still says 4.
    // Material 1 before it is intact, but the object is refused as a whole.
    for (const auto &mats : broken) {
        write(1, mats);
        expect_legacy();
    }
    write(2, {chunk(1, "a", 3)});
    expect_legacy();
    // vexa_tex_count ignores the format-2 object: tile_content, then the
    // legacy table's largest id.
    EXPECT_EQ(vexa_tex_count(ctx(), 0), 4);
    ASSERT_TRUE(sql_exec(db, "create table if not exists tile_content(ix integer,iy integer,iz integer,item_count "
                             "integer,primary key(ix,iy,iz));insert or replace into tile_content values(0,0,0,9);"));
    // The tile_content row comes before the legacy table, so 9 replaces the largest id of 4.
    EXPECT_EQ(vexa_tex_count(ctx(), 0), 9);
    EXPECT_EQ(vexa_tex_generated(ctx(), 0), 2);  // the legacy table's rows

    // A material's image reloaded from the legacy table, by bound id.
    ASSERT_TRUE(sql_exec(db, "update mat_0_0_0 set image=x'AABB';"));
    // Replaces the image of the material already loaded by the last import, so the tile must hold
    // its materials before this call.
    EXPECT_EQ(vexa_import_mat(ctx(), 0, 1), 1);
    ASSERT_EQ(t.mat[0].image_size, 2);
    EXPECT_EQ(t.mat[0].image[1], 0xBB);
    // The table has a single material with id 1: id 2 finds no row, and 0 lies below the first id.
    EXPECT_EQ(vexa_import_mat(ctx(), 0, 2), 0);
    EXPECT_EQ(vexa_import_mat(ctx(), 0, 0), 0);
}

TEST_F(TexFormats, ImportEndClosesAHeldConnectionInTheFolderLayout)
{
    // Ends the fixture's bracket while the layout is still one-file; after the switch below this
    // call would leave the connection open.
    vexa_end_export_tex(ctx());
    ctx()->edition = 2;
    EXPECT_EQ(vexa_begin_export_tex(ctx()), 0);
    EXPECT_EQ(vexa_begin_import_tex(ctx()), 0);
    sqlite3 *held = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &held), SQLITE_OK);
    // Plants a connection that the folder layout would not open itself. The context owns it from
    // here, so the test does not close it.
    ctx()->dat_db[VEXA_DAT_TEX] = held;
    vexa_end_export_tex(ctx());
    EXPECT_EQ(ctx()->dat_db[VEXA_DAT_TEX], held);
    // Unlike the export end just above, the import end closes a held connection and clears the
    // slot in this layout too.
    vexa_end_import_tex(ctx());
    EXPECT_EQ(ctx()->dat_db[VEXA_DAT_TEX], nullptr);
    // Back to the one-file layout, so the fixture's destructor ends its bracket in the layout it
    // was begun in.
    ctx()->edition = 1;
}

}  // namespace
}  // namespace varelto::test
