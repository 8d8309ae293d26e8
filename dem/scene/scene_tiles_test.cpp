// The paged layout of every product: the nodes' ranges and children, the
// re-imports, the refusals and the pools each import opens. The imports
// report to a progress dialog, so these run under an X server.

#include <osg/PagedLOD>
#include <sqlite3.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/progdlg.h>

#include <cfloat>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "scene/scene_tiles.h"
#include "scene/tile_names.h"
#include "test_support.h"

namespace {

// Googletest runs SetUp before the first test and TearDown after the last, so a single wxWidgets
// start serves every progress dialog here.
class WxSession : public testing::Environment {
public:
    void SetUp() override
    {
        // wxEntryStart takes argc by reference and argv as writable pointers, hence named arrays
        // ending in null; static storage keeps them valid after SetUp returns.
        static int argc = 1;
        static char name[] = "dem_scene_test";
        static char *argv[] = {name, nullptr};
        // Must come before wxEntryStart, which uses an application object that is already set. No
        // application macro creates one here.
        wxApp::SetInstance(new wxApp);
        ASSERT_TRUE(wxEntryStart(argc, argv));
        ASSERT_TRUE(wxTheApp->CallOnInit());
    }
    void TearDown() override { wxEntryCleanup(); }
};
// The variable exists only so that the registration runs during static initialization, before the
// tests start. Googletest takes ownership of the object.
const testing::Environment *const kWxSession = testing::AddGlobalTestEnvironment(new WxSession);

// A context with a project path in a scratch folder and data files that
// exist (empty), so that pools open.
class LayoutProject {
public:
    // Edition 2 stands for the folder layout and gets no data files; any other edition gets a
    // small database for each kind that has a path.
    explicit LayoutProject(int edition = 1)
    {
        std::memset(&ctx_, 0, sizeof ctx_);
        vexa_init(&ctx_);
        std::snprintf(ctx_.path, sizeof ctx_.path, "%s", dir_.file("p.qva").c_str());
        ctx_.edition = edition;
        std::filesystem::create_directories(dir_.path() / "p");
        for (int kind : {VEXA_DAT_DENSE, VEXA_DAT_TIN, VEXA_DAT_TEX, VEXA_DAT_DSM, VEXA_DAT_DEM, VEXA_DAT_DOM}) {
            char path[VEXA_DAT_PATH_MAX] = {0};
            vexa_get_dat_path(&ctx_, kind, path);
            if (edition == 2 || path[0] == 0) continue;
            sqlite3 *db = nullptr;
            sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
            // The key has to be set before the first statement, and it is the same ctx_.data_key
            // that open_pool passes when it reads the file.
            sqlite3_key(db, ctx_.data_key, 128);
            // SQLite writes nothing on open alone; creating a table forces a first page, so the
            // file becomes a real database under the key.
            sqlite3_exec(db, "create table version(v);", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
    }
    // The layer table is process-wide and keyed by the context's address, so the layers must end
    // before this context goes away. A null group is accepted.
    ~LayoutProject()
    {
        for (int k = 0; k < qvb_scene::kLayerKinds; ++k) osg_end_import_qvb(&ctx_, k, nullptr);
        vexa_final(&ctx_);
    }
    vexa_t *ctx() { return &ctx_; }
    // Tile i spans x from 100i to 100i + 30 and y from 0 to 40 at height 0; the fields not set
    // here stay zero from the calloc. The flat 30 by 40 box has a diagonal of 50, so its radius is
    // 25.
    void set_tiles(int n)
    {
        ctx_.tile = static_cast<tile_t *>(safe_calloc(static_cast<uint64_t>(n), sizeof(tile_t)));
        ctx_.ntile = n;
        for (int i = 0; i < n; ++i) {
            ctx_.tile[i].ix = i;
            ctx_.tile[i].minx = 100.0 * i;
            ctx_.tile[i].maxx = 100.0 * i + 30;
            ctx_.tile[i].maxy = 40;
            ctx_.tile[i].maxz = 0;
        }
    }

private:
    varelto::test::ScratchDir dir_;
    vexa_t ctx_;
};

// The records point into the vectors beside them, so a Grid has to outlive every use of dsm and
// dom, and a copy would still point at the original's tiles.
struct Grid {
    std::vector<dsm_tile_t> dsm_tiles;
    std::vector<dom_tile_t> dom_tiles;
    dsm_t dsm{};
    dom_t dom{};
    Grid(int columns, int rows, double dsm_cell, double dom_cell)
    {
        // At least one tile is kept even for 0 columns, so an empty grid is empty by its nx of 0
        // and not by a null tile pointer.
        dsm_tiles.resize(static_cast<size_t>(std::max(1, columns * rows)));
        dom_tiles.resize(dsm_tiles.size());
        for (size_t i = 0; i < dsm_tiles.size(); ++i) {
            // The 409.6 step is the width of a tile of 4096 cells of 0.1 m. All tiles lie in a
            // single row along x.
            dsm_tiles[i] = dsm_tile_t{1000.0 + 409.6 * i, 2000, dsm_cell, 4096, 4096, 50, 10, nullptr};
            dom_tiles[i].x0 = 1000.0 + 409.6 * i;
            dom_tiles[i].y0 = 2000;
            dom_tiles[i].nx = dom_tiles[i].ny = 4096;
            dom_tiles[i].cell = dom_cell;
        }
        dsm.cell = dsm_cell;
        dsm.x0 = 1000.5;  // the tiles are built relative to (1000, 2000, 0)
        dsm.y0 = 2000;
        dsm.nx = columns;
        dsm.ny = rows;
        dsm.minh = 10;
        dsm.maxh = 50;
        dsm.tiles = dsm_tiles.data();
        dom.cell = dom_cell;
        dom.nx = columns;
        dom.ny = rows;
        dom.tiles = dom_tiles.data();
    }
};

// Null when the child is not a PagedLOD. The index has to be within the group.
osg::PagedLOD *paged(osg::Group *g, unsigned i) { return dynamic_cast<osg::PagedLOD *>(g->getChild(i)); }

// (level, near, far) of every child, in child order.
struct Band {
    int level;
    float lo, hi;
    // Exact comparison works because the expected limits come from one float divided by powers of
    // two, which loses no digits.
    bool operator==(const Band &o) const { return level == o.level && lo == o.lo && hi == o.hi; }
};
// File names and ranges are parallel lists, so index i gives both the level, read back from the
// name, and its distances. A name that does not parse fails the test and is printed.
std::vector<Band> bands(osg::PagedLOD *node)
{
    std::vector<Band> out;
    for (unsigned i = 0; i < node->getNumFileNames(); ++i) {
        qvb_scene::ParsedName n;
        EXPECT_TRUE(qvb_scene::parse_tile_name(node->getFileName(i), &n)) << node->getFileName(i);
        out.push_back({n.level, node->getMinRange(i), node->getMaxRange(i)});
    }
    return out;
}
// Googletest finds this by argument-dependent lookup, so it must stay in Band's namespace; without
// it a failure would print raw bytes.
void PrintTo(const Band &b, std::ostream *os) { *os << "L" << b.level << "[" << b.lo << ", " << b.hi << "]"; }

TEST(SceneLayout, RangesOfEveryKind)
{
    LayoutProject p;
    p.set_tiles(2);
    wxProgressDialog dlg("Loading", "", 100);
    Grid grid(2, 1, 0.1, 0.05);

    osg::ref_ptr<osg::Group> dsm = new osg::Group;
    ASSERT_EQ(osg_import_dsm(p.ctx(), &grid.dsm, dsm, dlg), 1);
    ASSERT_EQ(dsm->getNumChildren(), 2u);
    // Tile width times 2^7: 409.6 * 128 = 52428.8.
    const float r0 = static_cast<float>(0.1 * 4096 * 128);
    EXPECT_FLOAT_EQ(r0, 52428.8f);
    // Each level starts at half the distance of the next coarser one and the bands meet without
    // gaps. At 1000 m the eye is between r0 / 64 = 819.2 and r0 / 32 = 1638.4, so level 1 shows.
    const std::vector<Band> dsm_bands = {{7, r0, FLT_MAX},          {6, r0 / 2, r0},         {5, r0 / 4, r0 / 2},
                                         {4, r0 / 8, r0 / 4},       {3, r0 / 16, r0 / 8},    {2, r0 / 32, r0 / 16},
                                         {1, r0 / 64, r0 / 32},     {0, 0, r0 / 64}};
    EXPECT_EQ(bands(paged(dsm.get(), 1)), dsm_bands);
    EXPECT_FLOAT_EQ(r0 / 64, 819.2f);
    osg::PagedLOD *n = paged(dsm.get(), 1);
    EXPECT_EQ(n->getCenterMode(), osg::LOD::USER_DEFINED_CENTER);
    EXPECT_EQ(n->getRangeMode(), osg::LOD::DISTANCE_FROM_EYE_POINT);
    // Relative to the record's corner in whole metres, as the reader builds
    // the tiles and the scene carries the layer.
    EXPECT_NEAR(n->getCenter().x(), 409.6 + 204.8, 1e-4);
    EXPECT_NEAR(n->getCenter().y(), 204.8, 1e-4);
    EXPECT_NEAR(n->getCenter().z(), 30, 1e-4);
    double origin[3];
    // The record's x0 of 1000.5 is floored to 1000; the height of the origin stays 0.
    qvb_scene::layer_origin(p.ctx(), qvb_scene::kDsmLayer, &grid.dsm, origin);
    EXPECT_EQ(osg::Vec3d(origin[0], origin[1], origin[2]), osg::Vec3d(1000, 2000, 0));
    // Half the diagonal of the 409.6 m square, about 289.6. The height range of 10 to 50 does not
    // enter; it only sets the centre's z to 30.
    EXPECT_FLOAT_EQ(n->getRadius(), static_cast<float>(409.6 * 0.707106781186548));

    osg::ref_ptr<osg::Group> dom = new osg::Group;
    ASSERT_EQ(osg_import_dom(p.ctx(), &grid.dom, dom, dlg), 1);
    EXPECT_EQ(bands(paged(dom.get(), 0)).front(), (Band{7, 52428.8f, FLT_MAX}));
    // A re-imported orthophoto tile has seven children, not eight: it starts at level 6, whose
    // near limit of 26214.4 is half of 52428.8, and ends with level 0 below 819.2.
    int again[] = {1};
    ASSERT_EQ(osg_reimport_dom(p.ctx(), &grid.dom, 1, again, dom, dlg), 1);
    const std::vector<Band> redone = bands(paged(dom.get(), 1));
    ASSERT_EQ(redone.size(), 7u);
    EXPECT_EQ(redone.front(), (Band{6, 26214.4f, FLT_MAX}));
    EXPECT_EQ(redone.back(), (Band{0, 0, 26214.4f / 32}));
    // Tile 0 was not listed and keeps its eight children.
    EXPECT_EQ(bands(paged(dom.get(), 0)).size(), 8u);

    // TIN and textured mesh: loddepth + 1 children; dense: 11.
    struct Depth {
        int loddepth;
        std::vector<int> levels;
    };
    // With a loddepth of 4 the coarsest child starts at radius * 2^4 = 25 * 16 = 400. With 0 the
    // only child covers every distance.
    for (const Depth &d : {Depth{4, {4, 3, 2, 1, 0}}, Depth{0, {0}}}) {
        p.ctx()->tincfg.loddepth = d.loddepth;
        osg::ref_ptr<osg::Group> tin = new osg::Group;
        ASSERT_EQ(osg_import_tin(p.ctx(), tin, dlg, 2), 1);
        const std::vector<Band> b = bands(paged(tin.get(), 0));
        std::vector<int> levels;
        for (const Band &x : b) levels.push_back(x.level);
        EXPECT_EQ(levels, d.levels);
        const float radius = static_cast<float>(0.5 * std::sqrt(30.0 * 30 + 40 * 40));
        EXPECT_FLOAT_EQ(paged(tin.get(), 0)->getRadius(), radius);
        if (d.loddepth == 0) EXPECT_EQ(b.front(), (Band{0, 0, FLT_MAX}));
        else EXPECT_FLOAT_EQ(b.front().lo, radius * 16);
    }
    osg::ref_ptr<osg::Group> dense = new osg::Group;
    ASSERT_EQ(osg_import_dpt(p.ctx(), dense, dlg), 1);
    EXPECT_EQ(paged(dense.get(), 0)->getNumFileNames(), 11u);
    // Here the base is the tile's x extent of 30, not its radius: 30 * 2^10 = 30720 for the first
    // of the eleven children.
    EXPECT_FLOAT_EQ(paged(dense.get(), 0)->getMinRange(0), 30.0f * 1024);
}

TEST(SceneLayout, ReimportsRefusalsAndPools)
{
    LayoutProject p;
    p.set_tiles(10);
    wxProgressDialog dlg("Loading", "", 100);
    osg::ref_ptr<osg::Group> tex = new osg::Group;
    ASSERT_EQ(osg_import_tex(p.ctx(), tex, dlg, 2), 1);
    ASSERT_EQ(tex->getNumChildren(), 10u);
    // The textured mesh's reads take the TIN pool as well.
    EXPECT_NE(p.ctx()->pool[qvb_scene::kTexturedLayer], nullptr);
    EXPECT_NE(p.ctx()->pool[qvb_scene::kTinLayer], nullptr);
    EXPECT_EQ(p.ctx()->pool[qvb_scene::kDenseLayer], nullptr);

    // Kept as bare addresses for comparison only; the replaced nodes may already be freed.
    std::vector<osg::Node *> before;
    for (unsigned i = 0; i < 10; ++i) before.push_back(tex->getChild(i));
    // 3 and 7 exist, 10 is the first index past the group and -1 lies below it. The bad ones are
    // skipped and the call still returns 1.
    int tiles[] = {3, 7, 10, -1};
    ASSERT_EQ(osg_reimport_tex(p.ctx(), tex, dlg, 4, tiles, 1), 1);
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(tex->getChild(i) == before[i], i != 3 && i != 7) << i;
    qvb_scene::ParsedName name;
    // The import used mode 2 and the re-import mode 1, so the mode in the name shows that this
    // node is new, while its tile still equals its child index.
    ASSERT_TRUE(qvb_scene::parse_tile_name(paged(tex.get(), 7)->getFileName(0), &name));
    EXPECT_EQ(name.tile, 7);
    EXPECT_EQ(name.mode, 1);
    EXPECT_EQ(name.kind, qvb_scene::kTexturedLayer);

    // Ending the textured mesh frees its pool only; the TIN pool stays.
    osg_end_import_qvb(p.ctx(), qvb_scene::kTexturedLayer, tex);
    EXPECT_EQ(tex->getNumChildren(), 0u);
    EXPECT_EQ(p.ctx()->pool[qvb_scene::kTexturedLayer], nullptr);
    EXPECT_NE(p.ctx()->pool[qvb_scene::kTinLayer], nullptr);
    // 6 is one past the last layer kind; the call still reports 1.
    EXPECT_EQ(osg_end_import_qvb(p.ctx(), 6, nullptr), 1);

    // A re-import never opens a pool: without one it changes nothing.
    osg::ref_ptr<osg::Group> kept = new osg::Group;
    // A placeholder child, to tell a refusal that leaves the group alone from one that empties it.
    kept->addChild(new osg::Group);
    // The dense layer has not been imported in this project, so its slot is still empty.
    EXPECT_EQ(osg_reimport_dpt(p.ctx(), kept, dlg, 1, tiles), 0);
    EXPECT_EQ(kept->getNumChildren(), 1u);

    // Empty products are refused and leave the group alone; a TIN without tiles empties it.
    Grid none(0, 1, 0.1, 0.1);
    EXPECT_EQ(osg_import_dsm(p.ctx(), &none.dsm, kept, dlg), 0);
    EXPECT_EQ(osg_import_dem(p.ctx(), &none.dsm, kept, dlg), 0);
    EXPECT_EQ(osg_import_dom(p.ctx(), &none.dom, kept, dlg), 0);
    EXPECT_EQ(kept->getNumChildren(), 1u);
    LayoutProject empty;
    EXPECT_EQ(osg_import_dpt(empty.ctx(), kept, dlg), 0);
    EXPECT_EQ(osg_import_tex(empty.ctx(), kept, dlg, 2), 0);
    EXPECT_EQ(kept->getNumChildren(), 1u);
    EXPECT_EQ(osg_import_tin(empty.ctx(), kept, dlg, 0), 1);
    EXPECT_EQ(kept->getNumChildren(), 0u);

    // Without its data file the dense import is refused, with the group emptied.
    char dense_path[VEXA_DAT_PATH_MAX] = {0};
    vexa_get_dat_path(p.ctx(), VEXA_DAT_DENSE, dense_path);
    // A read-only open cannot create the file again. This relies on the dense slot being empty,
    // because open_pool returns true at once for a filled one.
    ASSERT_TRUE(std::filesystem::remove(dense_path));
    kept->addChild(new osg::Group);
    EXPECT_EQ(osg_import_dpt(p.ctx(), kept, dlg), 0);
    EXPECT_EQ(kept->getNumChildren(), 0u);
    EXPECT_EQ(p.ctx()->pool[qvb_scene::kDenseLayer], nullptr);

    // The folder layout opens no pool.
    LayoutProject folder(2);
    folder.set_tiles(2);
    osg::ref_ptr<osg::Group> g = new osg::Group;
    ASSERT_EQ(osg_import_dpt(folder.ctx(), g, dlg), 1);  // the folder layout needs no pool
    ASSERT_EQ(osg_import_tex(folder.ctx(), g, dlg, 2), 1);
    for (int k = 0; k < VEXA_POOL_SLOTS; ++k) EXPECT_EQ(folder.ctx()->pool[k], nullptr) << k;
    int one[] = {1};
    // Re-importing works here although every slot is empty, unlike the dense case above.
    EXPECT_EQ(osg_reimport_tex(folder.ctx(), g, dlg, 1, one, 0), 1);
}

}  // namespace
