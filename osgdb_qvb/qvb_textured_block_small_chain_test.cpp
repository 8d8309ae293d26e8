// The qvb reader's textured tiles on a copy of the block-small chain's
// texture step, judged by the engine's loader, PIL and the scene graph's
// converter: every tile and level in textured mode.

#include <osg/Texture2D>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>

#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "chain.h"
#include "testing/qvb_project.h"

namespace {

namespace chain = varelto::test::chain;
using qvb_test::read_tile;

// Returns an empty string for a command that succeeds without printing anything, so one comparison
// covers warnings, errors and the exit status. Standard error is merged in because popen reads
// standard output alone.
std::string run_quiet(const std::string &command)
{
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return "cannot run " + command;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (pclose(p) != 0) out += "(failed)";
    return out;
}

// Keys texture coordinates by their exact bits, so corners merge just when the floats are
// identical; 0 and -0 stay apart.
uint32_t float_bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// A material's picture as PIL decodes it: width, height, RGB rows.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};
// The script writes the raw RGB bytes to a file and prints the size, which is read back through
// the pipe. Both paths are pasted into a quoted script, so they must contain no quote characters.
bool decode_with_pil(const std::string &image, const std::string &raw, Picture &out)
{
    const std::string script = "from PIL import Image; im = Image.open('" + image +
                               "').convert('RGB'); open('" + raw +
                               "', 'wb').write(im.tobytes()); print(im.size[0], im.size[1])";
    FILE *p = popen(("/usr/bin/python3 -c \"" + script + "\"").c_str(), "r");
    if (p == nullptr) return false;
    const int n = std::fscanf(p, "%d %d", &out.width, &out.height);
    // pclose waits for the script to end, so the raw file is complete before it is opened below.
    pclose(p);
    if (n != 2) return false;
    std::ifstream in(raw, std::ios::binary);
    out.rgb.assign(std::istreambuf_iterator<char>(in), {});
    // A short or missing raw file is caught here, so later pixel lookups stay within the buffer.
    return out.rgb.size() == static_cast<size_t>(out.width) * out.height * 3;
}

// Starts from 2 to the power of the level and doubles until both sides have at most 4096 samples,
// stopping at 32768. A 10000 by 5000 picture at level 0 goes from 10000 to 5000 to 2500 columns,
// so its step is 4; at level 3 the step is already 8, giving 1250.
int thinning_step(const char *name, int width, int height, int level)
{
    // Pictures whose name has this 17-character prefix are not thinned by level; the size limit
    // below still applies to them.
    long long t = std::strncmp(name, "tessio_lodtex_v1_", 17) == 0 ? 1 : std::min(1LL << level, 32768LL);
    while (((width - 1) / t + 1 > 4096 || (height - 1) / t + 1 > 4096) && t < 32768) t *= 2;
    return static_cast<int>(t);
}

// Derives the faces, merged corners and thinned pictures expected of each tile and level from the
// engine's data, then compares them with what the reader returns.
TEST(QvbBlockSmallTextured, EveryTileAndLevelTextured)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kTex);
    VARELTO_REQUIRE_TOOL("osgconv");
    VARELTO_REQUIRE(run_quiet("/usr/bin/python3 -c 'import PIL'").empty(), "PIL is not installed");
    ASSERT_NE(qvb_test::qvb_reader(), nullptr);
    varelto::test::ScratchDir dir;
    ASSERT_TRUE(chain::copy_step(chain::kTex, dir.path() / "p"));
    vexa_t ctx;
    std::memset(&ctx, 0, sizeof ctx);
    vexa_init(&ctx);
    ASSERT_GT(vexa_import(&ctx, (dir.path() / "p" / "local.qva").string().c_str(), 0), 0);
    ASSERT_EQ(vexa_import_tile(&ctx), 1);
    char path[VEXA_DAT_PATH_MAX] = {0};
    vexa_get_dat_path(&ctx, VEXA_DAT_TEX, path);
    ASSERT_EQ(vexa_init_db_pool(&ctx.pool[qvb_scene::kTexturedLayer], path, ctx.data_key, SQLITE_OPEN_READONLY), 1);
    ASSERT_TRUE(qvb_scene::register_layer(&ctx, qvb_scene::kTexturedLayer, &ctx));
    ASSERT_EQ(vexa_begin_import_tex(&ctx), 1);
    const int top = ctx.tincfg.loddepth > 0 ? ctx.tincfg.loddepth : 0;
    int geometries = 0, converted = 0;
    for (int t = 0; t < ctx.ntile; ++t) {
        ASSERT_EQ(vexa_import_tex(&ctx, t), 1) << t;
        const tile_t &tile = ctx.tile[t];
        if (tile.ntextri == 0) continue;
        // Decoded once per tile and reused for each level, as starting the interpreter is the slow
        // part.
        std::vector<Picture> pictures(static_cast<size_t>(tile.nmat));
        for (int m = 0; m < tile.nmat; ++m) {
            const std::string image = dir.file("m" + std::to_string(m)), raw = dir.file("m.rgb");
            // The temporary stream closes at the end of this statement, so the bytes are on disk
            // before the script opens the file. The name has no extension, so PIL recognises the
            // format from the content.
            std::ofstream(image, std::ios::binary)
                .write(reinterpret_cast<const char *>(tile.mat[m].image), tile.mat[m].image_size);
            ASSERT_TRUE(decode_with_pil(image, raw, pictures[static_cast<size_t>(m)])) << t << " material " << m;
        }
        for (int level = 0; level <= top; ++level) {
            SCOPED_TRACE("tile " + std::to_string(t) + " level " + std::to_string(level));
            int below = INT_MIN, above = INT_MAX;
            for (int i = 0; i < tile.ntextri; ++i) {
                const int l = tile.textri[i].level;
                if (l <= level) below = std::max(below, l);
                else above = std::min(above, l);
            }
            // A stored level at or below the one asked is preferred: with levels 1 and 3 stored,
            // asking for 2 gives 1, and asking for 0 also gives 1.
            const int chosen = below != INT_MIN ? below : above;
            // Per material: faces and distinct (vertex, u, v) corners.
            std::map<int, std::pair<int, std::set<std::tuple<int, uint32_t, uint32_t>>>> expected;
            for (int i = 0; i < tile.ntextri; ++i) {
                const vexa_textri_t &f = tile.textri[i];
                if (f.level != chosen) continue;
                // Corners with the same vertex and texture coordinates are shared: two faces with
                // a common edge make 6 indices but 4 vertices, or up to 6 where the coordinates
                // differ along that edge.
                auto &e = expected[f.material];
                ++e.first;
                const int v[3] = {f.va, f.vb, f.vc}, c[3] = {f.ta, f.tb, f.tc};
                // Vertex and texture ids count from 1. Coordinates are narrowed to float first, so
                // doubles that differ below float precision count as one corner.
                for (int k = 0; k < 3; ++k)
                    e.second.insert({v[k], float_bits(static_cast<float>(tile.tex[c[k] - 1].u)),
                                     float_bits(static_cast<float>(tile.tex[c[k] - 1].v))});
            }
            const auto r = read_tile(qvb_scene::tile_name(&ctx, qvb_scene::kTexturedLayer, t, level, 2));
            ASSERT_TRUE(r.geode);
            ASSERT_EQ(r.geode->getNumDrawables(), expected.size());
            unsigned d = 0;
            // The map iterates in ascending material number, and the reader's drawables must come
            // in that same order, one for each material with faces at the chosen level.
            for (const auto &[material, e] : expected) {
                osg::Geometry *g = r.geode->getDrawable(d++)->asGeometry();
                ASSERT_NE(g, nullptr);
                EXPECT_EQ(g->getPrimitiveSet(0)->getNumIndices(), 3u * e.first) << "material " << material;
                EXPECT_EQ(g->getVertexArray()->getNumElements(), e.second.size()) << "material " << material;
                auto *tex = dynamic_cast<osg::Texture2D *>(
                    g->getStateSet()->getTextureAttribute(0, osg::StateAttribute::TEXTURE));
                ASSERT_NE(tex, nullptr);
                osg::Image *im = tex->getImage();
                ASSERT_NE(im, nullptr);
                // Material numbers count from 1, so material 1 is pictures[0].
                const Picture &pic = pictures[static_cast<size_t>(material - 1)];
                const int step = thinning_step(tile.mat[material - 1].name, pic.width, pic.height, level);
                // Counts the samples at 0, step, 2 * step and so on: a width of 10 with step 4
                // keeps columns 0, 4 and 8, which is 9 / 4 + 1 = 3.
                ASSERT_EQ(im->s(), (pic.width - 1) / step + 1);
                ASSERT_EQ(im->t(), (pic.height - 1) / step + 1);
                // Image row 0 is compared with the picture's top row, so the rows are expected
                // unflipped.
                for (int j = 0; j < im->t(); ++j)
                    for (int i = 0; i < im->s(); ++i) {
                        const uint8_t *want =
                            &pic.rgb[(static_cast<size_t>(std::min(pic.height - 1, j * step)) * pic.width +
                                      std::min(pic.width - 1, i * step)) * 3];
                        const unsigned char *got = im->data(i, j);
                        ASSERT_TRUE(got[0] == want[0] && got[1] == want[1] && got[2] == want[2])
                            << "material " << material << " texel " << i << "," << j;
                    }
                ++geometries;
            }
            const std::string osgb = dir.file("tile.osgb"), ive = dir.file("tile.ive");
            osg::ref_ptr<osgDB::Options> options = new osgDB::Options("WriteImageHint=IncludeData");
            ASSERT_TRUE(osgDB::writeNodeFile(*r.geode, osgb, options.get()));
            EXPECT_EQ(run_quiet("OSG_NOTIFY_LEVEL=WARN osgconv " + osgb + " " + ive), "");
            EXPECT_EQ(run_quiet("OSG_NOTIFY_LEVEL=WARN osgconv " + osgb + " " + dir.file("tile.osgt")), "");
            osg::ref_ptr<osg::Node> back = osgDB::readNodeFile(ive);
            ASSERT_TRUE(back && back->asGeode());
            // The converted file must keep one drawable per material, neither merged nor dropped.
            EXPECT_EQ(back->asGeode()->getNumDrawables(), expected.size());
            ++converted;
        }
        vexa_free_tex(&ctx, t);
    }
    vexa_end_import_tex(&ctx);
    // The layer reads from the context, so it is ended before the context is finalised.
    osg_end_import_qvb(&ctx, qvb_scene::kTexturedLayer, nullptr);
    vexa_final(&ctx);
    // Tiles without textured faces are skipped, so these counts keep an empty project from
    // passing.
    EXPECT_GT(geometries, 0);
    EXPECT_GT(converted, 0);
}

}  // namespace
