// Drawing in the 3D view on a copy of the block-small chain's oriented
// project, opened through "Open": a line from the ribbon's "Line", two clicks
// on tie points and "Finish" from the context menu, stored, drawn, listed and
// selected; "Finish" refused while a job holds the context; a geometry file
// that cannot be written loses nothing and leaves nothing half-stored.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/aui/auibook.h>
#include <wx/propgrid/propgrid.h>
#include <wx/uiaction.h>

#include <vexa.h>

#include "chain.h"
#include "measure/object_lists.h"
#include "shell/grid/dark_grid.h"
#include "sqlite3_cipher/sqlite3_cipher.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/context_menu.h"
#include "testing/measured_seed.h"
#include "testing/tie_point_targets.h"
#include "view/canvas/model_view.h"
#include "view/palette/model_tool_panel.h"
#include "view/scene/frame_scene.h"
#include "view/selection/scene_selection.h"
#include "view/tools/tool_modes.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;

// A failed check inside the scenario surfaces here as a non-zero status, or as no exit at all, and
// Describe() supplies the reason for the report.
void Expect(const ChildResult &result) { EXPECT_TRUE(result.exited && result.status == 0) << result.Describe(); }

FrameScene &Scene() { return *Frame().scene; }

// Tie points with no other shown tie point within 18 px of their projection
// (the pick's 16 px and the click's rounding), inside the canvas, each at
// least `apart` px from those chosen before.
std::vector<TiePointTarget> IsolatedTiePoints(size_t count, double apart)
{
    // Candidates are taken greedily in the order ShownTiePoints gives them, and the result holds
    // fewer than `count` when the view has too few. Callers therefore check the size before they
    // index it.
    const std::vector<TiePointTarget> shown = ShownTiePoints();
    const osg::Viewport *viewport = Scene().viewer->getCamera()->getViewport();
    std::vector<TiePointTarget> chosen;
    for (size_t k = 0; k < shown.size() && chosen.size() < count; ++k) {
        const osg::Vec2d at = shown[k].canvas;
        // A 60 px margin on each side: on a canvas 800 px wide, x from 60 to 740 is accepted.
        if (at.x() < 60 || at.y() < 60 || at.x() > viewport->width() - 60 || at.y() > viewport->height() - 60) continue;
        // Not under the tool palette.
        const wxRect palette = Frame().toolPanel->GetRect().Inflate(20);
        if (palette.Contains(wxPoint(static_cast<int>(at.x()), static_cast<int>(at.y())))) continue;
        bool alone = true;
        // Each candidate is compared with all shown tie points, not just the chosen ones, because
        // a click picks among everything on the canvas. `m == k` keeps the point from being ruled
        // out by its zero distance to itself.
        for (size_t m = 0; m < shown.size() && alone; ++m)
            alone = m == k || (shown[m].canvas - at).length() >= 18.0;
        for (const TiePointTarget &c : chosen) alone = alone && (c.canvas - at).length() >= apart;
        if (alone) chosen.push_back(shown[k]);
    }
    return chosen;
}

std::string GeometryValue(const std::string &sql)
{
    // Reads the geometry file itself and not g_context, so a test can compare what was written
    // with what is in memory. The key is passed with an explicit length, so a zero byte in it does
    // not cut it short.
    char path[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(g_context, VEXA_DAT_GEO, path);
    return varelto::test::sqlite3_cipher_value(path, std::string_view(g_context->data_key, sizeof g_context->data_key),
                                               sql);
}

wxString TreeRowStartingWith(const wxString &start)
{
    // Walks the tree depth first and returns the first match. No match gives an empty string, so
    // comparing the result with "Line (1)" fails both for a missing row and for a wrong count.
    wxTreeListCtrl *tree = Frame().projectTree;
    for (wxTreeListItem item = tree->GetFirstItem(); item.IsOk(); item = tree->GetNextItem(item))
        if (tree->GetItemText(item, 0).StartsWith(start)) return tree->GetItemText(item, 0);
    return {};
}

// The share of pixels sampled every 2 px along the canvas segment a-b (3 px
// off its ends) that are `colour` within 8 levels.
double ShareAlong(const osg::Vec2d &a, const osg::Vec2d &b, Rgb colour, const std::string &shot)
{
    ModelView *view = Frame().modelView;
    // Update() repaints at once what is still waiting to be painted, so the grab does not catch an
    // older picture.
    view->Update();
    const wxRect r = ScreenClientRect(view);
    const ScreenShot screen = ScreenShot::Grab(r.x, r.y, r.width, r.height);
    screen.Save(shot);
    const double length = (b - a).length();
    const osg::Vec2d dir = (b - a) / length;
    int samples = 0, matching = 0;
    // With a and b 120 px apart, t runs from 3 to 117 in steps of 2, which is 58 samples. Ends
    // less than 6 px apart give no sample and a share of 0, so a line collapsed to a point fails
    // the callers' lower limit.
    for (double t = 3.0; t <= length - 3.0; t += 2.0) {
        const osg::Vec2d p = a + dir * t;
        // Canvas positions count from the view's top left corner, so adding the client rectangle's
        // origin gives the screen position that At expects.
        const Rgb c = screen.At(r.x + static_cast<int>(std::lround(p.x())), r.y + static_cast<int>(std::lround(p.y())));
        ++samples;
        if (std::abs(c.r - colour.r) <= 8 && std::abs(c.g - colour.g) <= 8 && std::abs(c.b - colour.b) <= 8) ++matching;
    }
    return samples ? static_cast<double>(matching) / samples : 0.0;
}

// State handed from step to step. The lambdas hold it through a shared_ptr, so what an early step
// fills in, such as the targets, is there for the later ones.
struct Road {
    std::vector<TiePointTarget> targets;
    // Number of ground points before the first line; later checks count from it.
    int groundBefore = 0;
    int geoRebuilds = 0;
    // First child of layer 11 before the line is stored, or null if the layer was empty. It is
    // only compared with the later child, not followed, since a rebuild may have freed it.
    osg::Node *layer11Child = nullptr;
    // The geometry file's own path, and the name it is moved to while a directory takes its place.
    fs::path geometry, geometryAside;
};

StepRunner &ClickTarget(StepRunner &steps, const std::shared_ptr<Road> &road, int k, size_t vertices)
{
    // `vertices` is the number of vertices expected after the click, not an index:
    // ClickTarget(steps, road, 2, 2) clicks tie point 2 as the second vertex. Waiting for that
    // count keeps the next click from overtaking this one. The target is looked up inside the
    // lambda, when the step runs.
    return steps.Do("click tie point " + std::to_string(k), [road, k] { Click(ModelScreenOf(road->targets[k].canvas)); })
        .WaitFor("vertex " + std::to_string(vertices),
                 [vertices] { return Frame().modelView->toolVertices.size() == vertices; });
}

TEST(DrawingRoad, LineFromTheRibbonStoredDrawnAndSelected)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    // The test works on its own copy, because it writes to the project and moves its geometry
    // file. The path is used again after the scenario, when the project is reopened.
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "a");
    ASSERT_FALSE(project.empty());

    // Three attempts share one session: a line that is stored, one refused because the context is
    // busy, and one whose write fails. After each of them the counts must be one line and
    // groundBefore + 2 ground points, so the order of the attempts matters.
    Expect(RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            auto log = std::make_shared<ChainNotices>();
            auto menus = std::make_shared<MenuLog>();
            auto road = std::make_shared<Road>();
            // Prepared before the steps, though it is the third "Finish" that is meant to raise
            // this message.
            answers.AnswerMessage(_("The measurement could not be saved."), wxID_OK);
            OpenChainProject(steps, answers, log, project);
            steps.Do("watch the menus", [menus] { WatchMenus(Frame().modelView, menus); })
                .WaitFor("the model page drawn", [] { return Frame().modelView->IsShownOnScreen(); })
                .Do("closer, where tie points stand alone", [] {
                    // The pointer goes to the centre first so that the wheel notches reach the 3D
                    // view. Zooming in spreads the tie points over more pixels, which the 18 px
                    // and 120 px distances in the search need.
                    MouseMove(ScreenCentre(Frame().modelView));
                    for (int i = 0; i < 6; ++i) WheelNotch(true);
                })
                .Pause(800)
                .Do("four tie points that stand alone", [road] {
                    // Taken after the zoom, because the canvas positions hold for the current
                    // camera only. Targets 0 and 1 become the stored line, 0 and 2 the refused
                    // one, 1 and 3 the one whose write fails.
                    road->targets = IsolatedTiePoints(4, 120.0);
                    ASSERT_EQ(road->targets.size(), 4u);
                    road->groundBefore = g_context->ngpt;
                    EXPECT_EQ(g_context->nline, 0);
                })
                .Do("ribbon Line", [] { PressRibbonButton(kCmdLine); })
                .WaitFor("line mode on the model page", [] {
                    // Both conditions count: the ribbon button has to switch the tool and also
                    // bring the model page to the front, or the clicks that follow would miss the
                    // canvas.
                    return Frame().modelView->toolMode == kToolLine &&
                           Frame().centreNotebook->GetCurrentPage() == Frame().modelPage;
                });
            ClickTarget(steps, road, 0, 1);
            ClickTarget(steps, road, 1, 2);
            steps.Do("layer 11 as it was", [road] {
                // Remembered just before "Finish", so that a different child afterwards shows that
                // the layer was rebuilt and not left as it was.
                osg::Group *layer = Scene().layerGroups[11].get();
                road->layer11Child = layer->getNumChildren() ? layer->getChild(0) : nullptr;
            });
            // The menu position is passed as a function, so the target is read when the function
            // is called and not while the steps are being put together.
            ChooseFromContextMenu(steps, menus, [road] { return ModelScreenOf(road->targets[1].canvas); }, _("Finish"))
                .WaitModalReturned()
                .WaitModalReturned()
                .WaitFor("stored", [] { return g_context->nline == 1; })
                .Do("one line of the two tie points, in memory and in the geometry file", [road, menus] {
                    // The whole list is compared, label and enabled flag, so an additional entry
                    // fails as well. "Back" is enabled here because two vertices are placed;
                    // without a vertex it is greyed.
                    EXPECT_EQ(menus->entries, (std::vector<std::pair<wxString, bool>>{
                                                  {"Finish", true}, {"Back", true}, {"Cancel", true}}));
                    const geo_t &line = g_context->line[0];
                    ASSERT_EQ(line.npt, 2);
                    EXPECT_EQ(g_context->ngpt, road->groundBefore + 2);
                    for (int i = 0; i < 2; ++i) {
                        // line.pts holds ids of ground points, not positions in the array, so each
                        // one has to be looked up.
                        const wpt_t *g = vexa_get_gpt(g_context, line.pts[i]);
                        ASSERT_NE(g, nullptr);
                        // Exact equality is intended: the vertex must carry the tie point's own
                        // coordinates, not a position worked out from the clicked pixel.
                        EXPECT_EQ(osg::Vec3d(g->x, g->y, g->z), road->targets[i].world);
                    }
                    const std::string id = std::to_string(line.id);
                    // One row for the line, one row per vertex linking it to its ground points,
                    // and the ground points themselves in a third table. A store that wrote only
                    // some of these fails here.
                    EXPECT_EQ(GeometryValue("select count(*) from wline where id=" + id + ";"), "1");
                    EXPECT_EQ(GeometryValue("select count(*) from wline_pts where id=" + id + ";"), "2");
                    EXPECT_EQ(GeometryValue("select count(*) from wpoint;"),
                              std::to_string(road->groundBefore + 2));
                    // Layer 11 rebuilt: one geode, new.
                    osg::Group *layer = Scene().layerGroups[11].get();
                    ASSERT_EQ(layer->getNumChildren(), 1u);
                    EXPECT_NE(layer->getChild(0), road->layer11Child);
                    EXPECT_EQ(TreeRowStartingWith("Line ("), "Line (1)");
                    // After a successful store the tool gives way to select mode, with its
                    // vertices cleared and nothing left in layers 17 and 18.
                    EXPECT_EQ(Frame().modelView->toolMode, kToolSelect);
                    EXPECT_TRUE(Frame().modelView->toolVertices.empty());
                    EXPECT_EQ(Scene().layerGroups[17]->getNumChildren(), 0u);
                    EXPECT_EQ(Scene().layerGroups[18]->getNumChildren(), 0u);
                })
                .Pause(500)
                .Do("drawn blue", [road] {
                    // The ends are projected again from their world positions, so the samples
                    // follow the current camera and not the positions found earlier.
                    const double share = ShareAlong(ModelCanvasOf(road->targets[0].world), ModelCanvasOf(road->targets[1].world),
                                                    Rgb{0, 0, 255}, "drawing-line-stored");
                    // If the ends are 120 px apart, at least 53 of the 58 samples must be blue
                    // (53/58 is 0.914, 52/58 is 0.897), which leaves room for five pixels of
                    // another colour.
                    EXPECT_GE(share, 0.9);
                })
                .Do("click on the line", [road] {
                    // The middle between the two projected ends lies on the drawn line, and with
                    // ends 120 px apart it is 60 px from either one. That is well outside the 16
                    // px pick range of the end tie points, so the click should find the line.
                    const osg::Vec2d mid = (ModelCanvasOf(road->targets[0].world) + ModelCanvasOf(road->targets[1].world)) * 0.5;
                    Click(ModelScreenOf(mid));
                })
                .WaitFor("the line selected", [] { return sceneSelection.kind == kSelectLine; })
                .Pause(500)
                .Do("grid and red highlight", [road] {
                    EXPECT_EQ(sceneSelection.objectId, g_context->line[0].id);
                    ASSERT_NE(Frame().typeRow, nullptr);
                    EXPECT_EQ(Frame().typeRow->GetValueAsString(), "Line");
                    // The same stretch that was measured as blue must now be red, so the highlight
                    // has to cover the line and not just appear beside it.
                    const double share = ShareAlong(ModelCanvasOf(road->targets[0].world), ModelCanvasOf(road->targets[1].world),
                                                    Rgb{255, 0, 0}, "drawing-line-selected");
                    EXPECT_GE(share, 0.9);
                });

            // While a job holds the context "Finish" stores nothing and keeps the vertices.
            steps.Do("ribbon Line again", [] { PressRibbonButton(kCmdLine); })
                .WaitFor("line mode", [] { return Frame().modelView->toolMode == kToolLine; });
            // Starts on the tie point that the stored line already uses; the vertex count still
            // has to go up by one.
            ClickTarget(steps, road, 0, 1);
            ClickTarget(steps, road, 2, 2);
            // A made-up non-null pointer marks the context as busy without starting a job. It must
            // not be followed, and the step after "Finish" sets it back to null before doing
            // anything else.
            steps.Do("a job holds the context", [] { g_context->thread = reinterpret_cast<thread_t *>(1); });
            // A refusal changes nothing, so there is no condition to wait for. The fixed pause
            // gives a wrongly stored line time to show up before the checks.
            ChooseFromContextMenu(steps, menus, [road] { return ModelScreenOf(road->targets[2].canvas); }, _("Finish"))
                .WaitModalReturned()
                .WaitModalReturned()
                .Pause(300)
                .Do("nothing stored, the vertices kept", [road] {
                    g_context->thread = nullptr;
                    EXPECT_EQ(g_context->nline, 1);
                    EXPECT_EQ(g_context->ngpt, road->groundBefore + 2);
                    // Unlike a failed write, which ends in select mode, a refusal keeps the tool
                    // and both vertices, so the user can choose "Finish" again once the job is
                    // done.
                    EXPECT_EQ(Frame().modelView->toolMode, kToolLine);
                    EXPECT_EQ(Frame().modelView->toolVertices.size(), 2u);
                })
                .Do("Esc", [] {
                    // The simulated key goes to whichever window has the focus, so the view has to
                    // take it first.
                    Frame().modelView->SetFocus();
                    wxUIActionSimulator().Char(WXK_ESCAPE);
                })
                .WaitFor("select mode, vertices gone", [] {
                    return Frame().modelView->toolMode == kToolSelect && Frame().modelView->toolVertices.empty();
                });

            // A geometry file that cannot be opened: the message, nothing kept.
            steps.Do("ribbon Line once more", [] { PressRibbonButton(kCmdLine); })
                .WaitFor("line mode again", [] { return Frame().modelView->toolMode == kToolLine; });
            ClickTarget(steps, road, 1, 1);
            ClickTarget(steps, road, 3, 2);
            steps.Do("the geometry file out of reach", [road] {
                char path[VEXA_DAT_PATH_MAX];
                vexa_get_dat_path(g_context, VEXA_DAT_GEO, path);
                // Both paths are kept in `road`, because a later step has to undo the move.
                road->geometry = path;
                road->geometryAside = road->geometry.string() + ".aside";
                fs::rename(road->geometry, road->geometryAside);
                // Moving the file away would not be enough, since SQLite can create a missing file
                // when it opens one. A directory of the same name cannot be opened as a database,
                // so the write has to fail.
                fs::create_directory(road->geometry);
            });
            ChooseFromContextMenu(steps, menus, [road] { return ModelScreenOf(road->targets[3].canvas); }, _("Finish"))
                .WaitModalReturned()
                .WaitModalReturned()
                .WaitFor("told", [&answers] { return answers.CountMessages(_("The measurement could not be saved.")) == 1; })
                .Do("nothing of it in memory", [road] {
                    // The directory goes first, as the file cannot be renamed onto it; fs::remove
                    // deletes a directory only if it is empty. Both calls have to come before the
                    // queries below, which read the file at its usual path.
                    fs::remove(road->geometry);
                    fs::rename(road->geometryAside, road->geometry);
                    // The counts are those from before the attempt, so the line and its two new
                    // ground points have left memory again.
                    EXPECT_EQ(g_context->nline, 1);
                    EXPECT_EQ(g_context->ngpt, road->groundBefore + 2);
                    EXPECT_EQ(Frame().modelView->toolMode, kToolSelect);
                    // The file is checked separately from memory, because a rollback could succeed
                    // in one and leave rows in the other.
                    EXPECT_EQ(GeometryValue("select count(*) from wline;"), "1");
                    EXPECT_EQ(GeometryValue("select count(*) from wpoint;"), std::to_string(road->groundBefore + 2));
                })
                .Do("read again from the files: the line at the tie points", [road, project] {
                    // A second context reads the project while the program still has it open,
                    // which shows that the file alone is enough to rebuild the line.
                    MeasuredSeed again(project);
                    ASSERT_TRUE(again.ok());
                    vexa_t *ctx = again.context();
                    ASSERT_EQ(ctx->nline, 1);
                    ASSERT_EQ(ctx->line[0].npt, 2);
                    for (int i = 0; i < 2; ++i) {
                        const wpt_t *g = vexa_get_gpt(ctx, ctx->line[0].pts[i]);
                        ASSERT_NE(g, nullptr);
                        // The coordinates have been through the file here, so a tolerance of 1e-9
                        // replaces the exact comparison made in memory.
                        EXPECT_NEAR(g->x, road->targets[i].world.x(), 1e-9);
                        EXPECT_NEAR(g->y, road->targets[i].world.y(), 1e-9);
                        EXPECT_NEAR(g->z, road->targets[i].world.z(), 1e-9);
                    }
                });
        },
        {}, 600));

    // Reopened by the program's reader: the one line with its two ground
    // points, nothing half-stored.
    MeasuredSeed after(project);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.context()->nline, 1);
    // The count is absolute and not relative to groundBefore, so it also expects the copied
    // project to have started without ground points.
    EXPECT_EQ(after.context()->ngpt, 2);
}

osg::Geode *HighlightOf(int kind, int id)
{
    // Sets the selection directly instead of clicking, rebuilds the geometry and reads layer 16.
    // Null means that the layer does not hold exactly one geode. The layer owns the result, so use
    // it before the next rebuild. The selection stays set afterwards, which the screenshot steps
    // depend on.
    sceneSelection = SceneSelection{};
    sceneSelection.kind = kind;
    sceneSelection.objectId = id;
    Frame().BuildMeasurementGeometry();
    osg::Group *layer = Scene().layerGroups[16].get();
    return layer->getNumChildren() == 1 ? layer->getChild(0)->asGeode() : nullptr;
}

// Counts the first primitive set only. Outlines made of separate segments have two vertices per
// segment, so a ring of four gives 8.
unsigned Vertices(const osg::Drawable *d) { return d->asGeometry()->getPrimitiveSet(0)->getNumIndices(); }
osg::Vec4 ColourOf(const osg::Drawable *d)
{
    // The first entry stands for the whole drawable. The cast is unchecked, so the colours must be
    // stored as a Vec4Array.
    return (*static_cast<const osg::Vec4Array *>(d->asGeometry()->getColorArray()))[0];
}

// Each tool as a user drives it: a point per click, a closed polyline, a 1 px
// drag, "Back" and "Cancel", a surface and a pile with their highlights.
TEST(DrawingRoad, ToolsFromTheRibbon)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "b");
    ASSERT_FALSE(project.empty());
    // The objects add up over one session: 4 ground points after the closed polyline, then 5 and 6
    // after the two point clicks. Moving a tool to another place changes the counts expected after
    // it.
    Expect(RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            auto log = std::make_shared<ChainNotices>();
            auto menus = std::make_shared<MenuLog>();
            auto road = std::make_shared<Road>();
            // The camera's view matrix from before the drag, kept for the step that checks that
            // the camera moved.
            auto view = std::make_shared<osg::Matrixd>();
            OpenChainProject(steps, answers, log, project);
            steps.Do("watch the menus", [menus] { WatchMenus(Frame().modelView, menus); })
                .WaitFor("the model page drawn", [] { return Frame().modelView->IsShownOnScreen(); })
                .Do("closer, where tie points stand alone", [] {
                    MouseMove(ScreenCentre(Frame().modelView));
                    for (int i = 0; i < 6; ++i) WheelNotch(true);
                })
                .Pause(800)
                .Do("four tie points that stand alone", [road] {
                    road->targets = IsolatedTiePoints(4, 100.0);
                    ASSERT_EQ(road->targets.size(), 4u);
                })
                // A polyline closed over three vertices: four ground points, the last the first again.
                .Do("ribbon PLine", [] { PressRibbonButton(kCmdPolyline); })
                .WaitFor("polyline mode", [] { return Frame().modelView->toolMode == kToolPolyline; });
            // Tie points 0, 1 and 2 bring the vertex count to 1, 2 and 3.
            for (int k = 0; k < 3; ++k) ClickTarget(steps, road, k, k + 1);
            ChooseFromContextMenu(steps, menus, [road] { return ModelScreenOf(road->targets[2].canvas); }, _("Closing"))
                .WaitModalReturned()
                .WaitModalReturned()
                .WaitFor("closed", [] { return g_context->npline == 1; })
                .Do("four ground points, the fourth at the first", [road] {
                    const geo_t &pline = g_context->pline[0];
                    ASSERT_EQ(pline.npt, 4);
                    EXPECT_EQ(g_context->ngpt, 4);
                    const wpt_t *first = vexa_get_gpt(g_context, pline.pts[0]);
                    const wpt_t *last = vexa_get_gpt(g_context, pline.pts[3]);
                    ASSERT_TRUE(first && last);
                    // Closing adds a new ground point at the first position instead of using the
                    // first id twice, so the ids differ while the coordinates agree.
                    EXPECT_NE(first->id, last->id);
                    EXPECT_EQ(osg::Vec3d(last->x, last->y, last->z), road->targets[0].world);
                    EXPECT_EQ(Frame().modelView->toolMode, kToolSelect);
                    EXPECT_EQ(Scene().layerGroups[12]->getNumChildren(), 1u);
                })
                // The point tool: one ground point and one point object per click.
                .Do("ribbon Point", [] { PressRibbonButton(kCmdPoint); })
                .WaitFor("point mode", [] { return Frame().modelView->toolMode == kToolPoint; })
                .Do("click", [road] { Click(ModelScreenOf(road->targets[3].canvas)); })
                .WaitFor("a point object", [] { return g_context->npoint == 1; })
                .Do("its ground point, its row by the point object's id", [road] {
                    EXPECT_EQ(g_context->ngpt, 5);
                    const geo_t &point = g_context->point[0];
                    // For a point object npt holds the id of its ground point, whereas for a line
                    // or polyline it is the number of vertices.
                    const wpt_t *ground = vexa_get_gpt(g_context, point.npt);
                    ASSERT_NE(ground, nullptr);
                    // The two ids must differ, or the row check below could not tell which of them
                    // the list uses.
                    EXPECT_NE(ground->id, point.id);
                    EXPECT_EQ(osg::Vec3d(ground->x, ground->y, ground->z), road->targets[3].world);
                    ASSERT_EQ(Frame().pointList->Grid()->GetNumberRows(), 1);
                    EXPECT_EQ(Frame().pointList->RowId(0), point.id);
                    // The point tool stays active after storing, which is why the next click adds
                    // a second point without another press on the ribbon.
                    EXPECT_EQ(Frame().modelView->toolMode, kToolPoint);
                })
                .Do("a second click", [road] { Click(ModelScreenOf(road->targets[0].canvas)); })
                .WaitFor("two point objects", [] { return g_context->npoint == 2 && g_context->ngpt == 6; })
                // A drag of one pixel in the line tool moves the camera and adds no vertex.
                .Do("ribbon Line", [] { PressRibbonButton(kCmdLine); })
                .WaitFor("line mode", [] { return Frame().modelView->toolMode == kToolLine; })
                .Do("drag 1 px", [road, view] {
                    *view = Scene().viewer->getCamera()->getViewMatrix();
                    const wxPoint at = ModelScreenOf(road->targets[1].canvas);
                    MouseMove(at);
                    MouseDown();
                    MouseMove(at + wxPoint(1, 0));
                    MouseUp();
                })
                .Pause(500)
                .Do("no vertex, the camera moved", [view] {
                    // Both checks are needed: an empty vertex list would also result if the mouse
                    // input had never arrived, and the changed matrix shows that it did.
                    EXPECT_TRUE(Frame().modelView->toolVertices.empty());
                    EXPECT_FALSE(Scene().viewer->getCamera()->getViewMatrix() == *view);
                });
            // "Back" greyed without a vertex; "Cancel" keeps the tool.
            ChooseFromContextMenu(steps, menus, [road] { return ModelScreenOf(road->targets[1].canvas); }, _("Cancel"))
                .WaitModalReturned()
                .WaitModalReturned()
                .Pause(200)
                .Do("the menu and the mode", [menus] {
                    EXPECT_EQ(menus->entries, (std::vector<std::pair<wxString, bool>>{
                                                  {"Finish", true}, {"Back", false}, {"Cancel", true}}));
                    EXPECT_EQ(Frame().modelView->toolMode, kToolLine);
                })
                .Do("the targets where the moved camera shows them", [road] {
                    // The drag made the old canvas positions stale. The new search may return
                    // other tie points, so nothing from here on compares with the objects stored
                    // earlier.
                    road->targets = IsolatedTiePoints(4, 100.0);
                    ASSERT_EQ(road->targets.size(), 4u);
                })
                // A surface of four clicks: a closed ring of four segments, dark red triangles.
                .Do("ribbon Surface", [] { PressRibbonButton(kCmdSurface); })
                .WaitFor("surface mode", [] { return Frame().modelView->toolMode == kToolSurface; });
            for (int k = 0; k < 4; ++k) ClickTarget(steps, road, k, k + 1);
            ChooseFromContextMenu(steps, menus, [road] { return ModelScreenOf(road->targets[3].canvas); }, _("Finish"))
                .WaitModalReturned()
                .WaitModalReturned()
                .WaitFor("a surface", [] { return g_context->nsurface == 1; })
                .Do("its ring and its highlight", [] {
                    // Layer 14 holds the surface as it is drawn unselected; the highlight is read
                    // separately through HighlightOf.
                    osg::Group *layer = Scene().layerGroups[14].get();
                    ASSERT_EQ(layer->getNumChildren(), 1u);
                    // Four segments with two vertices each, the last one leading back to the first
                    // vertex.
                    EXPECT_EQ(Vertices(layer->getChild(0)->asGeode()->getDrawable(0)), 8u);
                    const geo_t &surface = g_context->surface[0];
                    osg::Geode *h = HighlightOf(kSelectSurface, surface.id);
                    ASSERT_NE(h, nullptr);
                    // The order is fixed: the ring is drawable 0 and the triangles are drawable 1.
                    ASSERT_EQ(h->getNumDrawables(), 2u);
                    EXPECT_EQ(Vertices(h->getDrawable(0)), 8u);
                    EXPECT_EQ(ColourOf(h->getDrawable(1)), osg::Vec4(0.6f, 0, 0, 1));
                    EXPECT_EQ(Vertices(h->getDrawable(1)), 3u * static_cast<unsigned>(surface.ntri));
                    // Without this, a surface with no triangles would pass the line above as 0
                    // equal to 0.
                    EXPECT_GT(surface.ntri, 0);
                })
                .Pause(300)
                .Do("the highlight on the screen", [road] {
                    // The surface is still selected from the step before. The picture is saved for
                    // viewing, and no pixel is checked here.
                    ModelView *v = Frame().modelView;
                    v->Update();
                    const wxRect r = ScreenClientRect(v);
                    ScreenShot::Grab(r.x, r.y, r.width, r.height).Save("drawing-surface-selected");
                })
                // A pile: outline, wire mesh and base plane.
                .Do("ribbon Pile", [] { PressRibbonButton(kCmdPile); })
                .WaitFor("pile mode", [] { return Frame().modelView->toolMode == kToolPile; });
            for (int k = 0; k < 4; ++k) ClickTarget(steps, road, k, k + 1);
            ChooseFromContextMenu(steps, menus, [road] { return ModelScreenOf(road->targets[0].canvas); }, _("Finish"))
                .WaitModalReturned()
                .WaitModalReturned()
                .WaitFor("a pile", [] { return g_context->npile == 1; })
                .Do("its highlight", [] {
                    const geo_t &pile = g_context->pile[0];
                    osg::Geode *h = HighlightOf(kSelectPile, pile.id);
                    ASSERT_NE(h, nullptr);
                    // Outline, mesh and base plane in this order; the two colours below tell the
                    // mesh (dark red) from the plane (dark green).
                    ASSERT_EQ(h->getNumDrawables(), 3u);
                    EXPECT_EQ(Vertices(h->getDrawable(0)), 8u);
                    EXPECT_EQ(ColourOf(h->getDrawable(1)), osg::Vec4(0.6f, 0, 0, 1));
                    EXPECT_EQ(ColourOf(h->getDrawable(2)), osg::Vec4(0, 0.6f, 0, 1));
                    EXPECT_GT(Vertices(h->getDrawable(2)), 0u);
                    // The pile's ordinary drawing in layer 15 must still be there beside its
                    // highlight.
                    EXPECT_EQ(Scene().layerGroups[15]->getNumChildren(), 1u);
                })
                .Pause(300)
                .Do("the pile on the screen", [] {
                    ModelView *v = Frame().modelView;
                    v->Update();
                    const wxRect r = ScreenClientRect(v);
                    ScreenShot::Grab(r.x, r.y, r.width, r.height).Save("drawing-pile-selected");
                    // Clears the selection that HighlightOf left behind.
                    sceneSelection = SceneSelection{};
                });
        },
        {}, 600));
}

}  // namespace
