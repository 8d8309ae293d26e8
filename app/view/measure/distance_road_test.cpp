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
#include <wx/eventfilter.h>
#include <wx/progdlg.h>
#include <wx/uiaction.h>

#include <osg/Point>
#include <osg/ShapeDrawable>
#include <osgDB/DatabasePager>
#include <osgText/Text>

#include <vexa.h>

#include "chain.h"
#include "frame/view_flags.h"
#include "measure/profiles/profile_panel.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/context_menu.h"
#include "testing/main_frame.h"
#include "testing/screen_pixels.h"
#include "testing/tie_point_targets.h"
#include "testing/scene_steps.h"
#include "view/canvas/model_view.h"
#include "view/manipulators/ortho_manipulator.h"
#include "view/measure/hud_state.h"
#include "view/scene/frame_scene.h"
#include "view/tools/tool_modes.h"

namespace {

using namespace varelto::gui_test;
namespace chain = varelto::test::chain;

// A scenario passes only when its child process ended by itself with status 0; a crash or a failed
// check inside it shows up here through Describe.
void Expect(const ChildResult &result) { EXPECT_TRUE(result.exited && result.status == 0) << result.Describe(); }

// Dereferences the frame's scene, so it may be called only in steps that run once the project is
// open.
FrameScene &Scene() { return *Frame().scene; }

// Two shown tie points with no other within 18 px, well inside the canvas
// and at least 200 px apart, the second below the first so that the prompt
// box fits under their midpoint.
std::vector<TiePointTarget> TwoLoneTiePoints()
{
    // Positions are canvas pixels with y counted down from the top. They hold only while the
    // camera stands still, so the caller has to zoom first and look for targets afterwards.
    const std::vector<TiePointTarget> shown = ShownTiePoints();
    const osg::Viewport *viewport = Scene().viewer->getCamera()->getViewport();
    // The margin is widest at the bottom: both points, and so their midpoint, stay at least 260 px
    // above the lower edge, which leaves room for the six-line box under the midpoint.
    const auto alone = [&](size_t k) {
        const osg::Vec2d at = shown[k].canvas;
        if (at.x() < 150 || at.y() < 80 || at.x() > viewport->width() - 150 || at.y() > viewport->height() - 260)
            return false;
        // 18 px is three times the 6 DIP pick tolerance at a scale of 1, so a click on this point
        // cannot take a neighbour instead.
        for (size_t m = 0; m < shown.size(); ++m)
            if (m != k && (shown[m].canvas - at).length() < 18.0) return false;
        return true;
    };
    for (size_t a = 0; a < shown.size(); ++a) {
        if (!alone(a)) continue;
        // The first pair that fits is taken. Besides the distance, x has to differ by more than
        // 100 px, so the connecting line is never close to vertical.
        for (size_t b = 0; b < shown.size(); ++b)
            if (b != a && alone(b) && (shown[b].canvas - shown[a].canvas).length() > 200 &&
                std::abs(shown[b].canvas.x() - shown[a].canvas.x()) > 100)
                return {shown[a], shown[b]};
    }
    // An empty result is the sign of failure; the step that asks for the targets asserts that
    // there are two.
    return {};
}

// The readout as the user should read it, from the stored coordinates.
std::vector<std::string> Expected(const osg::Vec3d &a, const osg::Vec3d &b)
{
    // Computed here from the stored tie points and not through DistanceReadout, so an error in the
    // picking or in the readout shows as a difference.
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
    // For "Yaw (+X toward +Y): 53.13 deg" the unit is cut off first, then the text after the last
    // space, 53.13, is converted. A line that ends in a word makes std::stod throw, so only lines
    // with a number may be passed.
    std::string s = line;
    if (s.size() > 4 && s.compare(s.size() - 4, 4, " deg") == 0) s.resize(s.size() - 4);
    return std::stod(s.substr(s.rfind(' ') + 1));
}

// Each channel is compared on its own, so a colour may be off by the full tolerance in all three
// at once.
bool Near(const Rgb &c, int r, int g, int b, int tolerance = 6)
{
    return std::abs(c.r - r) <= tolerance && std::abs(c.g - g) <= tolerance && std::abs(c.b - b) <= tolerance;
}

// What one step measures and a later step compares with. The steps share one instance through a
// shared_ptr.
struct Road {
    std::vector<TiePointTarget> targets;
    // Taken twice: before 'm' for the check after Esc, and again before the Up key for the check
    // that the marker size leaves the camera alone.
    osg::Matrixd viewBefore;
    // Frame's marker size before the Up key; afterwards it has to be twice this value.
    float markerSize = 0;
    float sphereRadius = 0;
};

// The radius of the first camera marker's sphere in layer 1.
float FirstSphereRadius()
{
    // Walks the whole layer. A radius of 0 means that nothing has been found yet, so the loop
    // condition keeps the first sphere and skips the drawables of later geodes.
    struct Find : osg::NodeVisitor {
        Find() : osg::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}
        void apply(osg::Geode &geode) override
        {
            for (unsigned i = 0; i < geode.getNumDrawables() && radius == 0; ++i)
                if (auto *shape = dynamic_cast<osg::ShapeDrawable *>(geode.getDrawable(i)))
                    if (auto *sphere = dynamic_cast<const osg::Sphere *>(shape->getShape())) radius = sphere->getRadius();
        }
        float radius = 0;
    } find;
    Scene().layerGroups[1]->accept(find);
    // Stays 0 when the layer has no sphere. The caller asserts more than 0, since twice nothing
    // would equal nothing and the doubling check would pass without a marker.
    return find.radius;
}

void TypeKey(int code)
{
    // Simulated keys go to the window that has the focus, so the view has to take it before each
    // key.
    Frame().modelView->SetFocus();
    wxUIActionSimulator().Char(code);
}

// The messages of the progress dialogs as they show.
class ProgressMessages : public wxEventFilter {
public:
    // wx keeps a plain pointer to the filter, so the destructor has to take it out again before
    // the object is gone.
    ProgressMessages() { wxEvtHandler::AddFilter(this); }
    ~ProgressMessages() override { wxEvtHandler::RemoveFilter(this); }
    int FilterEvent(wxEvent &event) override
    {
        // The same event type reports showing and hiding; IsShown tells them apart. The message is
        // copied at that moment, because the dialog may be gone by the time a step looks.
        if (event.GetEventType() == wxEVT_SHOW)
            if (auto *dialog = dynamic_cast<wxGenericProgressDialog *>(event.GetEventObject()))
                if (static_cast<wxShowEvent &>(event).IsShown()) shown.push_back(dialog->GetMessage());
        // Lets the event go on to its normal handlers; the filter only watches.
        return Event_Skip;
    }
    // In the order of appearance, for all dialogs since the filter was installed, so the newest
    // one is at the back.
    std::vector<wxString> shown;
};

// The addresses serve as identity: two equal lists mean that the very same nodes hang in the
// layer, in the same order.
std::vector<osg::Node *> Children(int layer)
{
    std::vector<osg::Node *> nodes;
    osg::Group *group = Scene().layerGroups[layer].get();
    for (unsigned i = 0; i < group->getNumChildren(); ++i) nodes.push_back(group->getChild(i));
    return nodes;
}

// The display popup opened and an entry chosen, as a user does with keys.
StepRunner &ChooseDisplay(StepRunner &steps, const std::shared_ptr<MenuLog> &menus, const wxString &label)
{
    // The number of popups opened so far, read when the step runs and not when it is queued.
    // Waiting for a higher count keeps an earlier popup from being taken for this one.
    auto before = std::make_shared<int>(0);
    // Both the popup and the choice are queued with OpenModal, and the two waits at the end stand
    // for these two calls. The runner is returned so that a caller can chain its checks directly
    // behind the choice.
    return steps.Do("before the popup " + label.ToStdString(), [menus, before] { *before = menus->opened; })
        .OpenModal("the display popup for " + label.ToStdString(), [] { Frame().OnToolDisplayMode(); })
        .WaitFor("popup for " + label.ToStdString(), [menus, before] { return menus->opened > *before; })
        .Pause(200)
        .OpenModal("choose " + label.ToStdString(), [menus, label] { ChooseEntry(menus, label); })
        .WaitModalReturned()
        .WaitModalReturned();
}

TEST(DistanceRoad, MeasuredBetweenTwoTiePointsAndTheViewCommands)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kTex);
    varelto::test::ScratchDir dir;
    // The scenario works on a copy in a scratch directory, so the chain's own project stays as it
    // was for other tests.
    const std::string project = CopyChainProject(chain::kTex, dir.path() / "a");
    ASSERT_FALSE(project.empty());

    Expect(RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            auto log = std::make_shared<ChainNotices>();
            // Captured by value in the steps, so the state lives as long as any step that uses it.
            auto road = std::make_shared<Road>();
            OpenChainProject(steps, answers, log, project);
            steps.WaitFor("the model page drawn", [] { return Frame().modelView->IsShownOnScreen(); })
                .Do("closer, where tie points stand alone", [] {
                    // The wheel is turned with the pointer over the view, so that the view
                    // receives it. Six notches closer spread the tie points apart on the canvas,
                    // which gives TwoLoneTiePoints a better chance.
                    MouseMove(ScreenCentre(Frame().modelView));
                    for (int i = 0; i < 6; ++i) WheelNotch(true);
                })
                .Pause(800)
                .Do("two lone tie points", [road] {
                    // Looked up after the zoom and before 'm': from here until Esc the camera does
                    // not move, and the canvas positions stay true for all three clicks.
                    road->targets = TwoLoneTiePoints();
                    ASSERT_EQ(road->targets.size(), 2u);
                    road->viewBefore = Scene().viewer->getCamera()->getViewMatrix();
                })
                .Do("'m'", [] { TypeKey('m'); })
                .WaitFor("distance mode, the camera detached", [] {
                    ModelView *view = Frame().modelView;
                    // All three have to hold: the mode alone could be set while the viewer still
                    // had a manipulator that turns a click into camera movement.
                    return view->toolMode == kToolDistance && !Scene().viewer->getCameraManipulator() &&
                           view->prompt == "Pick first point";
                })
                .Do("click A", [road] { Click(ModelScreenOf(road->targets[0].canvas)); })
                .WaitFor("A picked", [] { return Frame().modelView->pickedVertices.size() == 1; })
                .Do("one dot, the prompt at the top left", [] {
                    ModelView *view = Frame().modelView;
                    EXPECT_EQ(view->prompt, "Pick second point");
                    // Layer 2 shows that the tie point itself was hit and not a surface near it.
                    EXPECT_EQ(view->pickedVertices[0].layer, 2);
                    const ModelView::HudState *hud = view->Hud();
                    ASSERT_TRUE(hud && hud->camera);
                    // With one point PromptBoxCorner puts the box at the left margin, 16 px at a
                    // scale of 1; 20 leaves a little room.
                    EXPECT_LE(hud->boxX, 20);
                })
                .Do("click B", [road] { Click(ModelScreenOf(road->targets[1].canvas)); })
                .WaitFor("B picked", [] { return Frame().modelView->pickedVertices.size() == 2; })
                .Pause(300)
                .Do("the readout of the stored coordinates", [road] {
                    const std::vector<std::string> want = Expected(road->targets[0].world, road->targets[1].world);
                    // The third argument 0 switches off wxSplit's escape character, which would be
                    // the backslash by default.
                    const wxArrayString got = wxSplit(Frame().modelView->prompt, '\n', 0);
                    // Asserted before the loop, which reads six lines by index.
                    ASSERT_EQ(got.size(), 6u) << Frame().modelView->prompt;
                    for (size_t i = 0; i < 6; ++i) {
                        const std::string line = got[i].ToStdString();
                        // The first and last lines carry no number, so they are compared whole;
                        // NumberIn would throw on them.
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
                    // The exact list also shows that the geode holds no text drawable beyond the
                    // two labels.
                    std::vector<std::string> labels;
                    for (unsigned k = 0; k < hud->geode->getNumDrawables(); ++k)
                        if (auto *text = dynamic_cast<const osgText::Text *>(hud->geode->getDrawable(k)))
                            labels.push_back(text->getText().createUTF8EncodedString());
                    EXPECT_EQ(labels, (std::vector<std::string>{"A", "B"}));
                })
                .Do("on screen: dots, their line, the box under the midpoint", [road] {
                    ModelView *view = Frame().modelView;
                    // Carries out a pending repaint at once, so that the grab below does not catch
                    // an outdated window.
                    view->Update();
                    const wxRect r = ScreenClientRect(view);
                    const ScreenShot shot = ScreenShot::Grab(r.x, r.y, r.width, r.height);
                    shot.Save("distance-two-points");
                    // Takes canvas positions, adds the window's place on the screen and rounds to
                    // the nearest pixel.
                    const auto at = [&](double x, double y) {
                        return shot.At(r.x + static_cast<int>(std::lround(x)), r.y + static_cast<int>(std::lround(y)));
                    };
                    // Projected again from the stored coordinates, so the dots are looked for
                    // where the tie points really lie and not where the clicks went.
                    const osg::Vec2d a = ModelCanvasOf(road->targets[0].world), b = ModelCanvasOf(road->targets[1].world);
                    EXPECT_TRUE(Near(at(a.x(), a.y()), 92, 158, 250, 12)) << ToString(at(a.x(), a.y()));
                    EXPECT_TRUE(Near(at(b.x(), b.y()), 92, 158, 250, 12)) << ToString(at(b.x(), b.y()));
                    // The targets are more than 200 px apart, so a third of the way is more than
                    // 66 px from the nearer dot: the colour there has to come from the line.
                    const osg::Vec2d third = a + (b - a) / 3.0;
                    EXPECT_TRUE(Near(at(third.x(), third.y()), 92, 158, 250, 12)) << ToString(at(third.x(), third.y()));
                    // The box: its top 16 px below the midpoint, centred under it.
                    const osg::Vec2d mid = (a + b) / 2.0;
                    // Stays -1 when no box is found down to the lower edge, which the assertion
                    // after the loop reports. The box colour has to show at y and again two pixels
                    // lower, so a single stray pixel does not count as the top.
                    int top = -1;
                    for (int y = static_cast<int>(mid.y()); y < r.height && top < 0; ++y)
                        if (Near(at(mid.x(), y), 39, 46, 56, 2) && Near(at(mid.x(), y + 2), 39, 46, 56, 2)) top = y;
                    ASSERT_GE(top, 0);
                    EXPECT_NEAR(top - mid.y(), 16.0, 1.0) << "box top " << top << ", midpoint " << mid.y();
                    // The walk to both sides stops at the first pixel of another colour, so it
                    // needs a row that the text does not reach.
                    const int row = top + 3;
                    int left = static_cast<int>(mid.x()), right = left;
                    while (left > 0 && Near(at(left - 1, row), 39, 46, 56, 2)) --left;
                    while (right < r.width - 1 && Near(at(right + 1, row), 39, 46, 56, 2)) ++right;
                    EXPECT_NEAR((left + right) / 2.0, mid.x(), 1.0) << "box " << left << ".." << right << ", midpoint " << mid.x();
                    // Guards the centre check: a walk stopped early on both sides could leave a
                    // narrow strip that is centred as well.
                    EXPECT_GT(right - left, 150);
                })
                .Do("a third click", [road] { Click(ModelScreenOf(road->targets[0].canvas)); })
                .WaitFor("a new measurement", [] {
                    // The count falls from two to one, which shows that the old pair was cleared
                    // before the new point A was added.
                    return Frame().modelView->pickedVertices.size() == 1 &&
                           Frame().modelView->prompt == "Pick second point";
                })
                .Do("Esc", [] { TypeKey(WXK_ESCAPE); })
                .WaitFor("select mode", [] { return Frame().modelView->toolMode == kToolSelect; })
                .Pause(200)
                .Do("the camera where it was, its manipulator back, the overlay gone", [road] {
                    EXPECT_TRUE(Scene().viewer->getCameraManipulator());
                    // The view went through the manipulator on its way back, where rounding can
                    // creep in, hence a tolerance of 1e-6 and not equality.
                    const osg::Matrixd now = Scene().viewer->getCamera()->getViewMatrix();
                    for (int i = 0; i < 4; ++i)
                        for (int j = 0; j < 4; ++j) EXPECT_NEAR(now(i, j), road->viewBefore(i, j), 1e-6) << i << j;
                    EXPECT_TRUE(Frame().modelView->pickedVertices.empty());
                    // No HUD state at all and a state without a camera both mean that no overlay
                    // is left.
                    const ModelView::HudState *hud = Frame().modelView->Hud();
                    EXPECT_TRUE(!hud || !hud->camera);
                });

            // Point size stays within 1..16 (the keypad's plus and minus).
            steps.Do("'+' twenty times", [] {
                    // Twenty whole steps from any size in the range would go past 16, so the upper
                    // limit has to hold for the wait to succeed. The minus keys below do the same
                    // at the lower end.
                    for (int i = 0; i < 20; ++i) TypeKey(WXK_NUMPAD_ADD);
                })
                .WaitFor("16", [] { return Frame().pointSize == 16.0f; })
                .Do("the tie points drawn at 16", [] {
                    // Read from the layer's own state, so it shows that the size reached the
                    // drawing and not just the frame's field.
                    const osg::StateSet *state = Scene().layerGroups[2]->getStateSet();
                    ASSERT_TRUE(state);
                    const auto *point = dynamic_cast<const osg::Point *>(state->getAttribute(osg::StateAttribute::POINT));
                    ASSERT_TRUE(point);
                    EXPECT_EQ(point->getSize(), 16.0f);
                })
                .Do("'-' twenty times", [] {
                    for (int i = 0; i < 20; ++i) TypeKey(WXK_NUMPAD_SUBTRACT);
                })
                .WaitFor("1", [] { return Frame().pointSize == 1.0f; })
                // Up: the markers twice the size, the camera still.
                .Do("Up", [road] {
                    road->markerSize = Frame().cameraMarkerSize;
                    road->sphereRadius = FirstSphereRadius();
                    ASSERT_GT(road->sphereRadius, 0.0f);
                    // Replaces the earlier view, which the Esc check has already used.
                    road->viewBefore = Scene().viewer->getCamera()->getViewMatrix();
                    TypeKey(WXK_UP);
                })
                .WaitFor("markers twice the size", [road] { return Frame().cameraMarkerScale == 2.0; })
                .Do("the layer-1 sphere's radius doubled, the camera still", [road] {
                    // The frame's value and the drawn sphere are checked separately: the first
                    // alone would not show that the markers in the scene were redrawn.
                    EXPECT_FLOAT_EQ(Frame().cameraMarkerSize, 2 * road->markerSize);
                    EXPECT_FLOAT_EQ(FirstSphereRadius(), 2 * road->sphereRadius);
                    EXPECT_GT(Scene().layerGroups[1]->getNumChildren(), 0u);
                    // Exact equality, unlike after Esc: nothing on the way of this key may touch
                    // the camera.
                    EXPECT_EQ(Scene().viewer->getCamera()->getViewMatrix(), road->viewBefore);
                })
                // Multiview opens the measurement and closes it again.
                .Do("Multiview", [] { PressRibbonButton(kCmdMultiview); })
                .WaitFor("a measurement open", [] {
                    // The measurement object and its panel are separate, so both are checked, here
                    // for opening and in the next wait for closing.
                    return Frame().multiViewMeasure && Frame().auiManager.GetPane(Frame().neiborImagePanel).IsShown();
                })
                .Do("Multiview again", [] { PressRibbonButton(kCmdMultiview); })
                .WaitFor("ended", [] {
                    return !Frame().multiViewMeasure && !Frame().auiManager.GetPane(Frame().neiborImagePanel).IsShown();
                })
                // Selecting the model page renders a frame at once.
                .Do("the image page, then the model page", [] {
                    // The counter is read between the two page changes and compared right after
                    // the second, within one step. The frame therefore has to be rendered inside
                    // SetSelection itself, and exactly once.
                    Frame().centreNotebook->SetSelection(1);
                    const long frames = Frame().modelView->FrameCount();
                    Frame().centreNotebook->SetSelection(0);
                    EXPECT_EQ(Frame().modelView->FrameCount(), frames + 1);
                });

            // The display variants of the TIN alone: Fill shown first.
            auto menus = std::make_shared<MenuLog>();
            // A pointer to a pointer, because the filter is to be installed by a step and not
            // while the steps are being queued; it is removed when the last holder goes.
            auto progress = std::make_shared<std::unique_ptr<ProgressMessages>>();
            auto fill = std::make_shared<std::vector<osg::Node *>>();
            auto colour = std::make_shared<std::vector<osg::Node *>>();
            steps.Do("watch the popups and the progress", [menus, progress] {
                // Watching starts before the first popup, since ChooseDisplay relies on the count
                // in menus.
                WatchMenus(Frame().modelView, menus);
                *progress = std::make_unique<ProgressMessages>();
                Frame().meshDisplayMode = 1;
            });
            // The numbers are display switches, not layers: as in the table of the distance pick,
            // switch 4 belongs to layer 8, whose children are read below.
            ShowOnlyProducts(steps, {4});
            steps.Do("the TIN filled", [fill] {
                *fill = Children(8);
                // An empty list would make the later comparison with the nodes that come back
                // meaningless.
                EXPECT_FALSE(fill->empty());
            });
            ChooseDisplay(steps, menus, "Vertex Color")
                .Do("variant 3 loaded under its message", [menus, progress, fill, colour] {
                    // The whole list is compared, so an additional entry or another order fails as
                    // well.
                    EXPECT_EQ(menus->entries, (std::vector<std::pair<wxString, bool>>{
                                                  {"Frame", true}, {"Fill", true}, {"Vertex Color", true}}));
                    EXPECT_EQ(Frame().meshDisplayMode, 3);
                    // Asserted, because back() on an empty vector is undefined.
                    ASSERT_FALSE((*progress)->shown.empty());
                    EXPECT_EQ((*progress)->shown.back(), "Loading colored TIN...");
                    *colour = Children(8);
                    EXPECT_FALSE(colour->empty());
                    // Different nodes show that the coloured variant has a geometry of its own and
                    // is not the filled one under another mode.
                    EXPECT_NE(*colour, *fill);
                });
            ChooseDisplay(steps, menus, "Fill").Do("the filled nodes back, none imported", [fill] {
                EXPECT_EQ(Frame().meshDisplayMode, 1);
                // The same addresses as before the switch: the filled variant was kept while the
                // coloured one was shown and is put back, not built anew.
                EXPECT_EQ(Children(8), *fill);
            });
            ChooseDisplay(steps, menus, "Vertex Color").Do("the coloured nodes back", [colour] {
                // The same holds in the other direction, so after the first load both variants are
                // switched without another import.
                EXPECT_EQ(Children(8), *colour);
            });
            // A checked radio item chosen again sends nothing: Fill first.
            steps.Do("the textured model filled", [] { Frame().meshDisplayMode = 1; });
            // Switch 5 belongs to layer 9, the textured model.
            ShowOnlyProducts(steps, {5});
            ChooseDisplay(steps, menus, "Texture").Do("with the textured model the third item is Texture", [menus] {
                EXPECT_EQ(menus->entries, (std::vector<std::pair<wxString, bool>>{
                                              {"Frame", true}, {"Fill", true}, {"Texture", true}}));
                // The mode is not the position in the popup: Texture and Vertex Color both stand
                // third, yet they set 2 and 3.
                EXPECT_EQ(Frame().meshDisplayMode, 2);
            });
        },
        {}, 600));
}

// Null when the viewer has no manipulator or one of another kind, so a result also says that the
// 2D view is active.
OrthoManipulator *Ortho() { return dynamic_cast<OrthoManipulator *>(Scene().viewer->getCameraManipulator()); }


// The DSM's stored height at project (X, Y), read by the products library:
// the tile whose extent holds the point, its grid loaded, the cell under it.
double StoredDsmCell(double X, double Y)
{
    // A record of its own, apart from the frame's, so that loading a grid here leaves the frame's
    // tiles as they are. It is freed at the end together with what was loaded.
    dsm_t rec{};
    EXPECT_GT(vexa_import_dsm(g_context, &rec), 0);
    // NAN stands for not found. It compares unequal to everything, so a point outside the tiles
    // fails the caller's check and cannot match by accident.
    double h = NAN;
    vexa_begin_import_dsm(g_context);
    for (int k = 0; k < rec.nx * rec.ny && std::isnan(h); ++k) {
        const dsm_tile_t &t = rec.tiles[k];
        // The lower edges belong to the tile and the upper ones do not, so a point on a shared
        // edge falls into one tile. The extents are used here, where SampleElevationIn divides by
        // the tile span: the two find the tile in different ways.
        if (X < t.x0 || Y < t.y0 || X >= t.x0 + t.nx * t.cell || Y >= t.y0 + t.ny * t.cell) continue;
        // t refers to the tile inside rec, so the grid loaded by this call is visible through
        // t.data on the next line.
        dsm_import_index(g_context, &rec, k);
        if (!t.data) break;
        // The cast cuts towards zero, which equals rounding down here because the extent test has
        // already excluded negative offsets.
        const int c = static_cast<int>((X - t.x0) / t.cell), r = static_cast<int>((Y - t.y0) / t.cell);
        // Rows lie one after another with nx cells each: column 3 of row 1 in a tile 8 cells wide
        // is index 11.
        h = t.data[r * t.nx + c];
    }
    vexa_end_import_dsm(g_context);
    vexa_free_dsm(&rec);
    return h;
}

// The label texts in the order of the drawables. Empty without an overlay, so a missing one shows
// as a wrong list and not as a crash.
std::vector<std::string> HudLabels()
{
    std::vector<std::string> labels;
    const ModelView::HudState *hud = Frame().modelView->Hud();
    if (!hud || !hud->geode) return labels;
    for (unsigned k = 0; k < hud->geode->getNumDrawables(); ++k)
        if (auto *text = dynamic_cast<const osgText::Text *>(hud->geode->getDrawable(k)))
            labels.push_back(text->getText().createUTF8EncodedString());
    return labels;
}

// Screen coordinates, so a positive dy lies below the centre.
wxPoint CentreOffset(int dx, int dy) { return ScreenCentre(Frame().modelView) + wxPoint(dx, dy); }

void SetFrame(dsm_t &rec, const double frame[9])
{
    // The nine parameters are separate members and not an array, hence the pointers. The order is
    // the one HasPlainFrame and RasterToWorld read them in.
    double *p[9] = {&rec.proj1, &rec.proj2, &rec.proj3, &rec.proj4, &rec.proj5,
                    &rec.proj6, &rec.proj7, &rec.proj8, &rec.proj9};
    for (int i = 0; i < 9; ++i) *p[i] = frame[i];
}

}  // namespace

// On the orthophoto chain's products: heights from the DSM's cells, the
// orthophoto completed by the DSM's plain frame and not by a tilted one, a
// profile line of four vertices, Esc's reset of the 2D view.
TEST(DistanceRoad, HeightsFromTheProductsAndAProfileLine)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOrtho, dir.path() / "o");
    ASSERT_FALSE(project.empty());

    Expect(RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            auto log = std::make_shared<ChainNotices>();
            OpenChainProject(steps, answers, log, project);
            steps.Do("the model page", [] { Frame().centreNotebook->SetSelection(0); });
            // Switch 6 belongs to layer 4, the DSM. With everything else hidden, the click cannot
            // land on another layer.
            ShowOnlyProducts(steps, {6});
            steps.Do("'m', a click in the DSM", [] {
                    TypeKey('m');
                    Click(CentreOffset(0, 0));
                })
                .WaitFor("picked", [] { return Frame().modelView->pickedVertices.size() == 1; })
                .Do("the stored cell's height", [] {
                    const DistancePick &p = Frame().modelView->pickedVertices[0];
                    EXPECT_EQ(p.layer, 4);
                    EXPECT_TRUE(p.heightKnown);
                    // Exact equality is right here: both sides read the same stored cell, and the
                    // plain frame passes the height through unchanged.
                    EXPECT_EQ(p.world[2], StoredDsmCell(p.local[0], p.local[1]));
                    // In a plain frame map x is project x; a tilted frame would make the two
                    // differ.
                    EXPECT_EQ(p.world[0], p.local[0]);
                })
                .Do("Esc", [] { TypeKey(WXK_ESCAPE); })
                .WaitFor("select mode", [] { return Frame().modelView->toolMode == kToolSelect; });

            // Switch 8 belongs to layer 6, the orthophoto. The DSM is hidden now, but its record
            // is still there for the height lookup.
            ShowOnlyProducts(steps, {8});
            steps.Do("'m', a click in the orthophoto", [] {
                    TypeKey('m');
                    Click(CentreOffset(-40, 0));
                })
                .WaitFor("picked", [] { return Frame().modelView->pickedVertices.size() == 1; })
                .Do("completed by the DSM of the plain frame", [] {
                    // A precondition of the checks below: with another frame PickDistance would
                    // not use the DSM, and the height could be missing for a different reason.
                    ASSERT_TRUE(HasPlainFrame(&Frame().dsm));
                    const DistancePick &p = Frame().modelView->pickedVertices[0];
                    EXPECT_EQ(p.layer, 6);
                    EXPECT_TRUE(p.heightKnown);
                    // The project coordinates serve as the map position, which the plain frame
                    // allows.
                    EXPECT_EQ(p.world[2], StoredDsmCell(p.world[0], p.world[1]));
                })
                .Do("a second point", [] { Click(CentreOffset(40, 0)); })
                .WaitFor("two points", [] { return Frame().modelView->pickedVertices.size() == 2; })
                .Do("both elevation frames tilted, a new measurement", [] {
                    // Only the second and third parameters change. sin(0.1) is about 0.0998, far
                    // beyond the 1e-9 that HasPlainFrame tolerates.
                    const double tilted[9] = {0, std::sin(0.1), std::cos(0.1), 0, 1, 0, 0, 0, 0};
                    SetFrame(Frame().dsm, tilted);
                    // The DTM has to be tilted as well, because PickDistance turns to it when the
                    // DSM is refused.
                    SetFrame(Frame().dtm, tilted);
                    // Two points are already picked, so this click clears them. The new pair then
                    // consists of picks made under the tilted frames alone.
                    Click(CentreOffset(-40, 40));
                })
                .WaitFor("a new first point", [] {
                    return Frame().modelView->pickedVertices.size() == 1 &&
                           Frame().modelView->prompt == "Pick second point";
                })
                .Do("the second", [] { Click(CentreOffset(50, -30)); })
                .WaitFor("the readout", [] { return Frame().modelView->pickedVertices.size() == 2; })
                .Do("no 3D distance, no height difference; horizontal distance and yaw shown", [] {
                    // The plain frames go back before the first assertion: a failing ASSERT leaves
                    // the step, and later steps would otherwise run with tilted records.
                    const double plain[9] = {0, 0, 1, 0, 1, 0, 0, 0, 0};
                    SetFrame(Frame().dsm, plain);
                    SetFrame(Frame().dtm, plain);
                    const wxArrayString lines = wxSplit(Frame().modelView->prompt, '\n', 0);
                    ASSERT_EQ(lines.size(), 6u);
                    EXPECT_EQ(lines[1], "3D distance: N/A");
                    EXPECT_EQ(lines[3], "Height difference (B - A): N/A");
                    const DistancePick &a = Frame().modelView->pickedVertices[0], &b = Frame().modelView->pickedVertices[1];
                    EXPECT_FALSE(a.heightKnown);
                    // The expected value comes from the picks themselves, as this test has no
                    // stored points for the clicked places; the check is that a missing height
                    // does not hide the horizontal part.
                    EXPECT_EQ(lines[2], wxString::Format("Horizontal distance: %.3f",
                                                         std::hypot(b.world[0] - a.world[0], b.world[1] - a.world[1])));
                    // With two different places there is a direction, so the yaw has to end in its
                    // unit and not read N/A.
                    EXPECT_TRUE(lines[4].EndsWith(" deg")) << lines[4];
                })
                .Do("Esc", [] { TypeKey(WXK_ESCAPE); })
                .WaitFor("select mode", [] { return Frame().modelView->toolMode == kToolSelect; });

            // A profile line over the DSM: labels A, 2, 3, 4; the same
            // place twice is one vertex; Backspace takes one back; Enter ends.
            steps.Do("profile drawing over the DSM", [] { Frame().BeginProfileDrawing(2); })
                .WaitFor("line picking", [] {
                    // Each poll renders a frame, because the pager gets its requests from
                    // rendering and its finished tiles are merged in the frame loop. The wait ends
                    // when nothing is in progress or left to merge, so the clicks do not meet
                    // tiles that are about to be replaced.
                    Frame().RequestRender();
                    osgDB::DatabasePager *pager = Scene().viewer->getDatabasePager();
                    return Frame().modelView->toolMode == kToolProfileLine &&
                           (!pager || (!pager->getRequestsInProgress() && pager->getDataToMergeListSize() == 0));
                }, 120)
                .Pause(300);
            // Corners of a 60 px square around the centre, in order, so each differs from the one
            // before it and none is refused as a repeat.
            const wxPoint places[] = {{-30, -30}, {30, -30}, {30, 30}, {-30, 30}};
            for (size_t i = 0; i < 4; ++i) {
                const wxPoint at = places[i];
                // The position and the index are captured by value, since the loop variables have
                // changed or gone by the time the steps run.
                steps.Do("vertex " + std::to_string(i + 1), [at] { Click(CentreOffset(at.x, at.y)); })
                    .WaitFor("placed " + std::to_string(i + 1), [i] { return Frame().modelView->pickedVertices.size() == i + 1; });
            }
            // The same pixel gives the same x, y, which AcceptsProfileVertex refuses. A refused
            // click leaves nothing to wait for, so the step pauses and the count is checked
            // afterwards.
            steps.Do("the last place again", [places] { Click(CentreOffset(places[3].x, places[3].y)); })
                .Pause(500)
                .Do("four vertices on the DSM, labelled A, 2, 3, 4", [] {
                    ModelView *view = Frame().modelView;
                    EXPECT_EQ(view->pickedVertices.size(), 4u);
                    // Picking over the DSM was asked for, so a vertex on any other layer would
                    // mean that the source filter failed.
                    for (const DistancePick &p : view->pickedVertices) EXPECT_EQ(p.layer, 4);
                    // Rendered first, so that the overlay is built from the four vertices before
                    // its labels are read.
                    Frame().RequestRender();
                    EXPECT_EQ(HudLabels(), (std::vector<std::string>{"A", "2", "3", "4"}));
                    ScreenShot::Grab().Save("distance-profile-line");
                })
                .Do("Backspace", [] { TypeKey(WXK_BACK); })
                .WaitFor("three", [] { return Frame().modelView->pickedVertices.size() == 3; })
                .Do("Enter", [] { TypeKey(WXK_RETURN); })
                .WaitFor("select mode", [] {
                    // Both together show that FinishLinePick left the tool; with fewer than two
                    // vertices Enter would have changed nothing.
                    return Frame().modelView->toolMode == kToolSelect && Frame().modelView->pickedVertices.empty();
                })
                // The finished line became a profile, generated and shown in
                // its result window: closed, the 3D view takes the keys again.
                .WaitFor("the profile", [] {
                    // The list may not exist yet while the profile is being generated, hence the
                    // null test in front.
                    return Frame().profileList && Frame().profileList->profiles.size() == 1;
                }, 60)
                .Pause(500)
                .Do("close the result window", [] {
                    // Closes every shown top-level window except the main frame, which the
                    // remaining steps still need.
                    for (wxWindow *w : wxTopLevelWindows)
                        if (w != &Frame() && w->IsShown()) w->Close();
                    Frame().Raise();
                    // Closing a window can leave the focus elsewhere, and the Esc that follows
                    // would then not reach the view.
                    Frame().modelView->SetFocus();
                })
                .Pause(300);

            // Esc in the 2D view: a new 2D manipulator, at home.
            auto home = std::make_shared<osg::Matrixd>();
            // Only an address to compare with. It is never dereferenced, so it may outlive the
            // manipulator it was taken from.
            auto before = std::make_shared<const void *>(nullptr);
            steps.Do("Esc", [before] {
                    *before = Ortho();
                    TypeKey(WXK_ESCAPE);
                })
                .WaitFor("at home", [before] { return Ortho() && Ortho() != *before; })
                .Do("closer", [home, before] {
                    // The viewer copies the manipulator's matrix to the camera when it renders a
                    // frame, so the home view is read only after one.
                    Frame().RequestRender();
                    *home = Scene().viewer->getCamera()->getViewMatrix();
                    *before = Ortho();
                    // Off the centre but well inside the view, so the wheel reaches it.
                    MouseMove(CentreOffset(30, 20));
                    for (int i = 0; i < 3; ++i) WheelNotch(true);
                })
                .WaitFor("zoomed", [home] {
                    // Rendered on every poll for the same reason: without a frame the camera's
                    // matrix would not follow the wheel.
                    Frame().RequestRender();
                    return Scene().viewer->getCamera()->getViewMatrix() != *home;
                })
                .Do("Esc again", [] { TypeKey(WXK_ESCAPE); })
                .WaitFor("a new manipulator", [before] { return Ortho() && Ortho() != *before; })
                .Do("back at home", [home] {
                    // The new manipulator's home has to reach the camera before the matrix is
                    // read.
                    Frame().RequestRender();
                    const osg::Matrixd now = Scene().viewer->getCamera()->getViewMatrix();
                    // Compared with the home view of the previous manipulator, so this shows that
                    // Esc undoes the zoom; the tolerance absorbs rounding.
                    for (int i = 0; i < 4; ++i)
                        for (int j = 0; j < 4; ++j) EXPECT_NEAR(now(i, j), (*home)(i, j), 1e-6) << i << j;
                });
        },
        {}, 600));
}
