// The scene layer manager without a display: layers and lights under the
// root, the mesh layers' display-mode cache, failed imports and the ends of
// paged displays.
#include <gtest/gtest.h>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/LightSource>
#include <wx/progdlg.h>

#include <vexa.h>

#include "testing/gui_harness.h"
#include "view/scene/scene_layer_manager.h"

namespace {

struct EmptyProject {
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    EmptyProject() { vexa_init(ctx); }
    ~EmptyProject()
    {
        vexa_final(ctx);
        safe_free(ctx);
    }
};

// The progress of the imports below (they fail or come from the cache
// before they would advance it); inside the running program.
struct Progress {
    wxProgressDialog dialog{"Progress", "Loading", 1, nullptr, wxPD_AUTO_HIDE};
};

}  // namespace

TEST(SceneLayerManager, BuildsHiddenLayersAndLightsUnderTheRoot)
{
    osg::ref_ptr<osg::Group> root = new osg::Group;
    SceneLayerManager layers(nullptr, root.get(), 21);
    ASSERT_EQ(root->getNumChildren(), 2u);
    EXPECT_EQ(root->getChild(0), layers.LayerSwitch());
    EXPECT_EQ(root->getChild(1), layers.LightGroup());
    EXPECT_EQ(layers.LayerSwitch()->getNumChildren(), 21u);
    for (int i = 0; i < 21; ++i) EXPECT_FALSE(layers.LayerSwitch()->getValue(i)) << i;
    EXPECT_EQ(layers.LightGroup()->getNumChildren(), 6u);
    const osg::StateSet *state = root->getStateSet();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->getMode(GL_LIGHT1), osg::StateAttribute::ON);
    EXPECT_EQ(state->getMode(GL_LIGHT2), osg::StateAttribute::INHERIT);
    EXPECT_EQ(layers.GetLayerGroup(21), nullptr);
    EXPECT_EQ(layers.GetLayerGroup(-1), nullptr);

    SceneLayerManager none(nullptr, nullptr, -3);
    EXPECT_EQ(none.LayerCount(), 0);
    EmptyProject p;
    EXPECT_EQ(none.EndImport(p.ctx, 2, 9), 0);
    none.ClearLayer(0);
    none.BuildSparsePoints(p.ctx, 2, osg::Vec3d());
}

TEST(SceneLayerManager, MeshModesComeBackFromTheCacheAndAFailedImportKeepsIt)
{
    varelto::gui_test::ExpectScenarioStep([] {
    EmptyProject p;  // no tiles: the library refuses every import
    Progress progress;
    SceneLayerManager layers(nullptr, nullptr, 21);
    EXPECT_EQ(SceneLayerManager(nullptr, nullptr, -1).ImportTex(p.ctx, 9, progress.dialog, 2), 0);
    osg::Group *tex = layers.GetLayerGroup(9);
    // Mode 2 was shown before and mode 1 is in the layer now.
    osg::ref_ptr<osg::Node> two = new osg::Geode, one = new osg::Geode;
    layers.Variant(9, 2)->addChild(two);
    ASSERT_EQ(layers.ImportTex(p.ctx, 9, progress.dialog, 2), 1);  // from the cache, no import
    EXPECT_EQ(layers.CurrentVariant(9), 2);
    ASSERT_EQ(tex->getNumChildren(), 1u);
    EXPECT_EQ(tex->getChild(0), two.get());
    EXPECT_EQ(layers.ImportTex(p.ctx, 9, progress.dialog, 2), 1);  // already shown
    // Level 7 counts as mode 3: mode 2 goes to its slot, the import fails.
    EXPECT_EQ(layers.ImportTex(p.ctx, 9, progress.dialog, 7), 0);
    EXPECT_EQ(tex->getNumChildren(), 0u);
    EXPECT_EQ(layers.CurrentVariant(9), 2);
    EXPECT_EQ(layers.Variant(9, 2)->getNumChildren(), 1u);
    // Asked again, mode 2 comes back from its slot.
    EXPECT_EQ(layers.ImportTex(p.ctx, 9, progress.dialog, 2), 1);
    EXPECT_EQ(tex->getChild(0), two.get());
    // Ending the display (a kind the library does not know, too) empties the
    // layer and every slot.
    layers.Variant(9, 1)->addChild(one);
    EXPECT_EQ(layers.EndImport(p.ctx, 17, 9), 1);
    EXPECT_EQ(tex->getNumChildren(), 0u);
    EXPECT_EQ(layers.Variant(9, 1)->getNumChildren(), 0u);
    EXPECT_EQ(layers.CurrentVariant(9), -1);
    });
}

TEST(SceneLayerManager, SparsePointsRelativeToTheOrigin)
{
    EmptyProject p;
    wpt_t a{}, b{}, c{};
    a.x = 512000.25, a.y = 5161000.5, a.z = 712.75, a.coord = 1;
    b.x = 1, b.y = 2, b.z = 3, b.coord = 0;  // no position: left out
    c.x = 512100.0, c.y = 5160900.0, c.z = 700.0, c.coord = 1;
    vexa_insert_wpt(p.ctx, &a);
    vexa_insert_wpt(p.ctx, &b);
    vexa_insert_wpt(p.ctx, &c);
    SceneLayerManager layers(nullptr, nullptr, 21);
    const osg::Vec3d origin(512000, 5161000, 700);
    layers.BuildSparsePoints(p.ctx, 2, origin);
    osg::MatrixTransform *layer = layers.GetLayerGroup(2);
    ASSERT_EQ(layer->getNumChildren(), 1u);
    EXPECT_EQ(layer->getMatrix(), osg::Matrixd::translate(origin));
    const auto *geometry = layer->getChild(0)->asGeode()->getDrawable(0)->asGeometry();
    const auto &v = *static_cast<const osg::Vec3Array *>(geometry->getVertexArray());
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], osg::Vec3(0.25f, 0.5f, 12.75f));  // exact in single precision
    EXPECT_EQ(v[1], osg::Vec3(100, -100, 0));
    // Without tie points: one empty point geode.
    EmptyProject none;
    layers.BuildSparsePoints(none.ctx, 2, origin);
    ASSERT_EQ(layer->getNumChildren(), 1u);
    EXPECT_EQ(layer->getChild(0)->asGeode()->getDrawable(0)->asGeometry()->getVertexArray()->getNumElements(), 0u);
}
