// The textured model of the block-small chain's texture step written as
// paged scene-graph tiles, judged by the scene graph's own reader and its
// converter osgconv, the engine's loader and PIL; then imported into another
// copy of the step and judged against the same store.

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/MatrixTransform>
#include <osg/PagedLOD>
#include <osg/ProxyNode>
#include <osg/Texture2D>
#include <osgDB/ReadFile>

#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chain.h"
#include "scene/model_tiles/model_tiles.h"
#include "sqlite3_cipher/sqlite3_cipher.h"
#include "testing/progress_hook.h"
#include "vexa/densestore.h"
#include "vexa/tinstore.h"

namespace {

namespace chain = varelto::test::chain;
namespace fs = std::filesystem;

// Runs a shell command and returns its output, with error output folded in. A silent success gives
// an empty string, while a non-zero exit adds "(failed)", so even a silent failure gives text. The
// PIL check and the osgconv loop below both judge by that text alone.
std::string model_run(const std::string &command)
{
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return "cannot run " + command;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (pclose(p) != 0) out += "(failed)";
    return out;
}

// A file's bytes, read at once.
std::vector<uint8_t> file_bytes(const fs::path &file)
{
    std::error_code ec;
    // A missing file sets ec instead of throwing and leaves the vector empty, so callers can take
    // an empty result as "not there".
    const auto size = fs::file_size(file, ec);
    std::vector<uint8_t> bytes(ec ? 0 : static_cast<size_t>(size));
    std::ifstream(file, std::ios::binary).read(reinterpret_cast<char *>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// 8-bit RGB rows of an encoded picture as PIL decodes it.
struct PilPicture {
    // Both stay 0 when the picture can't be decoded. The pixels are packed at three bytes each
    // without row padding, so a 4 by 3 picture takes 36 bytes.
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};
// Passes the encoded bytes to Python through two fixed names in the scratch folder. Each call
// overwrites the files of the one before, so calls must not overlap; the pixels are copied into
// the result before it returns.
PilPicture pil_decode(const uint8_t *bytes, int size, const varelto::test::ScratchDir &dir)
{
    const std::string image = dir.file("pil_in"), raw = dir.file("pil_out");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file.
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(bytes), size);
    const std::string script = "from PIL import Image; im = Image.open('" + image +
                               "').convert('RGB'); open('" + raw +
                               "', 'wb').write(im.tobytes()); print(im.size[0], im.size[1])";
    PilPicture out;
    FILE *p = popen(("/usr/bin/python3 -c \"" + script + "\"").c_str(), "r");
    if (p == nullptr) return out;
    if (std::fscanf(p, "%d %d", &out.width, &out.height) != 2) out.width = out.height = 0;
    // Waits for the interpreter to exit, so the raw pixel file is complete before it is read back.
    pclose(p);
    out.rgb = file_bytes(raw);
    return out;
}

// Ties a project context to a scope: zeroed, initialised, then filled from the project file and
// its tile list. The destructor runs vexa_final even when opening failed, so callers have only
// `opened` to check.
struct OpenProject {
    vexa_t ctx;
    explicit OpenProject(const fs::path &qva)
    {
        std::memset(&ctx, 0, sizeof ctx);
        vexa_init(&ctx);
        opened = vexa_import(&ctx, qva.string().c_str(), 0) > 0 && vexa_import_tile(&ctx) == 1;
    }
    ~OpenProject() { vexa_final(&ctx); }
    // Set to false before the constructor's body runs, so this initialiser doesn't undo the result
    // assigned there.
    bool opened = false;
};

// The name shared by a tile's folder and its files. The width of 4 counts the sign, so 0 becomes
// +000, 12 becomes +012 and -3 becomes -003.
std::string stem(const tile_t &t)
{
    char name[64];
    std::snprintf(name, sizeof name, "Tile_%+04d_%+04d_%+04d", t.ix, t.iy, t.iz);
    return name;
}

// A triangle as its nine corner coordinates in project space.
using Corners = std::array<double, 9>;

// What the store says one written tile holds.
struct WrittenTile {
    // Position in the exporting project's tile array. It runs ahead of the position in `written`
    // once a tile without materials has been skipped.
    int index = 0;
    // Summed over all levels, because the import puts the triangles of every level into one tile.
    int triangles = 0;
    std::set<int> materials;
    std::vector<Corners> corners;       // absolute, as the import must give them back
    std::map<int, PilPicture> pictures;  // by material id
};

// Works in four stages on copies of the chain step: write the model twice, compare each level file
// with the store it came from, run the files through osgconv, then import the root into a second
// copy. The `written` list built in the second stage is what the import is judged by in the last,
// so its order must stay the order of the proxy's entries.
TEST(ModelTilesBlockSmall, WrittenReadBackByOsgAndImported)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kTex);
    VARELTO_REQUIRE_TOOL("osgconv");
    VARELTO_REQUIRE(model_run("/usr/bin/python3 -c 'import PIL'").empty(), "PIL is not installed");
    varelto::test::ScratchDir dir;
    ASSERT_TRUE(chain::copy_step(chain::kTex, dir.path() / "p"));
    OpenProject p(dir.path() / "p" / "local.qva");
    ASSERT_TRUE(p.opened);
    vexa_t &ctx = p.ctx;
    ASSERT_GT(ctx.ntile, 0);
    // A negative depth counts as 0, which still leaves level 0 to be written.
    const int top = std::max(0, ctx.tincfg.loddepth);

    // Written twice: translated and not; the progress phase's total.
    fs::create_directories(dir.path() / "out");
    fs::create_directories(dir.path() / "plain");
    const std::string root = (dir.path() / "out" / "model.osgb").string();
    int total = 0;
    {
        // The inner block ends the hook's life before the second write, so `total` comes from the
        // first one.
        varelto::dem::test::ProgressHook hook;
        hook.on_begin = [&](vexa_t *c) { total = c->prog.total; };
        ASSERT_EQ(osg_write_model_tiles(&ctx, root.c_str(), true), 1);
    }
    // Tiles without textured data count too: depth 2 with 3 tiles announces 9 steps even if one of
    // them has nothing to write.
    EXPECT_EQ(total, (top + 1) * ctx.ntile);
    ASSERT_EQ(osg_write_model_tiles(&ctx, (dir.path() / "plain" / "model.osgb").string().c_str(), false), 1);

    // The root: a translation by the origin over a proxy of the written tiles.
    osg::ref_ptr<osg::Node> root_node = osgDB::readNodeFile(root);
    // A failed read leaves a null node, and the cast of null is null, so the assertion below
    // covers both a missing file and a wrong node type.
    auto *transform = dynamic_cast<osg::MatrixTransform *>(root_node.get());
    ASSERT_NE(transform, nullptr);
    const osg::Vec3d origin(ctx.minx, ctx.miny, ctx.minz);
    EXPECT_EQ(transform->getMatrix(), osg::Matrixd::translate(origin));
    ASSERT_EQ(transform->getNumChildren(), 1u);
    auto *proxy = dynamic_cast<osg::ProxyNode *>(transform->getChild(0));
    ASSERT_NE(proxy, nullptr);
    osg::ref_ptr<osg::Node> plain_node = osgDB::readNodeFile((dir.path() / "plain" / "model.osgb").string());
    auto *plain = dynamic_cast<osg::MatrixTransform *>(plain_node.get());
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->getMatrix().isIdentity());
    auto *plain_proxy = dynamic_cast<osg::ProxyNode *>(plain->getChild(0));
    ASSERT_NE(plain_proxy, nullptr);

    std::vector<WrittenTile> written;
    std::vector<std::string> converted;
    ASSERT_EQ(vexa_begin_import_tex(&ctx), 1);
    for (int t = 0; t < ctx.ntile; ++t) {
        ASSERT_EQ(vexa_import_tex(&ctx, t), 1) << t;
        const tile_t &tile = ctx.tile[t];
        const fs::path folder = dir.path() / "out" / stem(tile);
        // Such a tile leaves no folder and no proxy entry. Nothing is added to `written` either,
        // which keeps the entry numbers below in step.
        if (tile.nmat == 0) {
            EXPECT_FALSE(fs::exists(folder)) << t;
            vexa_free_tex(&ctx, t);
            continue;
        }
        SCOPED_TRACE("tile " + std::to_string(t));
        WrittenTile w;
        w.index = t;
        // Entries are numbered by tiles kept so far: if tiles 0 and 2 have data and tile 1 has
        // none, tile 2 is entry 1.
        const unsigned entry = static_cast<unsigned>(written.size());
        ASSERT_LT(entry, proxy->getNumFileNames());
        EXPECT_EQ(proxy->getFileName(entry), stem(tile) + "/" + stem(tile) + ".osgb");
        EXPECT_EQ(plain_proxy->getFileName(entry), proxy->getFileName(entry));

        const double dx = tile.maxx - tile.minx, dy = tile.maxy - tile.miny, dz = tile.maxz - tile.minz;
        // Half the diagonal of the tile's box. A box of 10 by 10 by 4 gives sqrt(216) / 2, about
        // 7.35.
        const double r = std::sqrt(dx * dx + dy * dy + dz * dz) / 2;
        // The origin is subtracted in double before narrowing to float. Near 5,300,000
        // neighbouring floats lie 0.5 apart, so narrowing first would lose the fraction.
        const osg::Vec3f centre(static_cast<float>((tile.minx + tile.maxx) / 2 - ctx.minx),
                                static_cast<float>((tile.miny + tile.maxy) / 2 - ctx.miny),
                                static_cast<float>((tile.minz + tile.maxz) / 2 - ctx.minz));
        for (int level = top; level >= 0; --level) {
            SCOPED_TRACE("level " + std::to_string(level));
            // The coarsest file has no level suffix because it is the one the proxy names. With
            // top 2 the chain is the plain name, then _L1, then _L0.
            const std::string name = level == top ? stem(tile) + ".osgb"
                                                  : stem(tile) + "_L" + std::to_string(level) + ".osgb";
            const fs::path file = folder / name;
            ASSERT_TRUE(fs::is_regular_file(file)) << file;
            // The same bytes whether the root is translated or not.
            const std::vector<uint8_t> bytes = file_bytes(file),
                                       plain_bytes = file_bytes(dir.path() / "plain" / stem(tile) / name);
            EXPECT_TRUE(!bytes.empty() && bytes.size() == plain_bytes.size() &&
                        std::memcmp(bytes.data(), plain_bytes.data(), bytes.size()) == 0);
            converted.push_back(file.string());

            osg::ref_ptr<osg::Node> node = osgDB::readNodeFile(file.string());
            auto *lod = dynamic_cast<osg::PagedLOD *>(node.get());
            ASSERT_NE(lod, nullptr);
            EXPECT_EQ(lod->getCenter(), centre);
            EXPECT_FLOAT_EQ(lod->getRadius(), static_cast<float>(r));
            // The distance at which this level gives way to the next finer one: 2^level times the
            // radius, so level 2 with a radius of 7.35 switches at about 29.4. Level 0 has nothing
            // finer and is shown from 0 outwards.
            const float v = level == 0 ? 0.0f : static_cast<float>(std::pow(2.0, level) * r);
            ASSERT_EQ(lod->getNumRanges(), level > 0 ? 2u : 1u);
            EXPECT_FLOAT_EQ(lod->getMinRange(0), v);
            EXPECT_EQ(lod->getMaxRange(0), FLT_MAX);
            // An empty name marks the range whose geometry sits in this file. Range 1 names the
            // next file and covers the distances from 0 up to the switch.
            EXPECT_EQ(lod->getFileName(0), "");
            if (level > 0) {
                EXPECT_EQ(lod->getFileName(1), stem(tile) + "_L" + std::to_string(level - 1) + ".osgb");
                EXPECT_EQ(lod->getMinRange(1), 0.0f);
                EXPECT_FLOAT_EQ(lod->getMaxRange(1), v);
            }
            // Two ranges but one child: the finer level is a file name that is paged in later, not
            // a node loaded with this one.
            ASSERT_EQ(lod->getNumChildren(), 1u);
            auto *geode = dynamic_cast<osg::Geode *>(lod->getChild(0));
            ASSERT_NE(geode, nullptr);

            // The store's triangles of this level, by material, in store order.
            std::map<int, std::vector<const vexa_textri_t *>> expected;
            for (int i = 0; i < tile.ntextri; ++i)
                if (tile.textri[i].level == level) expected[tile.textri[i].material].push_back(&tile.textri[i]);
            // A level without triangles leaves the map empty, and its file must then hold a geode
            // with no drawables.
            ASSERT_EQ(geode->getNumDrawables(), expected.size());
            unsigned d = 0;
            // The map yields material ids in ascending order, which must also be the order of the
            // drawables, since `d` simply counts along.
            for (const auto &[material, faces] : expected) {
                SCOPED_TRACE("material " + std::to_string(material));
                w.materials.insert(material);
                w.triangles += static_cast<int>(faces.size());
                const osg::Geometry *g = geode->getDrawable(d++)->asGeometry();
                ASSERT_NE(g, nullptr);
                const auto *vertices = dynamic_cast<const osg::Vec3Array *>(g->getVertexArray());
                const auto *coords = dynamic_cast<const osg::Vec2Array *>(g->getTexCoordArray(0));
                ASSERT_TRUE(vertices && coords);
                // Corners are not shared between triangles, so corner k of triangle f is always
                // element 3 * f + k.
                ASSERT_EQ(vertices->size(), 3 * faces.size());
                ASSERT_EQ(coords->size(), vertices->size());
                EXPECT_EQ(coords->getBinding(), osg::Array::BIND_PER_VERTEX);
                EXPECT_EQ(g->getNormalBinding(), osg::Geometry::BIND_PER_VERTEX);
                ASSERT_EQ(g->getNumPrimitiveSets(), 1u);
                EXPECT_EQ(g->getPrimitiveSet(0)->getMode(), static_cast<GLenum>(GL_TRIANGLES));
                EXPECT_EQ(g->getPrimitiveSet(0)->getNumIndices(), vertices->size());
                double worst = 0;
                size_t other_coords = 0;
                for (size_t f = 0; f < faces.size(); ++f) {
                    // Positions and texture coordinates have separate id lists in the store. Both
                    // count from 1, hence the - 1 at each lookup.
                    const int vid[3] = {faces[f]->va, faces[f]->vb, faces[f]->vc};
                    const int tid[3] = {faces[f]->ta, faces[f]->tb, faces[f]->tc};
                    Corners c{};
                    for (int k = 0; k < 3; ++k) {
                        const vertex_t &sv = tile.texvert[vid[k] - 1];
                        // Widened to double before the root's matrix adds the origin, so the sum
                        // keeps the fraction that the file's float offset carries.
                        const osg::Vec3d back = osg::Vec3d((*vertices)[3 * f + k]) * transform->getMatrix();
                        worst = std::max({worst, std::abs(back.x() - sv.x), std::abs(back.y() - sv.y),
                                          std::abs(back.z() - sv.z)});
                        // Compared exactly, because narrowing the same double to float must give
                        // the same value on both sides.
                        if ((*coords)[3 * f + k] != osg::Vec2f(static_cast<float>(tile.tex[tid[k] - 1].u),
                                                               static_cast<float>(tile.tex[tid[k] - 1].v)))
                            ++other_coords;
                        c[3 * k] = back.x();
                        c[3 * k + 1] = back.y();
                        c[3 * k + 2] = back.z();
                    }
                    w.corners.push_back(c);
                }
                // Allows for rounding in the files' float offsets: at 1000 from the origin
                // neighbouring floats are about 0.00006 apart.
                EXPECT_LE(worst, 1e-4);
                EXPECT_EQ(other_coords, 0u);
                // The embedded picture equals the material as PIL decodes it.
                auto *texture = dynamic_cast<const osg::Texture2D *>(
                    g->getStateSet()->getTextureAttribute(0, osg::StateAttribute::TEXTURE));
                ASSERT_NE(texture, nullptr);
                const osg::Image *image = texture->getImage();
                ASSERT_NE(image, nullptr);
                EXPECT_EQ(image->getFileName(), "Image_" + std::to_string(material) + ".png");
                // A material can appear at several levels, so it is decoded once per tile and kept
                // for the comparison after the import.
                if (!w.pictures.count(material))
                    w.pictures[material] =
                        pil_decode(tile.mat[material - 1].image, tile.mat[material - 1].image_size, dir);
                const PilPicture &pic = w.pictures[material];
                // The sizes must match before memcmp runs, since it reads as many bytes from the
                // image as PIL produced.
                ASSERT_EQ(image->s(), pic.width);
                ASSERT_EQ(image->t(), pic.height);
                ASSERT_EQ(image->getPixelFormat(), static_cast<GLenum>(GL_RGB));
                EXPECT_TRUE(std::memcmp(image->data(), pic.rgb.data(), pic.rgb.size()) == 0);
            }
        }
        written.push_back(std::move(w));
        vexa_free_tex(&ctx, t);
    }
    vexa_end_import_tex(&ctx);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(proxy->getNumFileNames(), written.size());

    // osgconv turns the root (with every tile it names) and every level file
    // into .ive without a warning.
    converted.push_back(root);
    for (size_t i = 0; i < converted.size(); ++i) {
        // With the notify level at WARN, the success line is the one line allowed. A warning, or
        // the "(failed)" that model_run adds, starts differently and fails the check.
        const std::string out = model_run("OSG_NOTIFY_LEVEL=WARN osgconv '" + converted[i] + "' '" +
                                          dir.file("c" + std::to_string(i) + ".ive") + "'");
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(line.rfind("Data written to", 0), 0u) << converted[i] << ": " << line;
        EXPECT_TRUE(fs::is_regular_file(dir.file("c" + std::to_string(i) + ".ive"))) << converted[i];
    }

    // A file that is not a transform: refused, the copy's stores unchanged.
    ASSERT_TRUE(chain::copy_step(chain::kTex, dir.path() / "q"));
    OpenProject q(dir.path() / "q" / "local.qva");
    ASSERT_TRUE(q.opened);
    char tex_path[VEXA_DAT_PATH_MAX] = {0};
    vexa_get_dat_path(&q.ctx, VEXA_DAT_TEX, tex_path);
    // Built with an explicit length, so a zero byte inside the key doesn't cut it short.
    const std::string key(q.ctx.data_key, sizeof q.ctx.data_key);
    // Sums up the texture store as one string of chunk count, data bytes and highest generation,
    // so that a change in any of the three shows.
    const auto stores = [&] {
        return varelto::test::sqlite3_cipher_value(
            tex_path, key, "select count(*), sum(length(data)), max(generation) from packed_chunk;");
    };
    const std::string before = stores();
    // Without this, two identical error messages would pass as an unchanged store.
    EXPECT_EQ(before.find("error"), std::string::npos) << before;
    // The first converted file is a tile's coarsest level, whose root is a PagedLOD and not a
    // transform.
    EXPECT_EQ(osg_import_scene(&q.ctx, converted.front().c_str()), 0);
    EXPECT_EQ(stores(), before);
    // Opens the project again from disk, so the tile count compared is the stored one and not what
    // `q` has in memory.
    EXPECT_EQ(OpenProject(dir.path() / "q" / "local.qva").ctx.ntile, q.ctx.ntile);

    // The import: one tile per written tile, every level's triangles, the
    // distinct materials, the absolute positions and the pictures.
    ASSERT_EQ(osg_import_scene(&q.ctx, root.c_str()), 1);
    // Read from disk through a separate context, so what follows checks what the import stored.
    OpenProject back(dir.path() / "q" / "local.qva");
    ASSERT_TRUE(back.opened);
    ASSERT_EQ(back.ctx.ntile, static_cast<int>(written.size()));
    EXPECT_EQ(back.ctx.tincfg.loddepth, 10);
    ASSERT_EQ(vexa_begin_import_tex(&back.ctx), 1);
    // Imported tile i must be written tile i, because the import follows the order of the proxy's
    // entries.
    for (size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE("imported tile " + std::to_string(i));
        const WrittenTile &w = written[i];
        ASSERT_EQ(vexa_import_tex(&back.ctx, static_cast<int>(i)), 1);
        const tile_t &tile = back.ctx.tile[i];
        EXPECT_EQ(tile.ntextri, w.triangles);
        EXPECT_EQ(tile.nmat, static_cast<int>(w.materials.size()));
        std::vector<Corners> got;
        for (int f = 0; f < tile.ntextri; ++f) {
            const vexa_textri_t &x = tile.textri[f];
            const int vid[3] = {x.va, x.vb, x.vc};
            Corners c{};
            for (int k = 0; k < 3; ++k) {
                if (vid[k] < 1 || vid[k] > tile.ntexvert) {
                    ADD_FAILURE() << "triangle " << f << " names no vertex";
                    return;
                }
                const vertex_t &v = tile.texvert[vid[k] - 1];
                c[3 * k] = v.x;
                c[3 * k + 1] = v.y;
                c[3 * k + 2] = v.z;
            }
            got.push_back(c);
        }
        std::vector<Corners> want = w.corners;
        // Triangle order is left open, so both lists are sorted by their nine coordinates. The
        // wanted ones were read back from the written files and not taken from the store's
        // doubles, so both sides carry the same float rounding and pair up.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        ASSERT_EQ(got.size(), want.size());
        double worst = 0;
        for (size_t f = 0; f < got.size(); ++f)
            for (int k = 0; k < 9; ++k) worst = std::max(worst, std::abs(got[f][k] - want[f][k]));
        EXPECT_LE(worst, 1e-4);
        for (int m = 0; m < tile.nmat; ++m) {
            int id = 0;
            // Imported materials have their own numbering. The original id is recovered from the
            // picture's name, so Image_2.png is compared with material 2 of the source tile.
            ASSERT_EQ(std::sscanf(tile.mat[m].name, "Image_%d.png", &id), 1) << tile.mat[m].name;
            ASSERT_TRUE(w.pictures.count(id)) << id;
            const PilPicture pic = pil_decode(tile.mat[m].image, tile.mat[m].image_size, dir);
            EXPECT_EQ(pic.width, w.pictures.at(id).width);
            EXPECT_EQ(pic.height, w.pictures.at(id).height);
            const std::vector<uint8_t> &want_rgb = w.pictures.at(id).rgb;
            EXPECT_TRUE(pic.rgb.size() == want_rgb.size() &&
                        std::memcmp(pic.rgb.data(), want_rgb.data(), want_rgb.size()) == 0)
                << id;
        }
        vexa_free_tex(&back.ctx, static_cast<int>(i));
    }
    vexa_end_import_tex(&back.ctx);
}

}  // namespace
