// The scene graph's database pager paging the chain's TIN and textured
// layers through the qvb reader, in a viewer drawing into an off-screen
// buffer: with the camera inside one level's range band of a tile, the
// tile's paged node ends up holding that level's child.

#include <osg/ComputeBoundsVisitor>
#include <osg/PagedLOD>
#include <osgDB/DatabasePager>
#include <osgDB/WriteFile>
#include <osgViewer/Viewer>
#include <sqlite3.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/progdlg.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "chain.h"
#include "scene/plugin_folder.h"
#include "scene/scene_tiles.h"
#include "scene/tile_names.h"
#include "test_support.h"
#include "testing/offscreen_viewer.h"

namespace {

namespace chain = varelto::test::chain;

// Starts wxWidgets once for the whole program, because the test body creates a wxProgressDialog,
// which needs an initialised application object.
class PagerWxSession : public testing::Environment {
public:
    void SetUp() override
    {
        // wxEntryStart takes argc by reference and argv as writable text, so all three are static
        // and outlive this call.
        static int argc = 1;
        static char name[] = "osgdb_qvb_pager_test";
        static char *argv[] = {name, nullptr};
        // The instance is set before wxEntryStart, which would otherwise look for an application
        // object of its own. wxEntryCleanup deletes it.
        wxApp::SetInstance(new wxApp);
        ASSERT_TRUE(wxEntryStart(argc, argv));
        ASSERT_TRUE(wxTheApp->CallOnInit());
    }
    void TearDown() override { wxEntryCleanup(); }
};
// The variable exists for the call's side effect: the environment is registered during static
// initialisation, before the tests run, and googletest then owns and deletes it.
const testing::Environment *const kPagerWxSession = testing::AddGlobalTestEnvironment(new PagerWxSession);

using qvb_test::frame_until_idle;

// One test parameter: the chain step whose project is copied, and the layer kind that picks the
// import function and the matching cleanup.
struct Layer {
    const char *step;
    int kind;
};

class PagedLayer : public testing::TestWithParam<Layer> {};

// Imports the layer as paged nodes, picks one tile, then moves the camera from the coarsest band
// to the finest and checks after each move that one more child has arrived.
TEST_P(PagedLayer, EachLevelPagesInWithinItsBand)
{
    const Layer layer = GetParam();
    VARELTO_REQUIRE_CHAIN_STEP(layer.step);
    qvb_scene::add_plugin_folder(VARELTO_PROGRAM_DIR);
    osgViewer::Viewer viewer;
    osg::ref_ptr<osg::GraphicsContext> gc = qvb_test::offscreen_context(800, 600);
    VARELTO_REQUIRE(gc.valid(), "no OpenGL context on this display");
    varelto::test::ScratchDir dir;
    ASSERT_TRUE(chain::copy_step(layer.step, dir.path() / "p"));
    vexa_t ctx;
    std::memset(&ctx, 0, sizeof ctx);
    vexa_init(&ctx);
    osg::ref_ptr<osg::Group> root = new osg::Group;
    // Cleans up on every exit, including the early return of a failed ASSERT. It is declared after
    // the viewer, the scratch folder and the context, so it runs while they still exist: the scene
    // is detached first, then the layer ended, then the context finalised.
    struct Ending {
        vexa_t *ctx;
        int kind;
        osgViewer::Viewer &viewer;
        ~Ending()
        {
            viewer.setSceneData(nullptr);
            osg_end_import_qvb(ctx, kind, nullptr);
            vexa_final(ctx);
        }
    } ending{&ctx, layer.kind, viewer};
    ASSERT_GT(vexa_import(&ctx, (dir.path() / "p" / "local.qva").string().c_str(), 0), 0);
    ASSERT_EQ(vexa_import_tile(&ctx), 1);

    {
        wxProgressDialog dlg("Loading", "", std::max(1, ctx.ntile));
        const int done = layer.kind == qvb_scene::kTinLayer ? osg_import_tin(&ctx, root, dlg, 1)
                                                             : osg_import_tex(&ctx, root, dlg, 2);
        ASSERT_EQ(done, 1);
    }
    ASSERT_GT(root->getNumChildren(), 0u);
    // The tile with the largest box.
    unsigned tile = 0;
    // The radius compared is the one stored on the LOD node, which is usable before any child is
    // loaded. The strict comparison keeps the lowest index among equals.
    for (unsigned i = 0; i < root->getNumChildren(); ++i)
        if (static_cast<osg::PagedLOD *>(root->getChild(i))->getRadius() >
            static_cast<osg::PagedLOD *>(root->getChild(tile))->getRadius())
            tile = i;
    auto *node = dynamic_cast<osg::PagedLOD *>(root->getChild(tile));
    ASSERT_NE(node, nullptr);

    viewer.getCamera()->setGraphicsContext(gc);
    viewer.getCamera()->setViewport(0, 0, 800, 600);
    viewer.getCamera()->setProjectionMatrixAsPerspective(40, 800.0 / 600, 0.1, 1e7);
    // Automatic near and far planes would be refitted to whatever is loaded; switched off, the 0.1
    // to 1e7 range set above stays in force.
    viewer.getCamera()->setComputeNearFarMode(osg::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
    viewer.getCamera()->setClearColor(osg::Vec4(0.2f, 0.2f, 0.25f, 1));
    // With one thread, culling and drawing finish inside each frame call, so the node can be
    // inspected between frames without racing a draw thread.
    viewer.setThreadingModel(osgViewer::Viewer::SingleThreaded);
    viewer.setSceneData(root);
    viewer.realize();

    const osg::Vec3d centre(node->getCenter());
    const unsigned n = node->getNumFileNames();
    for (unsigned i = 0; i < n; ++i) {
        // File names run from coarse to fine: with n = 4, index 0 is level 3 and index 3 is level
        // 0.
        const int level = static_cast<int>(n - 1 - i);
        const double lo = node->getMinRange(i), hi = node->getMaxRange(i);
        // The coarsest band is entered at twice its near end and the finest at half its far end; a
        // middle band of 100 to 200 gives 150.
        const double distance = i == 0 ? 2 * lo : (level == 0 ? hi / 2 : 1.5 * lo);
        SCOPED_TRACE("level " + std::to_string(level) + " at " + std::to_string(distance));
        // Looking down at the tile from the south, inside the band.
        const osg::Vec3d eye = centre + osg::Vec3d(0, -0.6, 0.8) * distance;
        // The offset (0, -0.6, 0.8) has length 1, so the eye is exactly the chosen distance from
        // the centre the ranges are measured from.
        viewer.getCamera()->setViewMatrixAsLookAt(eye, centre, osg::Vec3d(0, 0, 1));
        frame_until_idle(viewer);
        // A paged node gains its children in index order, so a count above i means child i itself
        // is there and getChild(i) below is valid.
        ASSERT_GT(node->getNumChildren(), i) << "the child of level " << level << " was not paged in";
        qvb_scene::ParsedName name;
        ASSERT_TRUE(qvb_scene::parse_tile_name(node->getFileName(i), &name));
        EXPECT_EQ(name.level, level);
        EXPECT_NE(node->getChild(i)->asGeode(), nullptr);
    }

    if (layer.kind == qvb_scene::kTexturedLayer) {
        // The whole model from above, kept as a screenshot.
        osg::ComputeBoundsVisitor bounds;
        // The visitor measures loaded geometry, so the box covers what has been paged in by now.
        root->accept(bounds);
        const osg::BoundingBox &box = bounds.getBoundingBox();
        const double span = std::max(box.xMax() - box.xMin(), box.yMax() - box.yMin());
        // A span of 100 puts the eye 60 south of the box's centre and 120 above it.
        viewer.getCamera()->setViewMatrixAsLookAt(box.center() + osg::Vec3d(0, -0.5, 1) * span * 1.2, box.center(),
                                                  osg::Vec3d(0, 0, 1));
        frame_until_idle(viewer);
        osg::ref_ptr<osg::Image> shot = qvb_test::read_pixels(*gc, 800, 600);
        const std::filesystem::path folder = std::filesystem::path(VARELTO_PROGRAM_DIR) / "screenshots";
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(osgDB::writeImageFile(*shot, (folder / "qvb-textured-block-small.png").string()));
        // Something textured was drawn: not every pixel the clear colour.
        int drawn = 0;
        // Every tenth pixel each way gives 4800 samples, of which more than 100 must differ from
        // the background.
        for (int y = 0; y < 600; y += 10)
            for (int x = 0; x < 800; x += 10) {
                const unsigned char *p = shot->data(x, y);
                // The clear colour 0.2, 0.2, 0.25 is 51, 51, 64 in bytes. A summed difference of
                // 12 still passes as background, so (55, 55, 68) does not count and (55, 55, 69)
                // does.
                drawn += std::abs(p[0] - 51) + std::abs(p[1] - 51) + std::abs(p[2] - 64) > 12;
            }
        EXPECT_GT(drawn, 100);
    }
}

INSTANTIATE_TEST_SUITE_P(BlockSmall, PagedLayer,
                         testing::Values(Layer{chain::kTin, qvb_scene::kTinLayer},
                                         Layer{chain::kTex, qvb_scene::kTexturedLayer}),
                         [](const testing::TestParamInfo<Layer> &info) {
                             // Test names must be unique within the suite, and every kind other
                             // than TIN is named Textured here, so a third layer needs its own
                             // name.
                             return std::string(info.param.kind == qvb_scene::kTinLayer ? "Tin" : "Textured");
                         });

}  // namespace
