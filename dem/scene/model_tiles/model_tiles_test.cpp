// The model tile writer's cases on a small stored model (three tiles: one
// with levels 2, 1, 0 and two materials, one without textured data, one with
// level-0 triangles only), and the pieces of the scene import.

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/MatrixTransform>
#include <osg/PagedLOD>
#include <osg/ProxyNode>
#include <osg/Texture2D>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <osgDB/WriteFile>
#include <sqlite3.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene/model_tiles/model_tiles.h"
#include "scene/scene_import/scene_import.h"
#include "test_support.h"
#include "testing/progress_hook.h"
#include "testing/textured_tile.h"
#include "vexa/densestore.h"

namespace {

namespace fs = std::filesystem;

// A project whose texture store holds the three tiles.
class ModelProject {
public:
    // Builds the context by hand instead of importing a project, then stores tiles 0 and 2 and
    // frees tile 0's textured data. The edition is set before anything is stored, so the store is
    // written under the edition that the case asks for.
    explicit ModelProject(int edition = 1)
    {
        std::memset(&ctx_, 0, sizeof ctx_);
        vexa_init(&ctx_);
        std::snprintf(ctx_.path, sizeof ctx_.path, "%s", dir_.file("p.qva").c_str());
        ctx_.edition = edition;
        fs::create_directories(dir_.path() / "p");
        // This corner is the tiling origin that the writer puts into the root's translation. It is
        // far from zero, so a lost translation shows up in the coordinates.
        ctx_.minx = 1000;
        ctx_.miny = 2000;
        ctx_.minz = 10;
        ctx_.tincfg.loddepth = 2;
        ctx_.ntile = 3;
        // Zeroed memory means no triangles and no materials. Nothing below adds any to tile 1,
        // which makes it the tile without textured data.
        ctx_.tile = static_cast<tile_t *>(safe_calloc(3, sizeof(tile_t)));
        for (int i = 0; i < 3; ++i) {
            tile_t &t = ctx_.tile[i];
            t.id = i + 1;
            t.ix = i;
            // The tiles stand side by side along x, from 1000 to 1010, 1010 to 1020 and 1020 to
            // 1030. Ids count from 1 while ix counts from 0.
            t.minx = 1000 + 10.0 * i;
            t.maxx = t.minx + 10;
            t.miny = 2000;
            t.maxy = 2010;
            t.minz = 10;
            t.maxz = 14;
        }
        // Spreads the 30 by 10 footprint of the three tiles over 0 to 1, so the point (1015, 2005)
        // gets (0.5, 0.5).
        const auto uv = [](double x, double y) { return std::pair<double, double>((x - 1000) / 30, (y - 2000) / 10); };
        // Gives neighbouring pixels different colours: pixel (3, 2) becomes (120, 120, 7). The
        // largest picture here is 4 by 3, so no product passes 255.
        const auto colour = [](int x, int y) { return varelto::dem::test::Rgb{uint8_t(x * 40), uint8_t(y * 60), 7}; };
        varelto::dem::test::TexturedTile a{&ctx_, 0};
        const int m1 = a.material(4, 3, colour), m2 = a.material(2, 2, colour);
        // Levels 2, 1, 0 in store order; level 0 with both materials.
        const int levels[4][2] = {{2, m1}, {1, m2}, {0, m1}, {0, m2}};
        // Each quad adds two triangles, and their level is patched afterwards because quad() is
        // given none. Four quads leave 8 triangles: two at level 2, two at level 1 and four at
        // level 0. The upper y edge depends on the material id, so the two quads at level 0
        // differ.
        for (const auto &[level, m] : levels) {
            a.quad(1000 + level, 2000, 1005 + level, 2005 + m, 11 + level, m, uv);
            ctx_.tile[0].textri[ctx_.tile[0].ntextri - 1].level = level;
            ctx_.tile[0].textri[ctx_.tile[0].ntextri - 2].level = level;
        }
        vexa_begin_export_tex(&ctx_);
        EXPECT_EQ(vexa_export_tex(&ctx_, 0), 1);
        vexa_end_export_tex(&ctx_);
        // Freed once stored, so the writer has to load the tile from the store.
        vexa_free_tex(&ctx_, 0);
        // Index 2 leaves a gap at tile 1, so the tests can tell a tile's index from its entry
        // number in the proxy.
        varelto::dem::test::TexturedTile c{&ctx_, 2};
        c.quad(1020, 2000, 1030, 2010, 12, c.material(3, 3, colour), uv);
        c.store();
    }
    ~ModelProject() { vexa_final(&ctx_); }
    vexa_t *ctx() { return &ctx_; }
    // This names the folder without creating it; each test that writes there creates it first.
    fs::path out() const { return dir_.path() / "out"; }
    std::string tex_path()
    {
        char path[VEXA_DAT_PATH_MAX] = {0};
        vexa_get_dat_path(&ctx_, VEXA_DAT_TEX, path);
        return path;
    }

private:
    // Declared before the context because the constructor needs it for the paths. Members are
    // destroyed in reverse order after the destructor's body, so vexa_final still finds the folder
    // in place.
    varelto::test::ScratchDir dir_;
    vexa_t ctx_;
};

// Gives null for a file that can't be read as well as for one whose root is another kind of node.
// The returned pointer takes its own reference before the local one is dropped, so the node
// survives.
osg::ref_ptr<osg::PagedLOD> read_lod(const fs::path &file)
{
    osg::ref_ptr<osg::Node> node = osgDB::readNodeFile(file.string());
    return dynamic_cast<osg::PagedLOD *>(node.get());
}

// Counts the triangles of one level file. The result -1 means there is no geode, which differs
// from 0 for a geode that is present but empty. Six indices count as 2 triangles.
int geode_triangles(const osg::PagedLOD &lod)
{
    const auto *geode = dynamic_cast<const osg::Geode *>(lod.getChild(0));
    if (geode == nullptr) return -1;
    int n = 0;
    for (unsigned d = 0; d < geode->getNumDrawables(); ++d)
        n += static_cast<int>(geode->getDrawable(d)->asGeometry()->getPrimitiveSet(0)->getNumIndices() / 3);
    return n;
}

// Lists the tile files a root names, in order. A root of another shape gives a single message in
// place of the names, so a failed comparison shows what was wrong.
std::vector<std::string> proxy_entries(const fs::path &root)
{
    std::vector<std::string> names;
    osg::ref_ptr<osg::Node> node;
    if (root.has_extension())
        node = osgDB::readNodeFile(root.string());
    else {  // written in the tiles' format, ".osg"
        std::ifstream in(root, std::ios::binary);
        osg::ref_ptr<osgDB::Options> options = new osgDB::Options;
        // A stream has no path of its own, so the folder is passed along for resolving relative
        // names. The reader is fetched by extension because the file name offers none to choose
        // by.
        options->setDatabasePath(root.parent_path().string());
        node = osgDB::Registry::instance()->getReaderWriterForExtension("osg")->readNode(in, options.get()).getNode();
    }
    auto *t = dynamic_cast<osg::MatrixTransform *>(node.get());
    if (t == nullptr || t->getNumChildren() != 1) return {"(no transform over one child)"};
    auto *p = dynamic_cast<osg::ProxyNode *>(t->getChild(0));
    if (p == nullptr) return {"(no proxy)"};
    for (unsigned i = 0; i < p->getNumFileNames(); ++i) names.push_back(p->getFileName(i));
    return names;
}

// One row of the table: the state to set up, the value the writer must return and what must be on
// disk afterwards. An empty `prepare` or `check` is skipped.
struct WriterCase {
    const char *name;
    int edition;
    bool refused;  // nothing written, no progress
    const char *root;                                // file name in the output folder
    std::function<void(ModelProject &)> prepare;     // before the call
    int result;
    std::function<void(ModelProject &)> check;       // after the call
};

// Runs each row on a fresh project, so damage done by one `prepare` can't reach the next row.
// After the row's own check, the loop compares the progress counts with the number of tiles and
// levels.
TEST(ModelTileWriter, Cases)
{
    const fs::path t0 = "Tile_+000_+000_+000", t1 = "Tile_+001_+000_+000", t2 = "Tile_+002_+000_+000";
    const std::vector<WriterCase> cases = {
        {"every tile", 1, false, "model.osgb", nullptr, 1,
         [&](ModelProject &p) {
             const fs::path o = p.out();
             EXPECT_EQ(proxy_entries(o / "model.osgb"),
                       (std::vector<std::string>{"Tile_+000_+000_+000/Tile_+000_+000_+000.osgb",
                                                 "Tile_+002_+000_+000/Tile_+002_+000_+000.osgb"}));
             EXPECT_FALSE(fs::exists(o / t1));  // no textured data: no folder, no entry
             // Tile 0: two triangles at levels 2 and 1, four at level 0.
             const int want[3] = {4, 2, 2};
             // The array is indexed by level, so want[0] is the 4 triangles of the finest level,
             // while the loop runs from coarse to fine as the files are chained.
             for (int level = 2; level >= 0; --level) {
                 const std::string leaf = level == 2 ? "Tile_+000_+000_+000.osgb"
                                                     : "Tile_+000_+000_+000_L" + std::to_string(level) + ".osgb";
                 auto lod = read_lod(o / t0 / leaf);
                 ASSERT_TRUE(lod) << leaf;
                 EXPECT_EQ(geode_triangles(*lod), want[level]) << leaf;
             }
             // Tile 2: level 0 only; the levels above hold empty geodes
             // that point at the next file.
             for (const char *leaf : {"Tile_+002_+000_+000.osgb", "Tile_+002_+000_+000_L1.osgb"}) {
                 auto lod = read_lod(o / t2 / leaf);
                 ASSERT_TRUE(lod) << leaf;
                 EXPECT_EQ(geode_triangles(*lod), 0) << leaf;
                 // One name is the empty one for the geometry held in the file, the other is the
                 // next finer file. An empty level must keep that link, or the triangles at level
                 // 0 could not be reached from the root.
                 EXPECT_EQ(lod->getNumFileNames(), 2u) << leaf;
             }
             EXPECT_EQ(read_lod(o / t2 / "Tile_+002_+000_+000.osgb")->getFileName(1), "Tile_+002_+000_+000_L1.osgb");
             auto finest = read_lod(o / t2 / "Tile_+002_+000_+000_L0.osgb");
             ASSERT_TRUE(finest);
             EXPECT_EQ(geode_triangles(*finest), 2);
             // The finest file has no second range, so the chain ends here and its triangles show
             // from distance 0 outwards.
             EXPECT_EQ(finest->getNumRanges(), 1u);
             EXPECT_EQ(finest->getMinRange(0), 0.0f);
             EXPECT_EQ(finest->getMaxRange(0), FLT_MAX);
         }},
        {"folder layout", 2, false, "model.osgb", nullptr, 1,
         [&](ModelProject &p) {
             // Edition 2 must give the same two entries and the same triangles, although the step
             // count checked below differs.
             EXPECT_EQ(proxy_entries(p.out() / "model.osgb").size(), 2u);
             EXPECT_FALSE(fs::exists(p.out() / t1));
             auto lod = read_lod(p.out() / t0 / "Tile_+000_+000_+000_L0.osgb");
             ASSERT_TRUE(lod);
             EXPECT_EQ(geode_triangles(*lod), 4);
         }},
        {"no extension", 1, false, "model", nullptr, 1,
         [&](ModelProject &p) {
             // Without an extension on the root, the tile files fall back to .osg.
             EXPECT_TRUE(fs::is_regular_file(p.out() / t0 / "Tile_+000_+000_+000.osg"));
             EXPECT_TRUE(fs::is_regular_file(p.out() / t0 / "Tile_+000_+000_+000_L0.osg"));
             // The format names its pictures: they stand beside the files.
             EXPECT_TRUE(fs::is_regular_file(p.out() / t0 / "Image_1.png"));
             EXPECT_TRUE(fs::is_regular_file(p.out() / t0 / "Image_2.png"));
             // Tile 0 has two materials, so a third picture would mean one was written twice or
             // came from another tile.
             EXPECT_FALSE(fs::exists(p.out() / t0 / "Image_3.png"));
             EXPECT_EQ(proxy_entries(p.out() / "model").size(), 2u);
         }},
        {"no tile", 1, true, "model.osgb", [](ModelProject &p) { p.ctx()->ntile = 0; }, 0,
         [&](ModelProject &p) {
             // Puts the count back before the fixture's destructor hands the context to
             // vexa_final.
             p.ctx()->ntile = 3;
             EXPECT_TRUE(fs::is_empty(p.out()));
         }},
        {"texture store version 47", 1, true, "model.osgb",
         [](ModelProject &p) {
             // Changes the version recorded in the texture store. The key has to be set right
             // after opening, before the first statement touches the database. The writer must
             // then refuse before it creates any file.
             sqlite3 *db = nullptr;
             ASSERT_EQ(sqlite3_open(p.tex_path().c_str(), &db), SQLITE_OK);
             sqlite3_key(db, p.ctx()->data_key, sizeof p.ctx()->data_key);
             EXPECT_EQ(sqlite3_exec(db, "update version set version=47;", nullptr, nullptr, nullptr), SQLITE_OK);
             sqlite3_close(db);
         },
         0, [&](ModelProject &p) { EXPECT_TRUE(fs::is_empty(p.out())); }},
        {"tile folder not created", 1, false, "model.osgb",
         [&](ModelProject &p) { std::ofstream(p.out() / t0) << "a file in the folder's place"; }, 0,
         [&](ModelProject &p) {
             // One failed tile withholds the root file, so no root is left that names missing
             // tiles. The other tiles are still written, as the next check shows for tile 2.
             EXPECT_FALSE(fs::exists(p.out() / "model.osgb"));
             EXPECT_TRUE(fs::is_regular_file(p.out() / t2 / "Tile_+002_+000_+000_L0.osgb"));
         }},
        {"level file not written", 1, false, "model.osgb",
         [&](ModelProject &p) { fs::create_directories(p.out() / t2 / "Tile_+002_+000_+000_L1.osgb"); }, 0,
         [&](ModelProject &p) {
             // A folder already stands under the level file's name, so that file can't be opened
             // for writing. The coarser file of tile 2 came earlier in its chain and stays.
             EXPECT_FALSE(fs::exists(p.out() / "model.osgb"));
             EXPECT_TRUE(fs::is_regular_file(p.out() / t2 / "Tile_+002_+000_+000.osgb"));
             EXPECT_FALSE(fs::exists(p.out() / t2 / "Tile_+002_+000_+000_L0.osgb"));  // its later levels not built
             EXPECT_TRUE(fs::is_regular_file(p.out() / t0 / "Tile_+000_+000_+000_L0.osgb"));
         }},
        {"loddepth 0", 1, false, "model.osgb", [](ModelProject &p) { p.ctx()->tincfg.loddepth = 0; }, 1,
         [&](ModelProject &p) {
             // With depth 0 the coarsest level is also the finest, so the single file has the
             // plain name without _L0.
             EXPECT_EQ(std::distance(fs::directory_iterator(p.out() / t0), fs::directory_iterator()), 1);
             auto lod = read_lod(p.out() / t0 / "Tile_+000_+000_+000.osgb");
             ASSERT_TRUE(lod);
             EXPECT_EQ(lod->getNumFileNames(), 1u);
             EXPECT_EQ(lod->getMinRange(0), 0.0f);
             EXPECT_EQ(lod->getMaxRange(0), FLT_MAX);
             // The four triangles are those of level 0; the ones stored at levels 2 and 1 are left
             // out.
             EXPECT_EQ(geode_triangles(*lod), 4);
         }},
    };
    for (const WriterCase &c : cases) {
        SCOPED_TRACE(c.name);
        ModelProject p(c.edition);
        fs::create_directories(p.out());
        if (c.prepare) c.prepare(p);
        // Both stay 0 unless the hook is called, which is how a refused row proves that no
        // progress was started.
        int total = 0, steps = 0;
        {
            varelto::dem::test::ProgressHook hook;
            hook.on_begin = [&](vexa_t *ctx) { total = ctx->prog.total; };
            hook.on_step = [&](vexa_t *) { ++steps; };
            EXPECT_EQ(osg_write_model_tiles(p.ctx(), (p.out() / c.root).string().c_str(), true), c.result);
        }
        if (c.check) c.check(p);
        // One step per level written or failed, one per tile without data
        // (none in the folder layout, where that tile has no file).
        if (c.refused) {
            EXPECT_EQ(total, 0);
        } else {
            // Read after `prepare` has run, so the row with depth 0 expects a total of 3 where the
            // others expect 9.
            const int top = p.ctx()->tincfg.loddepth;
            EXPECT_EQ(total, (top + 1) * 3);
            // For depth 2 this is 2 * 3 + 1 = 7 steps, or 6 in edition 2, and for depth 0 it is 3.
            // The announced total is higher because it counts the empty tile at each level. Failed
            // rows are left out, since a failure cuts a tile's chain short.
            if (c.result == 1) EXPECT_EQ(steps, 2 * (top + 1) + (c.edition == 2 ? 0 : 1));
        }
    }
}

// The last call uses the same empty group and the same null context as the refused ones, so a
// refusal must come from the null node or the path and not from the missing context.
TEST(ModelTileWriter, ExportModelRefusesNullNodeAndEmptyPath)
{
    varelto::test::ScratchDir dir;
    osg::ref_ptr<osg::Group> node = new osg::Group;
    EXPECT_EQ(osg_export_model(nullptr, nullptr, dir.file("a.osgt").c_str()), 0);
    EXPECT_EQ(osg_export_model(nullptr, node.get(), ""), 0);
    EXPECT_EQ(osg_export_model(nullptr, node.get(), nullptr), 0);
    EXPECT_EQ(osg_export_model(nullptr, node.get(), dir.file("a.osgt").c_str()), 1);
    EXPECT_TRUE(fs::is_regular_file(dir.file("a.osgt")));
}

// PLY: the triangles of every geometry (indexed, unindexed, strips) under
// their transforms, in world coordinates at full precision; read back by
// assimp, converted to OBJ and compared vertex by vertex.
TEST(ModelTileWriter, ExportModelWritesPlyTriangles)
{
    varelto::test::ScratchDir dir;
    // Large coordinates with fractions expose a writer that prints too few digits: six significant
    // digits would turn 5300000.5 into 5300000.
    osg::ref_ptr<osg::MatrixTransform> root = new osg::MatrixTransform(osg::Matrixd::translate(500000.25, 5300000.5, 700));
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    osg::ref_ptr<osg::Geometry> quad = new osg::Geometry;
    const auto vertices = [](std::initializer_list<osg::Vec3> list) {
        osg::ref_ptr<osg::Vec3Array> a = new osg::Vec3Array;
        for (const osg::Vec3 &v : list) a->push_back(v);
        return a;
    };
    quad->setVertexArray(vertices({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 1}}));
    osg::ref_ptr<osg::DrawElementsUInt> q = new osg::DrawElementsUInt(GL_TRIANGLES);
    // Two triangles share the corners 0 and 2, so four vertices and six indices describe the quad.
    for (unsigned i : {0, 1, 2, 0, 2, 3}) q->push_back(i);
    quad->addPrimitiveSet(q);
    osg::ref_ptr<osg::Geometry> strip = new osg::Geometry;
    strip->setVertexArray(vertices({{5, 0, 0}, {6, 0, 0}, {5, 1, 0}, {6, 1, 2}}));
    // A strip of four vertices yields two triangles. Together with the quad that makes the four
    // faces expected below.
    strip->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLE_STRIP, 0, 4));
    geode->addDrawable(quad);
    geode->addDrawable(strip);
    root->addChild(geode);
    // The capital extension also checks that the format is recognised whatever its case.
    const std::string ply = dir.file("m.PLY");
    ASSERT_EQ(osg_export_model(nullptr, root.get(), ply.c_str()), 1);
    const std::string obj = dir.file("m.obj");
    ASSERT_EQ(std::system(("assimp export '" + ply + "' '" + obj + "' > /dev/null 2>&1").c_str()), 0);
    std::ifstream in(obj);
    std::vector<osg::Vec3d> v;
    int faces = 0;
    for (std::string line; std::getline(in, line);) {
        double x, y, z;
        // Lines starting with vn or vt don't yield three numbers after the v, so just the
        // positions are collected.
        if (std::sscanf(line.c_str(), "v %lf %lf %lf", &x, &y, &z) == 3) v.emplace_back(x, y, z);
        faces += line.rfind("f ", 0) == 0;
    }
    EXPECT_EQ(faces, 4);
    ASSERT_FALSE(v.empty());
    // Local corners plus the translation: (0,0,0), (1,1,0) and (0,1,1) of the quad, then (6,1,2)
    // of the strip.
    const osg::Vec3d want[] = {{500000.25, 5300000.5, 700}, {500001.25, 5300001.5, 700}, {500000.25, 5300001.5, 701},
                               {500006.25, 5300001.5, 702}};
    for (const osg::Vec3d &w : want) {
        double best = DBL_MAX;
        // Takes the nearest vertex because the converter may reorder or merge vertices, so an
        // index can't be relied on.
        for (const osg::Vec3d &p : v) best = std::min(best, (p - w).length());
        EXPECT_LT(best, 1e-6) << w.x() << " " << w.y() << " " << w.z();
    }
    // A folder that does not exist: nothing written, refused.
    EXPECT_EQ(osg_export_model(nullptr, root.get(), dir.file("no/m.ply").c_str()), 0);
}

TEST(SceneImport, NodeLevelsAndPaths)
{
    EXPECT_EQ(scene_node_level("Tile_3_L17_x.osgb", 13), 6);
    EXPECT_EQ(scene_node_level("Tile_+000_+000_+000_L2.osgb", 13), 10);  // no match right after a tile's start
    EXPECT_EQ(scene_node_level("Tile_+000_+000_+000_L1.osgb", 10), 13);  // then 13, 10, ...
    // A name without a level gives 10, which is also the level the last test finds on triangles
    // read from "tile.osgb".
    EXPECT_EQ(scene_node_level("", 13), 10);
    // The folder part keeps its separator, so folder and leaf joined give the path again. Both
    // slashes count as separators, and a path that ends in one has an empty leaf.
    const struct {
        const char *path, *folder, *leaf;
    } paths[] = {{"a/b/c.osgb", "a/b/", "c.osgb"}, {"a\\b\\c.osgb", "a\\b\\", "c.osgb"},
                 {"c.osgb", "", "c.osgb"},         {"a/", "a/", ""},
                 {"", "", ""}};
    for (const auto &p : paths) {
        EXPECT_EQ(path_folder(p.path), p.folder) << p.path;
        EXPECT_EQ(path_leaf(p.path), p.leaf) << p.path;
    }
}

// Tries roots that are wrong in different ways and then the real model, all on one project. The
// good import at the end also shows that the refusals left the project usable.
TEST(SceneImport, RefusesFilesOfAnotherShapeAndKeepsTheStore)
{
    ModelProject p;
    fs::create_directories(p.out());
    const fs::path o = p.out();
    ASSERT_EQ(osg_write_model_tiles(p.ctx(), (o / "model.osgb").string().c_str(), true), 1);
    // A transform without a child, then one whose child is a plain group and not a proxy. The loop
    // adds a tile file, whose root is a PagedLOD, and a path that doesn't exist.
    osg::ref_ptr<osg::MatrixTransform> empty = new osg::MatrixTransform;
    ASSERT_TRUE(osgDB::writeNodeFile(*empty, (o / "empty.osgb").string()));
    osg::ref_ptr<osg::MatrixTransform> grouped = new osg::MatrixTransform;
    grouped->addChild(new osg::Group);
    ASSERT_TRUE(osgDB::writeNodeFile(*grouped, (o / "grouped.osgb").string()));
    for (const fs::path &file : {o / "Tile_+000_+000_+000" / "Tile_+000_+000_+000.osgb", o / "empty.osgb",
                                 o / "grouped.osgb", o / "missing.osgb"}) {
        EXPECT_EQ(osg_import_scene(p.ctx(), file.string().c_str()), 0) << file;
        EXPECT_EQ(p.ctx()->ntile, 3) << file;
    }
    // The model itself: two tiles, every level's triangles, two materials in
    // the first (both images used at several levels, stored once).
    ASSERT_EQ(osg_import_scene(p.ctx(), (o / "model.osgb").string().c_str()), 1);
    // Tile 1 had no textured data and so no entry in the root, which is why three tiles come back
    // as two.
    ASSERT_EQ(p.ctx()->ntile, 2);
    EXPECT_EQ(p.ctx()->tincfg.loddepth, 10);
    ASSERT_EQ(vexa_begin_import_tex(p.ctx()), 1);
    // The first tile gathers 2 + 2 + 4 triangles from its three level files, the second has the
    // one quad of tile 2.
    const int triangles[2] = {8, 2}, materials[2] = {2, 1};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(vexa_import_tex(p.ctx(), i), 1);
        const tile_t &t = p.ctx()->tile[i];
        EXPECT_EQ(t.ntextri, triangles[i]) << i;
        EXPECT_EQ(t.nmat, materials[i]) << i;
        for (int v = 0; v < t.ntexvert; ++v) {
            // The files hold offsets from the origin, so values near 0 would mean the root's
            // translation was not applied.
            EXPECT_GE(t.texvert[v].x, 1000);
            EXPECT_GE(t.texvert[v].y, 2000);
        }
        // Triangles must be stored with the highest level first, so a level never rises from one
        // triangle to the next.
        for (int f = 1; f < t.ntextri; ++f) EXPECT_GE(t.textri[f - 1].level, t.textri[f].level);
        vexa_free_tex(p.ctx(), i);
    }
    vexa_end_import_tex(p.ctx());
}

}  // namespace

namespace {

// A geometry of one triangle (0,0,0), (1,0,0), (0,1,0) plus `dx` in x,
// drawn through `set`, with the picture `image` on unit 0 (none when null).
osg::ref_ptr<osg::Geometry> import_triangle(float dx, osg::PrimitiveSet *set, osg::Image *image)
{
    osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array;
    v->push_back({dx, 0, 0});
    v->push_back({dx + 1, 0, 0});
    v->push_back({dx, 1, 0});
    g->setVertexArray(v.get());
    osg::ref_ptr<osg::Vec2Array> t = new osg::Vec2Array;
    t->push_back({0, 0});
    t->push_back({1, 0});
    t->push_back({0, 1});
    g->setTexCoordArray(0, t.get(), osg::Array::BIND_PER_VERTEX);
    // The geometry takes a reference to the set, so callers can pass a fresh `new` without keeping
    // a pointer of their own.
    g->addPrimitiveSet(set);
    g->addPrimitiveSet(new osg::DrawArrays(GL_LINES, 0, 2));  // not triangles: reported, skipped
    // Without a picture the geometry gets no texture at all, the case that must end up as material
    // 0.
    if (image != nullptr) {
        osg::ref_ptr<osg::Texture2D> texture = new osg::Texture2D(image);
        g->getOrCreateStateSet()->setTextureAttributeAndModes(0, texture.get(), osg::StateAttribute::ON);
    }
    return g;
}

// Builds a scene by hand instead of using the writer, so the import meets things the writer
// doesn't produce: a tile that is a plain group, index lists of three widths, line primitives and
// a geometry without texture.
TEST(SceneImport, ElementListsOfEveryWidthAndGeometryWithoutTexture)
{
    ModelProject p;
    const fs::path o = p.out();
    fs::create_directories(o / "t");
    osg::ref_ptr<osg::Image> picture = new osg::Image;
    picture->allocateImage(2, 2, 1, GL_RGB, GL_UNSIGNED_BYTE);
    // Two by two pixels of three bytes make the 12 bytes filled here.
    std::memset(picture->data(), 90, 12);
    // Both textured geometries use this name, by which the import must recognise them as one
    // material.
    picture->setFileName("a.png");
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    // The same three indices in 8, 16 and 32 bits, so a width read wrongly would show as wrong
    // corners.
    const GLubyte b[3] = {0, 1, 2};
    const GLushort s[3] = {0, 1, 2};
    const GLuint u[3] = {0, 1, 2};
    // The triangles start at x = 0, 2 and 4 so that they don't coincide, and the third has no
    // picture.
    geode->addDrawable(import_triangle(0, new osg::DrawElementsUByte(GL_TRIANGLES, 3, b), picture.get()).get());
    geode->addDrawable(import_triangle(2, new osg::DrawElementsUShort(GL_TRIANGLES, 3, s), picture.get()).get());
    geode->addDrawable(import_triangle(4, new osg::DrawElementsUInt(GL_TRIANGLES, 3, u), nullptr).get());
    osg::ref_ptr<osg::Group> tile = new osg::Group;
    tile->addChild(geode.get());
    // The picture exists in memory alone, so its pixels must go into the tile file for the import
    // to find them.
    osg::ref_ptr<osgDB::Options> include = new osgDB::Options("WriteImageHint=IncludeData");
    ASSERT_TRUE(osgDB::writeNodeFile(*tile, (o / "t" / "tile.osgb").string(), include.get()));
    osg::ref_ptr<osg::MatrixTransform> root = new osg::MatrixTransform(osg::Matrixd::translate(100, 200, 5));
    osg::ref_ptr<osg::ProxyNode> proxy = new osg::ProxyNode;
    // The name is relative to the folder of the root file, not to the working directory.
    proxy->setFileName(0, "t/tile.osgb");
    root->addChild(proxy.get());
    ASSERT_TRUE(osgDB::writeNodeFile(*root, (o / "root.osgb").string()));

    ASSERT_EQ(osg_import_scene(p.ctx(), (o / "root.osgb").string().c_str()), 1);
    ASSERT_EQ(p.ctx()->ntile, 1);
    ASSERT_EQ(vexa_begin_import_tex(p.ctx()), 1);
    ASSERT_EQ(vexa_import_tex(p.ctx(), 0), 1);
    const tile_t &t = p.ctx()->tile[0];
    // One triangle from each geometry; the line set that each also carries adds nothing.
    ASSERT_EQ(t.ntextri, 3);
    EXPECT_EQ(t.nmat, 1);  // one picture name, stored once
    int untextured = 0;
    for (int f = 0; f < 3; ++f) {
        const vexa_textri_t &x = t.textri[f];
        // The file name carries no level, so the triangles get the default of 10.
        EXPECT_EQ(x.level, 10);
        if (x.material == 0) ++untextured;
        const vertex_t &a = t.texvert[x.va - 1];
        const vertex_t &c = t.texvert[x.vc - 1];
        // The first corner has local y and z of 0, so it must land on the translation's 200 and 5.
        // The third has local y 1 and lands on 201, and the second has texture coordinate u = 1.
        // The order of the corners is thus checked as well.
        EXPECT_EQ(a.y, 200);
        EXPECT_EQ(a.z, 5);
        EXPECT_EQ(c.y, 201);
        EXPECT_EQ(t.tex[x.tb - 1].u, 1);
    }
    EXPECT_EQ(untextured, 1);
    vexa_free_tex(p.ctx(), 0);
    vexa_end_import_tex(p.ctx());
}

}  // namespace
