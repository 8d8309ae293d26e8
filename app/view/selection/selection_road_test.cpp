// Selecting and deleting in the 3D view on copies of the block-small chain's
// projects, opened through "Open": 'r' and a drag over the tie points,
// 'v' twice, Delete refused while a job holds the project and confirmed
// afterwards (memory, the track file and a reopened project); on the TIN
// project the dense points and then the TIN, each cut by an outline and read
// back tile by tile.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/aui/auibook.h>
#include <wx/uiaction.h>

#include <osg/Viewport>
#include <osgDB/DatabasePager>
#include <osgViewer/Viewer>

#include <vexa.h>

#include "chain.h"
#include "core/testing/store_fixture.h"
#include "sqlite3_cipher/sqlite3_cipher.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/measured_seed.h"
#include "testing/scene_steps.h"
#include "frame/view_flags.h"
#include "view/canvas/model_view.h"
#include "view/scene/frame_scene.h"
#include "view/selection/scene_selection.h"
#include "view/tools/tool_modes.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;

// Drives the program's window through two scenarios and checks what a selection and a deletion did
// against geometry computed here, independently of the view. A drag leaves an outline in the view.
// CopyOutline takes it while it still exists, and InPolygon or CoveredArea then decides which
// points or triangle parts lie inside. What was there before Delete is kept in a Road record that
// the steps share through a shared_ptr. The result is read back from the project's files with a
// separate context, so copying the outline and reading the old state must come before the Delete
// key. A scenario passes when its child process exits with status 0.
void Expect(const ChildResult &result) { EXPECT_TRUE(result.exited && result.status == 0) << result.Describe(); }

FrameScene &Scene() { return *Frame().scene; }
ModelView &View() { return *Frame().modelView; }

// The whole message text, line breaks included: the same string selects the message to answer and
// the one to count.
const wxString kDeletePoints = "\nAre you sure to delete the points?\n";
const wxString kDeleteTriangles = "\nAre you sure to delete the triangles?\n";

// Even-odd crossing test, the test's own.
bool InPolygon(double x, double y, const std::vector<double> &xy)
{
    // Each edge whose ends lie on different sides of the point's y and which passes to the right
    // of x flips the result. For the square (0,0) (10,0) (10,10) (0,10) and the point (5,5), the
    // left edge gives 5 < 0, no flip, the right edge 5 < 10, one flip, so the point is inside. An
    // empty polygon runs no iteration and holds nothing.
    bool in = false;
    const size_t n = xy.size() / 2;
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
        const double xi = xy[2 * i], yi = xy[2 * i + 1], xj = xy[2 * j], yj = xy[2 * j + 1];
        // The comparison of the two y values comes first and also guards the division: a
        // horizontal edge has both ends on the same side, so yj - yi is not zero when it is
        // reached.
        if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
    }
    return in;
}

// The outline as the view stored it, copied before a deletion releases it.
struct StoredOutline {
    // World to window pixels, for OSG's row vectors: the point stands on the left of the product,
    // which also divides by the homogeneous coordinate.
    osg::Matrixd matrix;
    // Corner coordinates as x, y pairs in window pixels, origin lower left, without repeating the
    // first corner.
    std::vector<double> polygon;
    osg::Vec3d Window(double x, double y, double z) const { return osg::Vec3d(x, y, z) * matrix; }
    bool Inside(double x, double y, double z) const
    {
        const osg::Vec3d w = Window(x, y, z);
        return InPolygon(w.x(), w.y(), polygon);
    }
};

StoredOutline CopyOutline()
{
    // A deep copy of both parts. The outline counts corners, so the polygon holds 2 * count
    // doubles. With a count of 0 the copy is empty and Inside is false for every point.
    const SelectionOutline &o = View().selectionOutline;
    StoredOutline s;
    s.matrix.set(o.windowMatrix);
    s.polygon.assign(o.polygon.get(), o.polygon.get() + 2 * o.count);
    return s;
}

// The window rectangle (origin lower left) of a drag from `a` to `b`
// (canvas pixels, y down), as the rectangle tool lays its corners.
std::vector<double> RectangleOf(const wxPoint &a, const wxPoint &b)
{
    // Canvas y runs down and window y runs up, hence h - y. With a height of 600, a drag from
    // (300,180) to (600,420) gives 300,420, 300,180, 600,180, 600,420. The test compares this list
    // for exact equality, so the starting corner and the direction around the rectangle matter as
    // much as the values.
    const double h = View().GetClientSize().y;
    return {double(a.x), h - a.y, double(a.x), h - b.y, double(b.x), h - b.y, double(b.x), h - a.y};
}

void Key(int code)
{
    // The simulator types into whichever window has the focus, so the canvas must take it first.
    View().SetFocus();
    wxUIActionSimulator().Char(code);
}

// A canvas point at fractions of the canvas's size.
wxPoint CanvasAt(double fx, double fy)
{
    // The size is read at the time of the call and the products are cut to whole pixels: 0.3 of a
    // width of 1001 gives 300.
    const wxSize size = View().GetClientSize();
    return wxPoint(static_cast<int>(fx * size.x), static_cast<int>(fy * size.y));
}

// Once the window has laid out the opened project's panes: the canvas keeps
// its size over several polls and the camera's viewport has taken it. A drag
// before that lands on a canvas that is about to shrink.
bool CanvasSettled()
{
    // Both statics live on between polls and between drags. The first poll at a new size sets the
    // count to 0 and five more at that size bring it to 5. A change of size starts the count
    // again, while a later drag on an unchanged canvas can pass at its first poll.
    static wxSize last;
    static int same = 0;
    const wxSize size = View().GetClientSize();
    same = size == last ? same + 1 : 0;
    last = size;
    const osg::Viewport *viewport = Scene().viewer->getCamera()->getViewport();
    // The size alone is not enough: the outline is built through the camera's viewport, and one
    // that still has the old size would not match the canvas pixels of the drag.
    return same >= 5 && viewport && static_cast<int>(viewport->width()) == size.x &&
           static_cast<int>(viewport->height()) == size.y;
}

// 'r', then a drag over the canvas between two points given as fractions of
// its size; the points dragged between go to `dragged` when given.
void DragRectangle(StepRunner &steps, double fx0, double fy0, double fx1, double fy1,
                   std::shared_ptr<std::pair<wxPoint, wxPoint>> dragged = nullptr)
{
    // The tool mode is awaited before the button goes down, because the simulated key is handled
    // by the event loop and a press that came earlier would still belong to the previous tool. The
    // shared_ptr is captured by value, so the pair outlives this function until the step fills it.
    steps.WaitFor("the canvas settled", CanvasSettled)
        .Do("'r'", [] { Key('r'); })
        .WaitFor("rectangle mode", [] { return View().toolMode == kToolRectangle; })
        .Do("drag", [fx0, fy0, fx1, fy1, dragged] {
            // Computed inside the step rather than when the steps are put together, because the
            // canvas has its final size only after the first wait.
            const wxPoint a = CanvasAt(fx0, fy0), b = CanvasAt(fx1, fy1);
            if (dragged) *dragged = {a, b};
            MouseMove(View().ClientToScreen(a));
            MouseDown();
            // Intermediate moves make this a drag rather than a jump. Multiplying before the
            // integer division makes the last move land exactly on b: for a distance of 302 the
            // offsets are 75, 151, 226 and 302.
            for (int k = 1; k <= 4; ++k) MouseMove(View().ClientToScreen(a + (b - a) * k / 4));
            MouseUp();
        });
}

void WaitPagerIdle(StepRunner &steps, const std::string &name)
{
    // The name goes into the wait's label, which tells the several pager waits of a scenario
    // apart.
    WaitMainPagerIdle(steps, name + ": pager idle");
    steps.Pause(500);
}

// Seconds since the scenario's first stamp, printed with a step's name.
void Stamp(const char *what)
{
    // Set by the first call in the process, so the first stamp reads about 0.0 and later ones
    // count from there.
    static const auto start = std::chrono::steady_clock::now();
    std::printf("[%6.1f s] %s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                what);
}

void Screenshot(const std::string &name)
{
    // Update carries out pending repaints at once. The picture is taken from the screen, so
    // without it the image could show the canvas as it was before the last change.
    View().Update();
    const wxRect r = ScreenClientRect(&View());
    ScreenShot::Grab(r.x, r.y, r.width, r.height).Save(name);
}

std::string TrackValue(const std::string &sql)
{
    // The context supplies both the path and the key. The key is passed with its full array size
    // instead of as a C string, so a zero byte in it does not cut it short.
    char path[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(g_context, VEXA_DAT_TRACK, path);
    return varelto::test::sqlite3_cipher_value(path, std::string_view(g_context->data_key, sizeof g_context->data_key),
                                               sql);
}

std::string IdList(const std::vector<int> &ids)
{
    // Gives "3,7,12" for 3, 7 and 12, ready to stand between the brackets of an SQL "in". An empty
    // list gives an empty string.
    std::string s;
    for (int id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
    return s;
}

std::vector<int> SelectedIds()
{
    // Keeps the order of the selection list. The comparisons in the test are between vectors, so
    // they check the order of the ids as well as which ones are there.
    std::vector<int> ids;
    for (const SelectedPoint &p : sceneSelection.points) ids.push_back(p.id);
    return ids;
}

// Works on one set of tie points throughout: the points are split into inside and outside once,
// and the selection, its inversion, the refused deletion and the real one are all measured against
// these two lists.
TEST(SelectionRoad, TiePointsSelectedInvertedAndDeleted)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "a");
    ASSERT_FALSE(project.empty());
    // Ids in the order of the context's point array, and the number of tie points before the
    // deletion.
    struct Road {
        std::vector<int> inside, outside;
        int before = 0;
    };
    Expect(RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            // Held by shared_ptr and copied into the steps, so the record lives as long as a step
            // that uses it, whatever happens to this function's locals.
            auto road = std::make_shared<Road>();
            auto log = std::make_shared<ChainNotices>();
            OpenChainProject(steps, answers, log, project);
            steps.WaitFor("the model page drawn", [] { return View().IsShownOnScreen(); }).Pause(300);
            auto dragged = std::make_shared<std::pair<wxPoint, wxPoint>>();
            DragRectangle(steps, 0.3, 0.3, 0.6, 0.7, dragged);
            steps.WaitFor("tie points selected", [] { return sceneSelection.kind == kSelectTiePoints; })
                .Do("exactly those inside by the stored matrix", [road, dragged] {
                    // The corners the drag step really used, in canvas pixels.
                    const auto [a, b] = *dragged;
                    const StoredOutline o = CopyOutline();
                    const osg::Camera *camera = Scene().viewer->getCamera();
                    // The full chain from world to window in OSG's order, view first. The
                    // comparison has no tolerance, so the camera must not have moved between the
                    // drag and this step.
                    EXPECT_EQ(o.matrix, camera->getViewMatrix() * camera->getProjectionMatrix() *
                                            camera->getViewport()->computeWindowMatrix());
                    EXPECT_EQ(o.polygon, RectangleOf(a, b));
                    for (int i = 0; i < g_context->nwpt; ++i) {
                        const wpt_t &p = g_context->wpt[i];
                        // A point without coordinates goes into neither list. The inversion is
                        // later compared with the outside list, so such a point must not turn up
                        // in the selection there either.
                        if (p.coord) (o.Inside(p.x, p.y, p.z) ? road->inside : road->outside).push_back(p.id);
                    }
                    // Both sides need a fair number of points, or the checks on selecting,
                    // inverting and keeping would pass with little or nothing to compare.
                    ASSERT_GT(road->inside.size(), 10u);
                    ASSERT_GT(road->outside.size(), 10u);
                    EXPECT_EQ(SelectedIds(), road->inside);
                    EXPECT_EQ(View().toolMode, kToolSelect);
                    // Counts the whole array, points without coordinates included. The totals
                    // after the deletion are derived from it.
                    road->before = g_context->nwpt;
                })
                .Pause(300)
                .Do("the highlight", [] { Screenshot("selection-tie-points"); })
                .Do("'v'", [] { Key('v'); })
                .WaitFor("inverted", [road] { return SelectedIds() == road->outside; })
                .Do("'v' again", [] { Key('v'); })
                .WaitFor("restored", [road] { return SelectedIds() == road->inside; })
                // A job holds the project: Delete asks nothing and deletes nothing.
                .Do("a job holds the project", [] { g_context->thread = reinterpret_cast<thread_t *>(1); })
                .Do("Delete", [] { Key(WXK_DELETE); })
                .Pause(500)
                .Do("nothing deleted", [road, &answers] {
                    // Cleared before the checks. The value 1 merely makes the pointer non-null and
                    // does not point to a thread, so it must not stay behind for the real deletion
                    // in the next step.
                    g_context->thread = nullptr;
                    EXPECT_EQ(answers.CountMessages(kDeletePoints), 0);
                    EXPECT_EQ(g_context->nwpt, road->before);
                    // The refusal must leave the selection as it was, because the next Delete
                    // works on the same points.
                    EXPECT_EQ(SelectedIds(), road->inside);
                    // Their observations are stored: the deletion below must take them.
                    EXPECT_NE(TrackValue("select count(*) from xpoint where iw in (" + IdList(road->inside) + ");"),
                              "0");
                })
                .Do("Delete, answered Yes", [&answers] {
                    // The answer is registered before the key is sent, since the question opens as
                    // a consequence of the key and has to find its answer waiting.
                    answers.AnswerMessage(kDeletePoints, wxID_YES);
                    Key(WXK_DELETE);
                })
                .WaitFor("deleted in memory",
                         [road] { return g_context->nwpt == road->before - static_cast<int>(road->inside.size()); })
                .Do("gone from memory and the track file with their observations", [road] {
                    // Looking the ids up in both lists catches a deletion that removed the right
                    // number of points but the wrong ones.
                    for (int id : road->inside) EXPECT_EQ(vexa_get_wpt(g_context, id), nullptr) << id;
                    for (int id : road->outside) EXPECT_NE(vexa_get_wpt(g_context, id), nullptr) << id;
                    const std::string ids = IdList(road->inside);
                    // The same ids are looked for in two tables: as id in wpoint and as iw in
                    // xpoint, where the observations refer to their tie point.
                    EXPECT_EQ(TrackValue("select count(*) from wpoint where id in (" + ids + ");"), "0");
                    EXPECT_EQ(TrackValue("select count(*) from xpoint where iw in (" + ids + ");"), "0");
                    // The total guards the rows that were not selected: with 500 points before and
                    // 40 inside, 460 must remain.
                    EXPECT_EQ(TrackValue("select count(*) from wpoint;"), std::to_string(road->before - road->inside.size()));
                    EXPECT_TRUE(sceneSelection.points.empty());
                    // The outline is spent: 'v' brings nothing back.
                    EXPECT_EQ(View().selectionOutline.count, 0);
                })
                .Do("'v' after the deletion", [] { Key('v'); })
                .Pause(300)
                .Do("nothing selected again", [] { EXPECT_TRUE(sceneSelection.points.empty()); })
                .Do("reopened from the files: the rest of the tie points, none of the deleted", [road, project] {
                    // Loads the project into another context, so these checks do not see the
                    // memory of the program that did the deletion.
                    MeasuredSeed again(project);
                    ASSERT_TRUE(again.ok());
                    EXPECT_EQ(again.context()->nwpt, road->before - static_cast<int>(road->inside.size()));
                    for (int id : road->inside) EXPECT_EQ(vexa_get_wpt(again.context(), id), nullptr) << id;
                    for (int id : road->outside) EXPECT_NE(vexa_get_wpt(again.context(), id), nullptr) << id;
                });
        },
        {}, 600));
}

// ---- Dense points and the TIN ---------------------------------------------------

struct DensePoint {
    // A copy of the values needed, because the tile's own array is freed as soon as it has been
    // read.
    int id;
    double x, y, z;
};

// Every full-resolution dense point of the project, tile by tile.
std::vector<std::vector<DensePoint>> StoredDense(const std::string &project)
{
    // A context of its own reads what is stored in the project and leaves the window's context
    // alone. If the project or its tiles cannot be imported, the result is empty, which the
    // callers notice by comparing its size with the tile count.
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    std::vector<std::vector<DensePoint>> tiles;
    if (vexa_import(ctx, project.c_str(), 0) <= 0 || vexa_import_tile(ctx) != 1) return tiles;
    vexa_begin_import_dpt(ctx);
    for (int t = 0; t < ctx->ntile; ++t) {
        std::vector<DensePoint> points;
        // A tile whose points cannot be imported still gets an empty entry below, so that the
        // index in the result stays the tile's index.
        if (vexa_import_dpt(ctx, t)) {
            const tile_t &tile = ctx->tile[t];
            for (int k = 0; k < tile.ndpt; ++k) points.push_back({tile.dpt[k].id, tile.dpt[k].x, tile.dpt[k].y, tile.dpt[k].z});
        }
        // Freed before the next tile is read, so the points of one tile at a time are held in the
        // context.
        vexa_free_dpt(ctx, t);
        tiles.push_back(std::move(points));
    }
    vexa_end_import_dpt(ctx);
    return tiles;
}

// Every stored TIN triangle of the project (its three corners), tile by tile.
using Triangle = std::array<osg::Vec3d, 3>;
// When `levels` is given it runs parallel to the result: levels[t][k] is the level of triangle k
// of tile t. It stays empty if no triangle was found at all.
std::vector<std::vector<Triangle>> StoredTin(const std::string &project,
                                             std::vector<std::vector<int>> *levels = nullptr)
{
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    std::vector<std::vector<Triangle>> tiles;
    if (vexa_import(ctx, project.c_str(), 0) <= 0 || vexa_import_tile(ctx) != 1) return tiles;
    vexa_begin_import_tin(ctx);
    for (int t = 0; t < ctx->ntile; ++t) {
        std::vector<Triangle> triangles;
        if (vexa_import_tin(ctx, t)) {
            const tile_t &tile = ctx->tile[t];
            for (int k = 0; k < tile.ntri; ++k) {
                const tri_t &tri = tile.tri[k];
                // Triangles with a negative level are left out of the result and of the levels.
                if (tri.level < 0) continue;
                Triangle corners;
                bool ok = true;
                const int ids[3] = {tri.va, tri.vb, tri.vc};
                for (int c = 0; c < 3; ++c) {
                    // Corners are found by vertex id, not by position in an array. One missing
                    // vertex drops the whole triangle, so no corner is left at a default value.
                    const vertex_t *v = vexa_get_vertex(ctx, t, ids[c]);
                    ok = ok && v;
                    if (v) corners[c] = osg::Vec3d(v->x, v->y, v->z);
                }
                if (ok) triangles.push_back(corners);
                if (ok && levels) {
                    // Done at each triangle, but it changes the size only the first time. After
                    // that it leaves the collected levels as they are.
                    levels->resize(static_cast<size_t>(ctx->ntile));
                    (*levels)[t].push_back(tri.level);
                }
            }
        }
        vexa_free_tin(ctx, t);
        tiles.push_back(std::move(triangles));
    }
    vexa_end_import_tin(ctx);
    return tiles;
}

double ContourArea(const clip_contour_t &c)
{
    // Shoelace sum over the edges, with j one corner behind i. The square (0,0) (10,0) (10,10)
    // (0,10) sums to 200, so its area is 100. The absolute value makes the direction around the
    // contour irrelevant, which is why holes must be told apart by the caller.
    double a = 0;
    for (int i = 0, j = c.npoint - 1; i < c.npoint; j = i++)
        a += c.points[2 * j] * c.points[2 * i + 1] - c.points[2 * i] * c.points[2 * j + 1];
    return std::fabs(a) / 2;
}

// The area of the part of a triangle inside a convex outline, by clipping
// the triangle against each outline edge in turn (the test's own).
double ConvexCoveredArea(const double tri[6], const std::vector<double> &outline)
{
    // Starts as the triangle and shrinks with each outline edge. The method holds for a convex
    // outline, where being inside means being on the inner side of all edges. The drags here give
    // rectangles.
    std::vector<std::pair<double, double>> poly = {{tri[0], tri[1]}, {tri[2], tri[3]}, {tri[4], tri[5]}};
    const size_t n = outline.size() / 2;
    double orientation = 0;
    for (size_t i = 0, j = n - 1; i < n; j = i++)
        orientation += outline[2 * j] * outline[2 * i + 1] - outline[2 * i] * outline[2 * j + 1];
    // Positive for a counterclockwise outline. Multiplying by the sign makes the inner side
    // non-negative in both directions, which matters because a drag may run either way.
    const double sign = orientation > 0 ? 1 : -1;
    for (size_t e = 0; e < n && !poly.empty(); ++e) {
        const double ax = outline[2 * e], ay = outline[2 * e + 1];
        const double bx = outline[2 * ((e + 1) % n)], by = outline[2 * ((e + 1) % n) + 1];
        // Cross product of the edge with the vector to the point: proportional to the distance
        // from the edge's line, zero on it.
        const auto side = [&](const std::pair<double, double> &p) {
            return sign * ((bx - ax) * (p.second - ay) - (by - ay) * (p.first - ax));
        };
        std::vector<std::pair<double, double>> next;
        for (size_t i = 0; i < poly.size(); ++i) {
            const auto &p = poly[i], &q = poly[(i + 1) % poly.size()];
            const double sp = side(p), sq = side(q);
            // A corner exactly on the line counts as inside and is kept.
            if (sp >= 0) next.push_back(p);
            if ((sp >= 0) != (sq >= 0)) {
                // One value is non-negative and the other negative here, so the divisor is not
                // zero. With sp = -20 at x = -2 and sq = 60 at x = 6, t is 0.25 and the new corner
                // lies at x = 0, on the edge.
                const double t = sp / (sp - sq);
                next.emplace_back(p.first + t * (q.first - p.first), p.second + t * (q.second - p.second));
            }
        }
        poly = std::move(next);
    }
    double a = 0;
    // When nothing is left, the size minus one wraps around, but the loop does not run and the
    // result is 0.
    for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++)
        a += poly[j].first * poly[i].second - poly[i].first * poly[j].second;
    return poly.size() < 3 ? 0.0 : std::fabs(a) / 2;
}

// The area (px²) that the triangles' window projections share with the
// outline: by the library's polygon clipper, and (*convex) by the test's own
// clipping against the convex outline.
double CoveredArea(const std::vector<Triangle> &triangles, const StoredOutline &o, double *convex = nullptr)
{
    // Set to 0 first, because the loop adds to it triangle by triangle.
    if (convex) *convex = 0;
    // The clipper's contour takes a pointer to non-const data, which the const outline cannot
    // give.
    std::vector<double> outline = o.polygon;
    clip_contour_t oc{static_cast<int>(outline.size() / 2), outline.data(), 0};
    const clip_polygon_t op{1, &oc};
    double area = 0;
    // Triangles are measured one by one and their areas added, so places where projections
    // overlap, as with several levels of detail, count more than once. The sum is therefore no
    // measure of visible area, but it is near zero exactly when no triangle reaches noticeably
    // into the outline.
    for (const Triangle &t : triangles) {
        double xy[6];
        for (int c = 0; c < 3; ++c) {
            const osg::Vec3d w = t[c] * o.matrix;
            xy[2 * c] = w.x();
            xy[2 * c + 1] = w.y();
        }
        clip_contour_t tc{3, xy, 0};
        const clip_polygon_t tp{1, &tc};
        clip_polygon_t result{0, nullptr};
        if (convex) *convex += ConvexCoveredArea(xy, o.polygon);
        gpc_polygon_clip(CLIP_INTERSECTION, &tp, &op, &result);
        // The intersection may come back as several contours. ContourArea has no sign, so holes
        // are subtracted here.
        for (int r = 0; r < result.ncontour; ++r)
            area += (result.contours[r].hole ? -1 : 1) * ContourArea(result.contours[r]);
        // The result's contours are allocated by the clipper at each call and have to be released
        // for each triangle.
        gpc_free_polygon(&result);
    }
    return area;
}

// Shows one product layer alone (flag 3 dense, 4 TIN) and waits for its tiles.
void ShowOnly(StepRunner &steps, int flag, const std::string &name)
{
    steps.Do("show " + name + " alone", [flag] {
        // Exactly one of the four flags ends up set, so a drag afterwards has a single product
        // layer to select from.
        for (int f : {2, 3, 4, 5}) viewFlags[f] = f == flag;
        Frame().ReloadScene(false);
        // The pointer is placed over the canvas before the wheel turns, so that the notches reach
        // the view.
        MouseMove(ScreenCentre(&View()));
        for (int i = 0; i < 3; ++i) WheelNotch(true);
    });
    WaitPagerIdle(steps, name);
}

// Runs the same sequence for two layers: show it alone, select, keep the outline and the stored
// state, delete, wait for the tiles, compare. Dense points can be compared id by id. Triangles are
// compared by the area they cover inside the outline, since one that crosses it lies partly on
// each side.
TEST(SelectionRoad, DensePointsAndTinCutByOutlines)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kTin);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kTin, dir.path() / "t");
    ASSERT_FALSE(project.empty());
    struct Road {
        StoredOutline outline;
        std::set<int> rows;  // 0-based tiles the selection listed
        std::vector<std::vector<DensePoint>> denseBefore;
        std::vector<std::vector<Triangle>> tinBefore;
    };
    Expect(RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            auto road = std::make_shared<Road>();
            auto log = std::make_shared<ChainNotices>();
            steps.Do("start", [] { Stamp("start"); });
            OpenChainProject(steps, answers, log, project);
            steps.Do("the model page", [] {
                     Stamp("opened");
                     // Brings the first notebook page to the front. The next step waits until the
                     // canvas is really on the screen.
                     Frame().centreNotebook->SetSelection(0);
                 })
                .WaitFor("the model page drawn", [] { return View().IsShownOnScreen(); });

            // Dense points.
            ShowOnly(steps, 3, "the dense points");
            DragRectangle(steps, 0.4, 0.4, 0.6, 0.6);
            steps.WaitFor("dense points selected",
                          [] { return sceneSelection.kind == kSelectDensePoints && !sceneSelection.points.empty(); })
                .Do("the outline and the stored points before", [road, project] {
                    Stamp("dense selected");
                    road->outline = CopyOutline();
                    // For dense points the selection's id is used as a 1-based tile number, not as
                    // a point's id: 3 stands for row 2. The set folds repeated numbers into one
                    // row.
                    for (const SelectedPoint &p : sceneSelection.points) road->rows.insert(p.id - 1);
                    // Has to be read before Delete, as the same files hold the result afterwards.
                    road->denseBefore = StoredDense(project);
                    // An import that failed gives an empty list and stops this step here.
                    ASSERT_EQ(static_cast<int>(road->denseBefore.size()), g_context->ntile);
                    Screenshot("selection-dense-selected");
                })
                .Do("Delete, answered Yes", [&answers] {
                    answers.AnswerMessage(kDeletePoints, wxID_YES);
                    Key(WXK_DELETE);
                })
                .WaitFor("deleted", [] { return sceneSelection.kind == kSelectNone; }, 120);
            WaitPagerIdle(steps, "the dense points again");
            steps.Do("inside gone, everything else kept, tile by tile", [road, project] {
                Stamp("dense deleted and shown again");
                const std::vector<std::vector<DensePoint>> after = StoredDense(project);
                ASSERT_EQ(after.size(), road->denseBefore.size());
                size_t removed = 0;
                for (size_t t = 0; t < after.size(); ++t) {
                    std::vector<int> expected, got;
                    // A point is expected to stay if its tile was not listed or if it lies
                    // outside. A point inside the outline but in an unlisted tile must therefore
                    // still be there.
                    for (const DensePoint &p : road->denseBefore[t])
                        if (!road->rows.count(static_cast<int>(t)) || !road->outline.Inside(p.x, p.y, p.z))
                            expected.push_back(p.id);
                    for (const DensePoint &p : after[t]) got.push_back(p.id);
                    // Compares ids in stored order, so a deletion that reordered the remaining
                    // points would fail too.
                    EXPECT_EQ(got, expected) << "tile " << t;
                    removed += road->denseBefore[t].size() - after[t].size();
                }
                // Without this, a deletion that did nothing could pass if the outline held no
                // stored point.
                EXPECT_GT(removed, 0u);
                // The dense layer must again have one child per tile, so a tile that lost points
                // has to be shown again too.
                EXPECT_EQ(Scene().layerGroups[3]->getNumChildren(), static_cast<unsigned>(g_context->ntile));
                std::printf("dense deletion: %zu points removed from %zu tiles\n", removed, road->rows.size());
                Screenshot("selection-dense-deleted");
            });

            // The TIN.
            ShowOnly(steps, 4, "the TIN");
            DragRectangle(steps, 0.45, 0.4, 0.6, 0.55);
            steps.WaitFor("triangles selected",
                          [] { return sceneSelection.kind == kSelectTinTriangles && !sceneSelection.tileOutlines.empty(); })
                .Do("the outline and the stored TIN before", [road, project] {
                    Stamp("TIN selected");
                    road->outline = CopyOutline();
                    // The record still holds the rows of the dense deletion.
                    road->rows.clear();
                    // Tile numbers are 1-based here as well, while the stored lists are indexed
                    // from 0.
                    for (const TileOutline &t : sceneSelection.tileOutlines) road->rows.insert(t.tile - 1);
                    road->tinBefore = StoredTin(project);
                    ASSERT_EQ(static_cast<int>(road->tinBefore.size()), g_context->ntile);
                    double covered = 0;
                    for (int r : road->rows) covered += CoveredArea(road->tinBefore[r], road->outline);
                    std::printf("TIN before the cut: %.3f px2 inside\n", covered);
                    // Ensures there was something to cut: after it, less than 0.01 px² has to be
                    // left in each listed tile.
                    EXPECT_GT(covered, 100.0);
                    Screenshot("selection-tin-selected");
                })
                .Do("Delete, answered Yes", [&answers] {
                    answers.AnswerMessage(kDeleteTriangles, wxID_YES);
                    Key(WXK_DELETE);
                })
                .WaitFor("deleted", [] { return sceneSelection.kind == kSelectNone; }, 120);
            WaitPagerIdle(steps, "the TIN again");
            steps.Do("the listed tiles cover nothing inside, the others unchanged", [road, project] {
                Stamp("TIN cut and shown again");
                std::vector<std::vector<int>> levels;
                const std::vector<std::vector<Triangle>> after = StoredTin(project, &levels);
                ASSERT_EQ(after.size(), road->tinBefore.size());
                // Where what is left inside lies, by level of detail (when
                // anything is).
                for (int r : road->rows) {
                    double convex = 0;
                    // Prints nothing for a tile that both clippers find empty inside, with the
                    // same limit as the checks below.
                    if (CoveredArea(after[r], road->outline, &convex) < 0.01 && convex < 0.01) continue;
                    std::map<int, std::pair<int, double>> byLevel;
                    for (size_t k = 0; k < after[r].size(); ++k) {
                        // Measured one triangle at a time, so that its area can be booked under
                        // its own level. Areas below 1e-6 px² are ignored.
                        const double a = CoveredArea({after[r][k]}, road->outline);
                        if (a < 1e-6) continue;
                        ++byLevel[levels[r][k]].first;
                        byLevel[levels[r][k]].second += a;
                    }
                    for (const auto &[level, n] : byLevel)
                        std::printf("TIN tile %d level %d: %d triangles, %.3f px2 inside\n", r, level, n.first,
                                    n.second);
                }
                for (size_t t = 0; t < after.size(); ++t) {
                    if (road->rows.count(static_cast<int>(t))) {
                        double convex = 0;
                        const double clipped = CoveredArea(after[t], road->outline, &convex);
                        std::printf("TIN tile %zu after the cut: %.6f px2 inside (the test's own clipping %.6f)\n",
                                    t, clipped, convex);
                        // The small limit allows for rounding where new corners lie on the
                        // outline. Two independent clippers must agree, so an error in one of them
                        // does not hide a leftover.
                        EXPECT_LT(convex, 0.01) << "tile " << t;
                        EXPECT_LT(clipped, 0.01) << "tile " << t;
                        // A tile that lost its whole TIN would also cover nothing inside, so
                        // something must remain.
                        EXPECT_FALSE(after[t].empty()) << "tile " << t;
                    } else {
                        // Exact comparison of all corners in stored order: a tile that was not
                        // listed must come back unchanged.
                        EXPECT_EQ(after[t], road->tinBefore[t]) << "tile " << t;
                    }
                }
                Screenshot("selection-tin-deleted");
                Stamp("checked");
            });
        },
        {}, 600));
}

}  // namespace
