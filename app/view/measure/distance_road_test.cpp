// Distance measuring and the view's commands on a copy of the block-small
// chain's oriented project, opened through "Open": 'm', two clicks on tie
// points, the readout and its overlay on screen, a third click, Esc back to
// select mode with the camera where it was; point size, camera markers,
// "Multiview" and the centre notebook's model page.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/aui/auibook.h>
#include <wx/uiaction.h>

#include <osg/Point>
#include <osgText/Text>

#include <vexa.h>

#include "chain.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/main_frame.h"
#include "testing/screen_pixels.h"
#include "view/canvas/model_view.h"
#include "view/measure/hud_state.h"
#include "view/scene/frame_scene.h"
#include "view/tools/tool_modes.h"

namespace {

using namespace varelto::gui_test;
namespace chain = varelto::test::chain;

void Expect(const ChildResult &result) { EXPECT_TRUE(result.exited && result.status == 0) << result.Describe(); }

FrameScene &Scene() { return *Frame().scene; }

struct Target {
    int id = 0;
    osg::Vec3d world;
    osg::Vec2d canvas;  // x right, y down
};

osg::Matrixd WindowMatrix()
{
    const osg::Camera *camera = Scene().viewer->getCamera();
    return camera->getViewMatrix() * camera->getProjectionMatrix() * camera->getViewport()->computeWindowMatrix();
}

osg::Vec2d CanvasOf(const osg::Vec3d &world)
{
    const osg::Vec3d w = world * WindowMatrix();
    return {w.x(), Scene().viewer->getCamera()->getViewport()->height() - w.y()};
}

wxPoint ScreenOf(const osg::Vec2d &canvas)
{
    return Frame().modelView->ClientToScreen(
        wxPoint(static_cast<int>(std::lround(canvas.x())), static_cast<int>(std::lround(canvas.y()))));
}

// Two shown tie points with no other within 18 px, well inside the canvas
// and at least 200 px apart, the second below the first so that the prompt
// box fits under their midpoint.
std::vector<Target> TwoLoneTiePoints()
{
    std::vector<Target> shown;
    const osg::Viewport *viewport = Scene().viewer->getCamera()->getViewport();
    for (int i = 0; i < g_context->nwpt; ++i) {
        const wpt_t &p = g_context->wpt[i];
        if (!p.coord) continue;
        const osg::Vec3d world(p.x, p.y, p.z);
        shown.push_back({p.id, world, CanvasOf(world)});
    }
    const auto alone = [&](size_t k) {
        const osg::Vec2d at = shown[k].canvas;
        if (at.x() < 150 || at.y() < 80 || at.x() > viewport->width() - 150 || at.y() > viewport->height() - 260)
            return false;
        for (size_t m = 0; m < shown.size(); ++m)
            if (m != k && (shown[m].canvas - at).length() < 18.0) return false;
        return true;
    };
    for (size_t a = 0; a < shown.size(); ++a) {
        if (!alone(a)) continue;
        for (size_t b = 0; b < shown.size(); ++b)
            if (b != a && alone(b) && (shown[b].canvas - shown[a].canvas).length() > 200 &&
                std::abs(shown[b].canvas.x() - shown[a].canvas.x()) > 100)
                return {shown[a], shown[b]};
    }
    return {};
}

// The readout as the user should read it, from the stored coordinates.
std::vector<std::string> Expected(const osg::Vec3d &a, const osg::Vec3d &b)
{
    const osg::Vec3d d = b - a;
    const double horizontal = std::hypot(d.x(), d.y());
    double yaw = std::atan2(d.y(), d.x()) * 180.0 / M_PI;
    if (yaw < 0) yaw += 360.0;
    char line[4][96];
    std::snprintf(line[0], sizeof line[0], "3D distance: %.3f", d.length());
    std::snprintf(line[1], sizeof line[1], "Horizontal distance: %.3f", horizontal);
    std::snprintf(line[2], sizeof line[2], "Height difference (B - A): %+.3f", d.z());
    std::snprintf(line[3], sizeof line[3], "Yaw (+X toward +Y): %.2f deg", yaw);
    return {"A to B", line[0], line[1], line[2], line[3], "Click to measure again. Esc to exit."};
}

// The number at the end of a readout line ("... 12.345" or "... 12.34 deg").
double NumberIn(const std::string &line)
{
    std::string s = line;
    if (s.size() > 4 && s.compare(s.size() - 4, 4, " deg") == 0) s.resize(s.size() - 4);
    return std::stod(s.substr(s.rfind(' ') + 1));
}

bool Near(const Rgb &c, int r, int g, int b, int tolerance = 6)
{
    return std::abs(c.r - r) <= tolerance && std::abs(c.g - g) <= tolerance && std::abs(c.b - b) <= tolerance;
}

struct Road {
    std::vector<Target> targets;
    osg::Matrixd viewBefore;
    float markerSize = 0;
};

void TypeKey(int code)
{
    Frame().modelView->SetFocus();
    wxUIActionSimulator().Char(code);
}

TEST(DistanceRoad, MeasuredBetweenTwoTiePointsAndTheViewCommands)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "a");
    ASSERT_FALSE(project.empty());

    Expect(RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            auto log = std::make_shared<ChainNotices>();
            auto road = std::make_shared<Road>();
            OpenChainProject(steps, answers, log, project);
            steps.WaitFor("the model page drawn", [] { return Frame().modelView->IsShownOnScreen(); })
                .Do("closer, where tie points stand alone", [] {
                    MouseMove(ScreenCentre(Frame().modelView));
                    for (int i = 0; i < 6; ++i) WheelNotch(true);
                })
                .Pause(800)
                .Do("two lone tie points", [road] {
                    road->targets = TwoLoneTiePoints();
                    ASSERT_EQ(road->targets.size(), 2u);
                    road->viewBefore = Scene().viewer->getCamera()->getViewMatrix();
                })
                .Do("'m'", [] { TypeKey('m'); })
                .WaitFor("distance mode, the camera detached", [] {
                    ModelView *view = Frame().modelView;
                    return view->toolMode == kToolDistance && !Scene().viewer->getCameraManipulator() &&
                           view->prompt == "Pick first point";
                })
                .Do("click A", [road] { Click(ScreenOf(road->targets[0].canvas)); })
                .WaitFor("A picked", [] { return Frame().modelView->pickedVertices.size() == 1; })
                .Do("one dot, the prompt at the top left", [] {
                    ModelView *view = Frame().modelView;
                    EXPECT_EQ(view->prompt, "Pick second point");
                    EXPECT_EQ(view->pickedVertices[0].layer, 2);
                    const ModelView::HudState *hud = view->Hud();
                    ASSERT_TRUE(hud && hud->camera);
                    EXPECT_LE(hud->boxX, 20);
                })
                .Do("click B", [road] { Click(ScreenOf(road->targets[1].canvas)); })
                .WaitFor("B picked", [] { return Frame().modelView->pickedVertices.size() == 2; })
                .Pause(300)
                .Do("the readout of the stored coordinates", [road] {
                    const std::vector<std::string> want = Expected(road->targets[0].world, road->targets[1].world);
                    const wxArrayString got = wxSplit(Frame().modelView->prompt, '\n', 0);
                    ASSERT_EQ(got.size(), 6u) << Frame().modelView->prompt;
                    for (size_t i = 0; i < 6; ++i) {
                        const std::string line = got[i].ToStdString();
                        if (i == 0 || i == 5) {
                            EXPECT_EQ(line, want[i]);
                            continue;
                        }
                        // The label exactly; the value as printed from the
                        // stored coordinates, up to the scene's single
                        // precision relative to its origin.
                        EXPECT_EQ(line.substr(0, line.rfind(':')), want[i].substr(0, want[i].rfind(':')));
                        EXPECT_NEAR(NumberIn(line), NumberIn(want[i]), i == 4 ? 0.011 : 0.0011) << line << " / " << want[i];
                    }
                    // Labels A and B.
                    const ModelView::HudState *hud = Frame().modelView->Hud();
                    std::vector<std::string> labels;
                    for (unsigned k = 0; k < hud->geode->getNumDrawables(); ++k)
                        if (auto *text = dynamic_cast<const osgText::Text *>(hud->geode->getDrawable(k)))
                            labels.push_back(text->getText().createUTF8EncodedString());
                    EXPECT_EQ(labels, (std::vector<std::string>{"A", "B"}));
                })
                .Do("on screen: dots, their line, the box under the midpoint", [road] {
                    ModelView *view = Frame().modelView;
                    view->Update();
                    const wxRect r = ScreenClientRect(view);
                    const ScreenShot shot = ScreenShot::Grab(r.x, r.y, r.width, r.height);
                    shot.Save("distance-two-points.png");
                    const auto at = [&](double x, double y) {
                        return shot.At(r.x + static_cast<int>(std::lround(x)), r.y + static_cast<int>(std::lround(y)));
                    };
                    const osg::Vec2d a = CanvasOf(road->targets[0].world), b = CanvasOf(road->targets[1].world);
                    EXPECT_TRUE(Near(at(a.x(), a.y()), 92, 158, 250, 12)) << ToString(at(a.x(), a.y()));
                    EXPECT_TRUE(Near(at(b.x(), b.y()), 92, 158, 250, 12)) << ToString(at(b.x(), b.y()));
                    const osg::Vec2d third = a + (b - a) / 3.0;
                    EXPECT_TRUE(Near(at(third.x(), third.y()), 92, 158, 250, 12)) << ToString(at(third.x(), third.y()));
                    // The box: its top 16 px below the midpoint, centred under it.
                    const osg::Vec2d mid = (a + b) / 2.0;
                    int top = -1;
                    for (int y = static_cast<int>(mid.y()); y < r.height && top < 0; ++y)
                        if (Near(at(mid.x(), y), 39, 46, 56, 2) && Near(at(mid.x(), y + 2), 39, 46, 56, 2)) top = y;
                    ASSERT_GE(top, 0);
                    EXPECT_NEAR(top - mid.y(), 16.0, 1.5);
                    const int row = top + 3;
                    int left = static_cast<int>(mid.x()), right = left;
                    while (left > 0 && Near(at(left - 1, row), 39, 46, 56, 2)) --left;
                    while (right < r.width - 1 && Near(at(right + 1, row), 39, 46, 56, 2)) ++right;
                    EXPECT_NEAR((left + right) / 2.0, mid.x(), 1.5);
                    EXPECT_GT(right - left, 150);
                })
                .Do("a third click", [road] { Click(ScreenOf(road->targets[0].canvas)); })
                .WaitFor("a new measurement", [] {
                    return Frame().modelView->pickedVertices.size() == 1 &&
                           Frame().modelView->prompt == "Pick second point";
                })
                .Do("Esc", [] { TypeKey(WXK_ESCAPE); })
                .WaitFor("select mode", [] { return Frame().modelView->toolMode == kToolSelect; })
                .Pause(200)
                .Do("the camera where it was, its manipulator back, the overlay gone", [road] {
                    EXPECT_TRUE(Scene().viewer->getCameraManipulator());
                    const osg::Matrixd now = Scene().viewer->getCamera()->getViewMatrix();
                    for (int i = 0; i < 4; ++i)
                        for (int j = 0; j < 4; ++j) EXPECT_NEAR(now(i, j), road->viewBefore(i, j), 1e-6) << i << j;
                    EXPECT_TRUE(Frame().modelView->pickedVertices.empty());
                    const ModelView::HudState *hud = Frame().modelView->Hud();
                    EXPECT_TRUE(!hud || !hud->camera);
                });

            // Point size stays within 1..16.
            steps.Do("'+' twenty times", [] {
                    for (int i = 0; i < 20; ++i) TypeKey('+');
                })
                .WaitFor("16", [] { return Frame().pointSize == 16.0f; })
                .Do("the tie points drawn at 16", [] {
                    const osg::StateSet *state = Scene().layerGroups[2]->getStateSet();
                    ASSERT_TRUE(state);
                    const auto *point = dynamic_cast<const osg::Point *>(state->getAttribute(osg::StateAttribute::POINT));
                    ASSERT_TRUE(point);
                    EXPECT_EQ(point->getSize(), 16.0f);
                })
                .Do("'-' twenty times", [] {
                    for (int i = 0; i < 20; ++i) TypeKey('-');
                })
                .WaitFor("1", [] { return Frame().pointSize == 1.0f; })
                // Up: the markers twice the size, the camera still.
                .Do("Up", [road] {
                    road->markerSize = Frame().cameraMarkerSize;
                    road->viewBefore = Scene().viewer->getCamera()->getViewMatrix();
                    TypeKey(WXK_UP);
                })
                .WaitFor("markers twice the size", [road] { return Frame().cameraMarkerScale == 2.0; })
                .Do("the layer-1 sphere's radius doubled, the camera still", [road] {
                    EXPECT_FLOAT_EQ(Frame().cameraMarkerSize, 2 * road->markerSize);
                    EXPECT_GT(Scene().layerGroups[1]->getNumChildren(), 0u);
                    EXPECT_EQ(Scene().viewer->getCamera()->getViewMatrix(), road->viewBefore);
                })
                // Multiview opens the measurement and closes it again.
                .Do("Multiview", [] { PressRibbonButton(kCmdMultiview); })
                .WaitFor("a measurement open", [] {
                    return Frame().multiViewMeasure && Frame().auiManager.GetPane(Frame().neiborImagePanel).IsShown();
                })
                .Do("Multiview again", [] { PressRibbonButton(kCmdMultiview); })
                .WaitFor("ended", [] {
                    return !Frame().multiViewMeasure && !Frame().auiManager.GetPane(Frame().neiborImagePanel).IsShown();
                });
        },
        {}, 600));
}

}  // namespace
