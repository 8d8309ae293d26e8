// Scene changes and the 3D view's overlays in the main window: which layer a
// change rebuilds, the lists it touches, what it leaves of the selection;
// the outlines of layer 19 and the drawing overlays of layers 17 and 18.
#include <gtest/gtest.h>
#include <wx/aui/auibook.h>

#include <osg/Camera>
#include <osg/Geode>
#include <osg/Geometry>

#include "frame/vex_frame.h"
#include "frame/view_flags.h"
#include "measure/object_lists.h"
#include "shell/grid/dark_grid.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "view/canvas/model_view.h"
#include "view/scene/frame_scene.h"
#include "view/selection/scene_change.h"
#include "view/selection/scene_selection.h"
#include "view/tools/tool_modes.h"

namespace {

using namespace varelto::gui_test;

osg::Group *Layer(int layer) { return Frame().scene->layerGroups[layer].get(); }
bool Shown(int layer) { return Frame().scene->layerSwitch->getChildValue(Layer(layer)); }

std::vector<int> GroundPoints(int n)
{
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) {
        wpt_t w{};
        w.x = 100.0 + 10 * i, w.y = 200.0 + 5 * (i % 2), w.z = 3;
        ids.push_back(vexa_insert_gpt(g_context, &w));
    }
    return ids;
}

TEST(SceneChanges, UpdateSceneObjectsByCode)
{
    ExpectScenarioStep([] {
        VexFrame &f = Frame();
        const std::vector<int> ids = GroundPoints(4);
        for (int i = 0; i < 3; ++i) vexa_insert_line(g_context, 2, ids.data() + i);
        vexa_insert_surface(g_context, 4, ids.data());

        // Counts layer 11's rebuilds: every rebuild replaces its geodes.
        const auto firstGeode = [] { return Layer(11)->getNumChildren() ? Layer(11)->getChild(0) : nullptr; };
        SceneChange added;
        added.code = kChangeLineAdded, added.objectId = 3;
        f.UpdateSceneObjects(added);
        EXPECT_EQ(Layer(11)->getNumChildren(), 3u);
        EXPECT_EQ(f.lineList->Grid()->GetNumberRows(), 1);  // appended row by row

        // Three removed lines: one rebuild, three rows less.
        SceneChange removed;
        removed.code = kChangeLineRemoved;
        f.lineList->RefreshList(0, -1);
        EXPECT_EQ(f.lineList->Grid()->GetNumberRows(), 3);
        for (int id = 1; id <= 3; ++id) {
            vexa_remove_line(g_context, id);
            removed.removedIds.push_back(id);
        }
        const osg::Node *before = firstGeode();
        f.UpdateSceneObjects(removed);
        EXPECT_EQ(Layer(11)->getNumChildren(), 0u);
        EXPECT_NE(before, nullptr);
        EXPECT_EQ(f.lineList->Grid()->GetNumberRows(), 0);

        // An empty removal list still rebuilds and leaves the list alone.
        vexa_insert_line(g_context, 2, ids.data());
        f.lineList->RefreshList(0, -1);
        SceneChange nothingListed;
        nothingListed.code = kChangeLineRemoved;
        f.UpdateSceneObjects(nothingListed);
        EXPECT_EQ(Layer(11)->getNumChildren(), 1u);
        EXPECT_EQ(f.lineList->Grid()->GetNumberRows(), 1);

        // Surfaces as closed rings.
        SceneChange surface;
        surface.code = kChangeSurfaceAdded, surface.objectId = 1;
        f.UpdateSceneObjects(surface);
        ASSERT_EQ(Layer(14)->getNumChildren(), 1u);
        EXPECT_EQ(Layer(14)->getChild(0)->asGeode()->getDrawable(0)->asGeometry()->getPrimitiveSet(0)->getNumIndices(),
                  8u);

        // Codes that change no layer: the selection's object goes, its kind and points stay.
        for (int code : {18, 19, 20, 0, 27}) {
            SCOPED_TRACE(code);
            const osg::Node *kept = Layer(11)->getChild(0);
            sceneSelection.kind = kSelectTiePoints;
            sceneSelection.objectId = 5, sceneSelection.subIndex = 7;
            sceneSelection.points.resize(2);
            SceneChange c;
            c.code = code;
            f.UpdateSceneObjects(c);
            EXPECT_EQ(Layer(11)->getChild(0), kept);
            EXPECT_EQ(sceneSelection.objectId, -1);
            EXPECT_EQ(sceneSelection.subIndex, -1);
            EXPECT_EQ(sceneSelection.kind, kSelectTiePoints);
            EXPECT_EQ(sceneSelection.points.size(), 2u);
        }
        // Tie-point codes drop an outline selection; 3 and 4 recompute home
        // without moving the camera.
        for (int code : {1, 3, 4}) {
            SCOPED_TRACE(code);
            sceneSelection.points.resize(2);
            f.RequestRender();
            const osg::Matrixd view = f.scene->viewer->getCamera()->getViewMatrix();
            SceneChange c;
            c.code = code;
            f.UpdateSceneObjects(c);
            f.RequestRender();
            EXPECT_TRUE(sceneSelection.points.empty());
            EXPECT_TRUE(f.scene->viewer->getCamera()->getViewMatrix() == view);
        }
        SceneChange other;
        other.code = kChangeSurfaceUpdated, other.objectId = 1;
        sceneSelection.points.resize(2);
        f.UpdateSceneObjects(other);
        EXPECT_EQ(sceneSelection.points.size(), 2u);
        // The highlight layer holds one geode after every change.
        EXPECT_EQ(Layer(16)->getNumChildren(), 1u);
        EXPECT_TRUE(Shown(16));
        sceneSelection.Clear();
        VexFrame::ResetEngineContext(g_context);
        f.lineList->RefreshList(0, -1);
    });
}

TEST(SceneChanges, OutlinesAndDrawingOverlays)
{
    ExpectScenarioStep([] {
        VexFrame &f = Frame();
        ModelView &view = *f.modelView;
        // The rectangle: a yellow loop of four under a POST_RENDER camera in layer 19.
        f.DrawSelectionRectangle(10, 20, 110, 70);
        ASSERT_EQ(Layer(19)->getNumChildren(), 1u);
        osg::Camera *camera = Layer(19)->getChild(0)->asCamera();
        ASSERT_NE(camera, nullptr);
        EXPECT_EQ(camera->getRenderOrder(), osg::Camera::POST_RENDER);
        const osg::Geometry *loop = camera->getChild(0)->asGeode()->getDrawable(0)->asGeometry();
        EXPECT_EQ(loop->getPrimitiveSet(0)->getMode(), static_cast<GLenum>(GL_LINE_LOOP));
        EXPECT_EQ(loop->getPrimitiveSet(0)->getNumIndices(), 4u);
        EXPECT_TRUE(Shown(19));
        // Finish in the rectangle mode takes it away.
        view.SetRectangleSelectMode();
        view.toolVertices.assign(4, ScenePoint{});
        wxCommandEvent none;
        view.OnMenuFinish(none);
        EXPECT_EQ(Layer(19)->getNumChildren(), 0u);
        EXPECT_FALSE(Shown(19));
        EXPECT_EQ(view.toolMode, kToolSelect);
        // Cancel in the polygon mode too, keeping the mode.
        view.SetPolygonSelectMode();
        view.toolVertices.push_back({0, 0, 30, 40, 0});
        f.DrawPolygonRubberBand(50, 60);
        EXPECT_EQ(Layer(19)->getChild(0)->asCamera()->getChild(0)->asGeode()->getDrawable(0)->asGeometry()
                      ->getPrimitiveSet(0)->getNumIndices(),
                  2u);
        view.OnMenuCancel(none);
        EXPECT_EQ(Layer(19)->getNumChildren(), 0u);
        EXPECT_EQ(view.toolMode, kToolPolygon);
        EXPECT_TRUE(view.toolVertices.empty());
        // A rubber band with no clicked point empties and shows the layer.
        f.DrawPolygonRubberBand(50, 60);
        EXPECT_EQ(Layer(19)->getNumChildren(), 0u);
        EXPECT_TRUE(Shown(19));
        f.ClearSelectionOverlay();

        // The drawing overlays: one vertex, an empty strip and a band from its window position to the mouse.
        view.SetToolMode(kToolSurface);
        view.toolVertices.push_back({1, 2, 10, 20, 3});
        f.UpdateDrawingOverlay();
        EXPECT_TRUE(Shown(17));
        const osg::Camera *main = f.scene->viewer->getCamera();
        const osg::Matrixd window =
            main->getViewMatrix() * main->getProjectionMatrix() * main->getViewport()->computeWindowMatrix();
        f.UpdateDrawingRubberBand(300, 200);
        ASSERT_EQ(Layer(18)->getNumChildren(), 1u);
        osg::Camera *band = Layer(18)->getChild(0)->asCamera();
        ASSERT_NE(band, nullptr);
        const osg::Geometry *line = band->getChild(0)->asGeode()->getDrawable(0)->asGeometry();
        ASSERT_EQ(line->getPrimitiveSet(0)->getNumIndices(), 2u);
        const osg::Vec3d at = osg::Vec3d(10, 20, 3) * window;
        const auto &v = *static_cast<const osg::Vec3dArray *>(line->getVertexArray());
        EXPECT_NEAR(v[0].x(), at.x(), 1e-6);
        EXPECT_NEAR(v[0].y(), at.y(), 1e-6);
        EXPECT_EQ(v[1], osg::Vec3d(300, 200, 0));
        // Two vertices of a surface: last, mouse, first.
        view.toolVertices.push_back({2, 2, 30, 20, 3});
        f.UpdateDrawingOverlay();
        EXPECT_EQ(Layer(17)->getChild(0)->asGeode()->getNumDrawables(), 1u);
        f.UpdateDrawingRubberBand(300, 200);
        EXPECT_EQ(Layer(18)->getNumChildren(), 1u);
        EXPECT_EQ(Layer(18)->getChild(0)->asCamera()->getChild(0)->asGeode()->getDrawable(0)->asGeometry()
                      ->getPrimitiveSet(0)->getNumIndices(),
                  3u);
        // Cancel empties both and keeps the mode.
        view.OnMenuCancel(none);
        EXPECT_EQ(Layer(17)->getNumChildren(), 0u);
        EXPECT_EQ(Layer(18)->getNumChildren(), 0u);
        EXPECT_FALSE(Shown(17));
        EXPECT_EQ(view.toolMode, kToolSurface);
        // Both flags false only re-renders.
        f.ClearPickOverlays(false, false);
        view.SetSelectMode();
        sceneSelection.Clear();
    });
}

wxKeyEvent Key(int code, bool ctrl = false)
{
    wxKeyEvent event(wxEVT_CHAR);
    event.m_keyCode = code;
    event.SetControlDown(ctrl);
    return event;
}

TEST(SceneChanges, ModesKeysAndRightDrags)
{
    ExpectScenarioStep([] {
        ModelView &view = *Frame().modelView;
        view.SetSelectMode();
        // Ctrl+'+' goes on; 'r' and 'p' enter the region tools with their cursors.
        wxKeyEvent plus = Key('+', true);
        plus.Skip(false);
        view.OnChar(plus);
        EXPECT_TRUE(plus.GetSkipped());
        wxKeyEvent r = Key('r');
        view.OnChar(r);
        EXPECT_FALSE(r.GetSkipped());
        EXPECT_EQ(view.toolMode, kToolRectangle);
        EXPECT_TRUE(view.GetCursor().IsOk());
        EXPECT_FALSE(view.GetCursor().IsSameAs(wxCursor(wxCURSOR_ARROW)));
        wxKeyEvent p = Key('P');
        view.OnChar(p);
        EXPECT_EQ(view.toolMode, kToolPolygon);
        wxKeyEvent esc = Key(WXK_ESCAPE);
        view.OnChar(esc);
        EXPECT_EQ(view.toolMode, kToolSelect);
        // The spectral view lets only its own tools in.
        spectralMode = true;
        view.SetToolMode(kToolLine);
        EXPECT_EQ(view.toolMode, kToolSelect);
        view.SetToolMode(kToolMagicStick);
        EXPECT_EQ(view.toolMode, kToolMagicStick);
        EXPECT_EQ(view.previousToolMode, kToolSelect);
        spectralMode = false;
        // Esc leaves a drawing tool with its vertices.
        view.SetToolMode(kToolPolyline);
        view.toolVertices.push_back({1, 2, 1, 2, 3});
        wxKeyEvent esc2 = Key(WXK_ESCAPE);
        view.OnChar(esc2);
        EXPECT_EQ(view.toolMode, kToolSelect);
        EXPECT_TRUE(view.toolVertices.empty());
        // A right drag with a line selected moves the camera and opens no menu.
        sceneSelection.kind = kSelectLine;
        sceneSelection.objectId = 1;
        const int menus = view.MenusShown();
        wxMouseEvent down(wxEVT_RIGHT_DOWN);
        down.SetPosition(wxPoint(40, 40));
        view.GetEventHandler()->ProcessEvent(down);
        wxMouseEvent up(wxEVT_RIGHT_UP);
        up.SetPosition(wxPoint(60, 40));
        view.OnRightUp(up);
        EXPECT_EQ(view.MenusShown(), menus);
        sceneSelection.Clear();
    });
}

}  // namespace
