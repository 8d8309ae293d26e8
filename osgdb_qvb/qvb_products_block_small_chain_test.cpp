// The qvb reader on copies of the block-small chain's products, judged by the
// engine's own loaders, GDAL and the scene graph's converter: every TIN tile
// at every level and mode, the dense points per level, the orthophoto's
// texels against its GeoTIFF and the DSM's colours against its heights.

#include <gdal.h>
#include <osg/Texture2D>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "chain.h"
#include "testing/qvb_project.h"

namespace {

namespace chain = varelto::test::chain;
using qvb_test::first_geometry;
using qvb_test::read_tile;

// An opened copy of a chain step's project.
class StepCopy {
public:
    // Copies the step, then opens the copy. The context is initialised even when the copy failed,
    // so the destructor can finalise it in either case; the imports are skipped then, and ok()
    // reports the combined result.
    explicit StepCopy(const char *step) : folder_(dir_.path() / "p")
    {
        ok_ = chain::copy_step(step, folder_);
        std::memset(&ctx_, 0, sizeof ctx_);
        vexa_init(&ctx_);
        ok_ = ok_ && vexa_import(&ctx_, (folder_ / "local.qva").string().c_str(), 0) > 0 && vexa_import_tile(&ctx_) == 1;
    }
    // Ends every layer kind, whether or not the test registered it, before finalising the context.
    // Tests that registered a local dom or dsm also end that layer themselves, because the local
    // is freed before this runs.
    ~StepCopy()
    {
        for (int k = 0; k < qvb_scene::kLayerKinds; ++k) osg_end_import_qvb(&ctx_, k, nullptr);
        vexa_final(&ctx_);
    }
    bool ok() const { return ok_; }
    vexa_t *ctx() { return &ctx_; }
    const std::filesystem::path &folder() const { return folder_; }
    std::string scratch(const std::string &name) const { return dir_.file(name); }
    // The two arguments are separate numberings: kind selects the slot in the context's pool
    // array, data_kind the store file behind it. The tests call this before registering the layer
    // and reading its tiles.
    bool open_pool(int kind, int data_kind)
    {
        char path[VEXA_DAT_PATH_MAX] = {0};
        vexa_get_dat_path(&ctx_, data_kind, path);
        return vexa_init_db_pool(&ctx_.pool[kind], path, ctx_.data_key, SQLITE_OPEN_READONLY) == 1;
    }

private:
    // Declared before folder_, whose initialiser uses it, and destroyed after the destructor's
    // body has finalised the context, so the files outlast their user.
    varelto::test::ScratchDir dir_;
    std::filesystem::path folder_;
    vexa_t ctx_;
    bool ok_ = false;
};

// Warnings and errors of a program run (OSG_NOTIFY_LEVEL=WARN).
std::string run(const std::string &command)
{
    std::string out;
    // popen captures standard output alone, so standard error is folded into it; warnings would
    // otherwise escape the check.
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return "cannot run " + command;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int status = pclose(p);
    // A clean, silent run returns an empty string, which callers compare against; a failure
    // without any message still becomes visible through this text.
    if (status != 0) out += "exit status " + std::to_string(status);
    return out;
}

// Collects vertices recursively in drawable and array order, with no transform applied and the
// primitive sets' indices ignored. A null node gives an empty list, so a failed read shows up as a
// mismatch in the caller.
std::vector<osg::Vec3d> positions_of(osg::Node *node)
{
    std::vector<osg::Vec3d> out;
    osg::Geode *geode = node != nullptr ? node->asGeode() : nullptr;
    if (geode == nullptr) {
        osg::Group *group = node != nullptr ? node->asGroup() : nullptr;
        for (unsigned i = 0; group != nullptr && i < group->getNumChildren(); ++i) {
            const auto inner = positions_of(group->getChild(i));
            out.insert(out.end(), inner.begin(), inner.end());
        }
        return out;
    }
    for (unsigned d = 0; d < geode->getNumDrawables(); ++d) {
        osg::Geometry *g = geode->getDrawable(d)->asGeometry();
        if (g == nullptr) continue;
        osg::Array *a = g->getVertexArray();
        // Float positions are widened to double so both array types compare alike; an array of
        // another type adds nothing.
        if (auto *v = dynamic_cast<osg::Vec3dArray *>(a))
            out.insert(out.end(), v->begin(), v->end());
        else if (auto *f = dynamic_cast<osg::Vec3Array *>(a))
            for (const osg::Vec3 &p : *f) out.push_back(osg::Vec3d(p));
    }
    return out;
}

// Rebuilds each tile's triangles straight from the engine's store and demands exactly the same
// positions from the reader in each mode, then again after a trip through the converter.
TEST(QvbBlockSmall, TinTilesAtEveryLevelAndMode)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kTin);
    VARELTO_REQUIRE_TOOL("osgconv");
    ASSERT_NE(qvb_test::qvb_reader(), nullptr);
    StepCopy p(chain::kTin);
    ASSERT_TRUE(p.ok());
    vexa_t *c = p.ctx();
    ASSERT_GT(c->ntile, 0);
    ASSERT_TRUE(p.open_pool(qvb_scene::kTinLayer, VEXA_DAT_TIN));
    // The last argument is the data the layer is read from: the context for TIN and dense points,
    // the dom or dsm record for the raster layers.
    ASSERT_TRUE(qvb_scene::register_layer(c, qvb_scene::kTinLayer, c));
    // A depth below zero counts as zero, so level 0 is checked whatever the configuration says.
    const int top = c->tincfg.loddepth > 0 ? c->tincfg.loddepth : 0;
    const osg::Vec3d origin(c->minx, c->miny, c->minz);
    ASSERT_EQ(vexa_begin_import_tin(c), 1);
    int checked = 0, converted = 0;
    for (int t = 0; t < c->ntile; ++t) {
        // Empty tiles are skipped, which is why the counters at the end must be above zero: a
        // project of empty tiles would otherwise pass.
        if (vexa_tin_count(c, t) < 1) continue;
        ASSERT_EQ(vexa_import_tin(c, t), 1) << t;
        const tile_t &tile = c->tile[t];
        for (int level = 0; level <= top; ++level) {
            // The store's triangles at the stored level nearest the one asked.
            int below = INT_MIN, above = INT_MAX;
            for (int i = 0; i < tile.ntri; ++i) {
                const int l = tile.tri[i].level;
                if (l <= level) below = std::max(below, l);
                else above = std::min(above, l);
            }
            // The highest stored level not above the one asked wins; the lowest one above is used
            // if there is none. With levels 0 and 4 stored, asking for 3 gives 0 although 4 is
            // closer; with 2 and 5 stored, asking for 1 gives 2.
            const int chosen = below != INT_MIN ? below : above;
            std::vector<osg::Vec3d> expected;
            for (int i = 0; i < tile.ntri; ++i) {
                if (tile.tri[i].level != chosen) continue;
                // Vertex ids count from 1. Each triangle contributes its three corners in order,
                // without sharing, so two triangles give six positions even when they have an edge
                // in common.
                for (int id : {tile.tri[i].va, tile.tri[i].vb, tile.tri[i].vc}) {
                    const vertex_t &v = tile.vertex[id - 1];
                    expected.push_back(osg::Vec3d(v.x, v.y, v.z) - origin);
                }
            }
            // The mode must not change the geometry, so all four are held to the same expected
            // list.
            for (int mode = 0; mode <= 3; ++mode) {
                SCOPED_TRACE("tile " + std::to_string(t) + " level " + std::to_string(level) + " mode " +
                             std::to_string(mode));
                const auto r = read_tile(qvb_scene::tile_name(c, qvb_scene::kTinLayer, t, level, mode));
                ASSERT_TRUE(r.geode);
                osg::Geometry *g = first_geometry(r.geode.get());
                ASSERT_NE(g, nullptr);
                ASSERT_EQ(g->getPrimitiveSet(0)->getNumIndices(), expected.size());
                // The comparison is exact in double, which requires the reader to subtract the
                // same origin from the same stored values and to keep the store's triangle order.
                ASSERT_EQ(positions_of(r.geode.get()), expected);
                ++checked;
                // One mode is enough for the slower file conversions; they still run for each tile
                // and level.
                if (mode != 2) continue;
                // Saved as the scene graph's binary file and converted by its tool.
                const std::string osgb = p.scratch("tile.osgb"), ive = p.scratch("tile.ive");
                // Puts the picture's data inside the file, so the converter has no separate image
                // file to find.
                osg::ref_ptr<osgDB::Options> options = new osgDB::Options("WriteImageHint=IncludeData");
                ASSERT_TRUE(osgDB::writeNodeFile(*r.geode, osgb, options.get()));
                // The notify level silences progress messages, so the empty string expected here
                // stands for no warning, no error and exit status zero.
                EXPECT_EQ(run("OSG_NOTIFY_LEVEL=WARN osgconv " + osgb + " " + ive), "");
                EXPECT_EQ(run("OSG_NOTIFY_LEVEL=WARN osgconv " + osgb + " " + p.scratch("tile.osgt")), "");
                osg::ref_ptr<osg::Node> back = osgDB::readNodeFile(ive);
                ASSERT_TRUE(back);
                EXPECT_EQ(positions_of(back.get()), expected);
                ++converted;
            }
        }
        // The tile's arrays are released after its last level; the expected positions were copies.
        vexa_free_tin(c, t);
    }
    vexa_end_import_tin(c);
    EXPECT_GT(checked, 0);
    EXPECT_GT(converted, 0);
}

// Walks the stored points in order and matches them one by one against the reader's arrays, so
// order, position, colour and count are all checked.
TEST(QvbBlockSmall, DensePointsPerLevel)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kDense);
    StepCopy p(chain::kDense);
    ASSERT_TRUE(p.ok());
    vexa_t *c = p.ctx();
    ASSERT_TRUE(p.open_pool(qvb_scene::kDenseLayer, VEXA_DAT_DENSE));
    ASSERT_TRUE(qvb_scene::register_layer(c, qvb_scene::kDenseLayer, c));
    ASSERT_EQ(vexa_begin_import_dpt(c), 1);
    // Positions relative to the tiling origin (the layer's transform).
    const osg::Vec3d origin(c->minx, c->miny, c->minz);
    size_t total = 0;
    for (int t = 0; t < c->ntile; ++t) {
        ASSERT_EQ(vexa_import_dpt(c, t), 1) << t;
        const tile_t &tile = c->tile[t];
        // The range is fixed rather than taken from the configuration. Where a level leaves no
        // points, the reader must still return a geometry, with an empty array.
        for (int level = 0; level <= 10; ++level) {
            SCOPED_TRACE("tile " + std::to_string(t) + " level " + std::to_string(level));
            const auto r = read_tile(qvb_scene::tile_name(c, qvb_scene::kDenseLayer, t, level, 0));
            osg::Geometry *g = first_geometry(r.geode.get());
            ASSERT_NE(g, nullptr);
            auto *v = dynamic_cast<osg::Vec3dArray *>(g->getVertexArray());
            auto *colours = dynamic_cast<osg::Vec4Array *>(g->getColorArray());
            size_t k = 0;
            for (int i = 0; i < tile.ndpt; ++i) {
                const auto &d = tile.dpt[i];
                // A point appears at its own level and at all finer ones: with points of levels 0,
                // 1 and 3, level 0 shows three, level 1 two and level 2 one.
                if (d.level < level) continue;
                // Checked before indexing, so a reader that returns too few points fails here
                // instead of reading past the array.
                ASSERT_LT(k, v->size());
                ASSERT_EQ((*v)[k], osg::Vec3d(d.x, d.y, d.z) - origin) << i;
                ASSERT_EQ((*colours)[k], osg::Vec4(d.red / 255.0f, d.green / 255.0f, d.blue / 255.0f, 1)) << i;
                ++k;
            }
            // The loop above catches missing points; this catches extra ones.
            ASSERT_EQ(v->size(), k);
            // Counted at the finest level alone, since coarser levels repeat the same points.
            if (level == 0) total += k;
        }
        vexa_free_dpt(c, t);
    }
    vexa_end_import_dpt(c);
    EXPECT_GT(total, 10000u);
}

// Returns the image on texture unit 0, or null if the geometry, texture or image is absent. The
// texture owns the image, so the caller must keep the geode alive while using it.
osg::Image *texture_of(osg::Geode *geode)
{
    osg::Geometry *g = first_geometry(geode);
    if (g == nullptr) return nullptr;
    auto *tex = dynamic_cast<osg::Texture2D *>(
        g->getOrCreateStateSet()->getTextureAttribute(0, osg::StateAttribute::TEXTURE));
    return tex != nullptr ? tex->getImage() : nullptr;
}

// Reads the whole GeoTIFF into memory, then maps each texel of each tile back to its pixel in the
// file and compares the bytes.
TEST(QvbBlockSmall, OrthophotoTexelsAreTheGeoTiffsPixels)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    StepCopy p(chain::kOrtho);
    ASSERT_TRUE(p.ok());
    vexa_t *c = p.ctx();
    dom_t dom{};
    ASSERT_EQ(vexa_import_dom(c, &dom), 1);
    // The comparison below takes three bytes per pixel, so a product in another layout has to stop
    // here.
    ASSERT_EQ(dom.channels, 3);
    ASSERT_EQ(dom.type, 1);
    GDALAllRegister();
    GDALDatasetH tif = GDALOpen((p.folder() / "dom.tif").string().c_str(), GA_ReadOnly);
    ASSERT_NE(tif, nullptr);
    const int cols = GDALGetRasterXSize(tif), rows = GDALGetRasterYSize(tif);
    std::vector<uint8_t> rgb(static_cast<size_t>(cols) * rows * 3);
    // Pixel spacing 3, line spacing cols * 3 and band spacing 1 interleave the bands, so pixel (x,
    // y) starts at byte (y * cols + x) * 3.
    ASSERT_EQ(GDALDatasetRasterIO(tif, GF_Read, 0, 0, cols, rows, rgb.data(), cols, rows, GDT_Byte, 3, nullptr, 3,
                                  cols * 3, 1),
              CE_None);
    GDALClose(tif);

    ASSERT_TRUE(p.open_pool(qvb_scene::kDomLayer, VEXA_DAT_DOM));
    ASSERT_TRUE(qvb_scene::register_layer(c, qvb_scene::kDomLayer, &dom));
    long long compared = 0;
    for (int t = 0; t < dom.nx * dom.ny; ++t) {
        const dom_tile_t &tile = dom.tiles[t];
        // Rounding absorbs floating-point error in the division: 255.9999998 becomes column 256,
        // where truncation would give 255.
        const long long col0 = std::llround((tile.x0 - dom.x0) / dom.cell);
        const long long row0 = std::llround((tile.y0 - dom.y0) / dom.cell);  // from the south
        for (int level : {0, 3}) {
            SCOPED_TRACE("tile " + std::to_string(t) + " level " + std::to_string(level));
            const auto r = read_tile(qvb_scene::tile_name(c, qvb_scene::kDomLayer, t, level, 0));
            osg::Image *im = texture_of(r.geode.get());
            ASSERT_NE(im, nullptr);
            const int d = 1 << level;
            for (int j = 0; j < im->t(); ++j)
                for (int i = 0; i < im->s(); ++i) {
                    // Texel i takes source column i * d, the first of its group rather than an
                    // average: at level 3, texel 5 is column 40 of the tile.
                    const long long x = col0 + std::min(tile.nx - 1, i * d);
                    // Image row 0 is the tile's northern row, while row0 counts from the south.
                    // With 1000 file rows, row0 = 256, ny = 256, j = 1 and d = 8, south is 503 and
                    // the file row 496.
                    const long long south = row0 + tile.ny - 1 - std::min(tile.ny - 1, j * d);
                    const long long y = rows - 1 - south;  // the file's row 0 is its northern row
                    // A tile may reach past the raster's edge; such texels have no pixel to
                    // compare with.
                    if (x < 0 || x >= cols || y < 0 || y >= rows) continue;
                    const uint8_t *want = &rgb[(static_cast<size_t>(y) * cols + x) * 3];
                    // Black stands for no data in the file, so a genuinely black pixel is left
                    // uncompared too.
                    if (want[0] == 0 && want[1] == 0 && want[2] == 0) continue;  // no data
                    const unsigned char *got = im->data(i, j);
                    ASSERT_TRUE(got[0] == want[0] && got[1] == want[1] && got[2] == want[2])
                        << "texel " << i << "," << j;
                    ++compared;
                }
        }
    }
    // Guards against the two skips above leaving next to nothing compared.
    EXPECT_GT(compared, 100000);
    // The layer was registered with a pointer to dom, so it is ended before dom's tiles are freed.
    osg_end_import_qvb(c, qvb_scene::kDomLayer, nullptr);
    vexa_free_dom(&dom);
}

// The position (0..1) along the nine-stop ramp of one of its colours: each
// pair of stops changes one channel, so the channel that lies between 0 and
// 255 tells where (-1 for a colour off the ramp).
double ramp_position(const unsigned char *rgb)
{
    const double r = rgb[0] / 255.0, g = rgb[1] / 255.0, b = rgb[2] / 255.0;
    // Stays at -8 when no case matches, which the division by 8 turns into the -1 for a colour off
    // the ramp.
    double x = -8;
    // Colours at a joint satisfy two cases with equal results: cyan gives 2 from this one and 2
    // from the next, so the order of the cases does not matter. (0, 128, 255) gives about 1, an
    // eighth of the way up.
    if (rgb[0] == 0 && rgb[2] == 255) x = 2 * g;              // blue to cyan
    else if (rgb[0] == 0 && rgb[1] == 255) x = 2 + 2 * (1 - b);  // cyan to green
    else if (rgb[2] == 0 && rgb[1] == 255) x = 4 + 2 * r;        // green to yellow
    else if (rgb[2] == 0 && rgb[0] == 255) x = 6 + 2 * (1 - g);  // yellow to red
    return x / 8;
}

// Recomputes each texel's place between the lowest and highest height and compares it with the
// place its colour has on the ramp.
TEST(QvbBlockSmall, DsmColoursFollowTheHeights)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    StepCopy p(chain::kOrtho);
    ASSERT_TRUE(p.ok());
    vexa_t *c = p.ctx();
    dsm_t dsm{};
    ASSERT_EQ(vexa_import_dsm(c, &dsm), 1);
    // The difference is the divisor when heights are scaled to 0..1 below.
    ASSERT_GT(dsm.maxh, dsm.minh);
    ASSERT_EQ(vexa_begin_import_dsm(c), 1);
    ASSERT_TRUE(p.open_pool(qvb_scene::kDsmLayer, VEXA_DAT_DSM));
    ASSERT_TRUE(qvb_scene::register_layer(c, qvb_scene::kDsmLayer, &dsm));
    std::vector<float> heights;
    long long coloured = 0, black = 0;
    for (int t = 0; t < dsm.nx * dsm.ny; ++t) {
        const dsm_tile_t &tile = dsm.tiles[t];
        // Filled with the no-data value first, so cells the loader leaves untouched count as
        // empty.
        heights.assign(static_cast<size_t>(tile.nx) * tile.ny, DEM_NO_DATA);
        dsm_import_index_data(c, &dsm, t, heights.data());
        for (int level : {0, 3}) {
            SCOPED_TRACE("tile " + std::to_string(t) + " level " + std::to_string(level));
            const auto r = read_tile(qvb_scene::tile_name(c, qvb_scene::kDsmLayer, t, level, 0));
            osg::Image *im = texture_of(r.geode.get());
            ASSERT_NE(im, nullptr);
            const int d = 1 << level, s = im->s();
            for (int row = 0; row < s; ++row)
                for (int col = 0; col < s; ++col) {
                    // Rows are flipped and the thinning starts at the southern row: with s = 32
                    // and d = 8, image row 31 is y = 0 and row 0 is y = 248.
                    const long long x = static_cast<long long>(d) * col, y = static_cast<long long>(d) * (s - 1 - row);
                    const unsigned char *px = im->data(col, row);
                    // The picture can be larger than the tile's own grid; cells beyond nx or ny
                    // are treated as no data and must be black.
                    const float h = x < tile.nx && y < tile.ny ? heights[static_cast<size_t>(y * tile.nx + x)]
                                                               : DEM_NO_DATA;
                    // Written as a negated comparison so that a NaN height also counts as no data.
                    if (!(h > DEM_NO_DATA)) {
                        ASSERT_TRUE(px[0] == 0 && px[1] == 0 && px[2] == 0) << col << "," << row;
                        ++black;
                        continue;
                    }
                    // With minh 10 and maxh 30, a height of 15 gives 0.25, which is cyan on the
                    // ramp. An off-ramp colour gives -1 and fails for any height, as this value is
                    // clamped to 0..1.
                    const double want = std::clamp((h - dsm.minh) / (double(dsm.maxh) - dsm.minh), 0.0, 1.0);
                    ASSERT_NEAR(ramp_position(px), want, 1.0 / 64) << col << "," << row << " h " << h;
                    ++coloured;
                }
        }
    }
    EXPECT_GT(coloured, 0);
    EXPECT_GT(black, 0);
    osg_end_import_qvb(c, qvb_scene::kDsmLayer, nullptr);
    vexa_end_import_dsm(c);
    vexa_free_dsm(&dsm);
}

// The dense points and the DSM made from them, each placed where its layer
// draws it (tile vertices plus the layer's origin): under every dense point
// lies the DSM cell whose height is the point's, for the points of the top
// surface (the DSM keeps the highest point of each cell).
TEST(QvbBlockSmall, DensePointsLieOnTheDsmDrawnUnderThem)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    StepCopy p(chain::kOrtho);
    ASSERT_TRUE(p.ok());
    vexa_t *c = p.ctx();
    dsm_t dsm{};
    ASSERT_EQ(vexa_import_dsm(c, &dsm), 1);
    ASSERT_EQ(vexa_begin_import_dsm(c), 1);
    ASSERT_TRUE(p.open_pool(qvb_scene::kDsmLayer, VEXA_DAT_DSM));
    ASSERT_TRUE(p.open_pool(qvb_scene::kDenseLayer, VEXA_DAT_DENSE));
    ASSERT_TRUE(qvb_scene::register_layer(c, qvb_scene::kDsmLayer, &dsm));
    ASSERT_TRUE(qvb_scene::register_layer(c, qvb_scene::kDenseLayer, c));
    double o[3];
    // Each layer has its own origin. The array is reused for the second call, so the first result
    // is copied out before it.
    qvb_scene::layer_origin(c, qvb_scene::kDsmLayer, &dsm, o);
    const osg::Vec3d dsmOrigin(o[0], o[1], o[2]);
    qvb_scene::layer_origin(c, qvb_scene::kDenseLayer, c, o);
    const osg::Vec3d denseOrigin(o[0], o[1], o[2]);

    // Each DSM tile as drawn: the quad's south-west corner in the world, its
    // side, and the stored heights.
    struct Drawn {
        osg::Vec3d corner;
        double side = 0;
        const dsm_tile_t *tile = nullptr;
        std::vector<float> heights;
    };
    std::vector<Drawn> drawn;
    for (int t = 0; t < dsm.nx * dsm.ny; ++t) {
        const auto r = read_tile(qvb_scene::tile_name(c, qvb_scene::kDsmLayer, t, 0, 0));
        const auto corners = positions_of(r.geode.get());
        // The layer draws a tile as a single quad, so its position and size can be recovered from
        // four vertices.
        ASSERT_EQ(corners.size(), 4u) << t;
        Drawn d;
        osg::Vec3d low = corners[0], high = corners[0];
        for (const osg::Vec3d &v : corners) {
            // The extent is taken in x and y alone; the height comes from the stored grid, not
            // from the flat quad.
            low = osg::Vec3d(std::min(low.x(), v.x()), std::min(low.y(), v.y()), 0);
            high = osg::Vec3d(std::max(high.x(), v.x()), std::max(high.y(), v.y()), 0);
        }
        d.corner = low + dsmOrigin;
        // The x extent serves both axes, since the cells are taken as square.
        d.side = high.x() - low.x();
        d.tile = &dsm.tiles[t];
        d.heights.assign(static_cast<size_t>(d.tile->nx) * d.tile->ny, DEM_NO_DATA);
        dsm_import_index_data(c, &dsm, t, d.heights.data());
        drawn.push_back(std::move(d));
    }
    std::vector<double> misses;
    size_t outside = 0;
    for (int t = 0; t < c->ntile; ++t) {
        const auto r = read_tile(qvb_scene::tile_name(c, qvb_scene::kDenseLayer, t, 0, 0));
        for (const osg::Vec3d &v : positions_of(r.geode.get())) {
            const osg::Vec3d w = v + denseOrigin;
            bool found = false;
            for (const Drawn &d : drawn) {
                // The side spans DEM_TILE_SIZE cells even for a tile whose nx or ny is smaller.
                const double cell = d.side / DEM_TILE_SIZE;
                // floor matters west and south of the corner: a quotient of -0.3 becomes -1 and is
                // rejected, where a plain cast would give cell 0.
                const long long i = static_cast<long long>(std::floor((w.x() - d.corner.x()) / cell));
                const long long j = static_cast<long long>(std::floor((w.y() - d.corner.y()) / cell));
                if (i < 0 || j < 0 || i >= d.tile->nx || j >= d.tile->ny) continue;
                // Adding dsm.proj9 to the stored height brings it onto the scale of the point's
                // world z.
                const float h = d.heights[static_cast<size_t>(j * d.tile->nx + i)];
                // A stored height is along the plane's normal from its centre.
                if (h > DEM_NO_DATA) misses.push_back(std::fabs(h + dsm.proj9 - w.z()));
                // Set even when the cell holds no height: outside counts points that no tile's
                // grid covers, misses just those with a height to compare.
                found = true;
                break;
            }
            if (!found) ++outside;
        }
    }
    // Also ensures the list is not empty before its middle element is read.
    ASSERT_GT(misses.size(), 10000u);
    EXPECT_EQ(outside, 0u);
    std::sort(misses.begin(), misses.end());
    // Most points are the top surface itself (median 0.0125 m); the DSM
    // drawn 1 m aside already multiplies them by eight (0.098 m), 29 m aside
    // takes them to metres.
    const double median = misses[misses.size() / 2];
    EXPECT_LT(median, 0.05) << "median |h - z| " << median << " of " << misses.size();
    osg_end_import_qvb(c, qvb_scene::kDsmLayer, nullptr);
    osg_end_import_qvb(c, qvb_scene::kDenseLayer, nullptr);
    vexa_end_import_dsm(c);
    vexa_free_dsm(&dsm);
}

}  // namespace
