// The 3D view on copies of the block-small chain's projects, opened through
// "Open": what the layers hold, the tie points as drawn against the test's
// own rendering of the stored points, orbit, pan and zoom by simulated
// pointer input, the 2D orthophoto view's wheel and drag, and the DSM
// command ending the shown DSM before it frees its record.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gdal.h>
#include <gtest/gtest.h>
#include <osg/ComputeBoundsVisitor>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/MatrixTransform>
#include <osg/PagedLOD>
#include <osg/Texture2D>
#include <osg/TriangleIndexFunctor>
#include <scene/scene_tiles.h>
#include <scene/tile_names.h>
#include <osgDB/DatabasePager>
#include <wx/aui/auibook.h>
#include <wx/dataview.h>
#include <wx/progdlg.h>

#include <vexa.h>

#include "chain.h"
#include "commands/job_notices.h"
#include "frame/view_flags.h"
#include "offscreen_viewer.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/click_until.h"
#include "testing/processing_steps.h"
#include "testing/stored_products.h"
#include "testing/scene_steps.h"
#include "view/canvas/model_view.h"
#include "view/palette/model_tool_panel.h"
#include "view/manipulators/ortho_manipulator.h"
#include "view/picking/scene_pick.h"
#include "view/scene/frame_scene.h"

namespace {

using namespace varelto::gui_test;
namespace chain = varelto::test::chain;

FrameScene &Scene() { return *Frame().scene; }

// World to canvas pixels (x right, y down from the canvas's top-left).
struct Projection {
    osg::Matrixd vpw;
    int height = 0;
    osg::Vec3d operator()(const osg::Vec3d &world) const
    {
        const osg::Vec3d w = world * vpw;
        return osg::Vec3d(w.x(), height - w.y(), w.z());
    }
};

Projection CanvasProjection()
{
    const osg::Camera *camera = Scene().viewer->getCamera();
    Projection p;
    p.vpw = camera->getViewMatrix() * camera->getProjectionMatrix() * camera->getViewport()->computeWindowMatrix();
    p.height = static_cast<int>(camera->getViewport()->height());
    return p;
}

// The canvas as the screen shows it; pixels keep their canvas coordinates.
struct CanvasShot {
    ScreenShot shot;
    wxRect rect;
    Rgb At(int x, int y) const { return shot.At(rect.x + x, rect.y + y); }
};

CanvasShot GrabCanvas()
{
    ModelView *view = Frame().modelView;
    // The tool palette floats over the canvas: the pictures compared are the
    // scene's alone.
    Frame().toolPanel->Hide();
    Frame().RequestRender();
    view->Update();
    const wxRect r = ScreenClientRect(view);
    CanvasShot shot{ScreenShot::Grab(r.x, r.y, r.width, r.height), r};
    Frame().toolPanel->Show();
    return shot;
}

// The stored tie points with a computed position.
std::vector<osg::Vec3d> StoredTiePoints()
{
    std::vector<osg::Vec3d> points;
    for (int i = 0; i < g_context->nwpt; ++i)
        if (g_context->wpt[i].coord) points.emplace_back(g_context->wpt[i].x, g_context->wpt[i].y, g_context->wpt[i].z);
    return points;
}

int Diff(const Rgb &a, const Rgb &b)
{
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// A few idle frames after the state changed.
void WaitFrames(StepRunner &steps, const std::string &name, int frames = 3)
{
    auto start = std::make_shared<long>(0);
    steps.Do("count frames for " + name, [start] { *start = Frame().modelView->FrameCount(); })
        .WaitFor(name + " drawn", [start, frames] { return Frame().modelView->FrameCount() >= *start + frames; });
}

// Screen point of a project tree row's check box (found on the screen: the
// first pixel of the row's middle line that differs from its background).
wxPoint TreeCheckBox(const char *row)
{
    wxTreeListCtrl *tree = Frame().projectTree;
    wxTreeListItem item;
    for (wxTreeListItem i = tree->GetFirstItem(); i.IsOk(); i = tree->GetNextItem(i))
        if (tree->GetItemText(i, 0).StartsWith(row)) item = i;
    EXPECT_TRUE(item.IsOk()) << row;
    wxDataViewCtrl *view = tree->GetDataView();
    view->EnsureVisible(wxDataViewItem(item.GetID()));
    const wxRect cell = view->GetItemRect(wxDataViewItem(item.GetID()), view->GetColumn(0));
    const wxPoint origin = view->GetMainWindow()->ClientToScreen(wxPoint(0, 0));
    const int y = origin.y + cell.y + cell.height / 2;
    const ScreenShot shot = ScreenShot::Grab();
    const Rgb background = shot.At(origin.x + cell.x + 1, y);
    for (int x = origin.x + cell.x + 1; x < origin.x + cell.GetRight(); ++x)
        if (Diff(shot.At(x, y), background) > 13) return wxPoint(x + view->FromDIP(6), y);
    ADD_FAILURE() << "no check box in " << row;
    return origin;
}

// Clicks a row's check box until its view flag is `on`.
void ToggleRow(StepRunner &steps, const char *row, int flag, bool on)
{
    steps.WaitFor(std::string("switch ") + row, [row, flag, on] {
        if (viewFlags[flag] == on) return true;
        Click(TreeCheckBox(row));
        Pump(200);
        return viewFlags[flag] == on;
    }, 60);
}

ChildResult RunOpen(const std::function<void(StepRunner &, DialogAnswers &)> &build)
{
    return RunScenario(build, {}, 400);
}

void Expect(const ChildResult &result) { EXPECT_TRUE(result.exited && result.status == 0) << result.Describe(); }

}  // namespace

TEST(SceneView, OrientedBlockCamerasTiePointsOrbitPanZoom)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "oriented");
    ASSERT_FALSE(project.empty());
    auto log = std::make_shared<ChainNotices>();
    Expect(RunOpen([&](StepRunner &steps, DialogAnswers &answers) {
        OpenChainProject(steps, answers, log, project);
        steps.Do("the model page", [] { Frame().centreNotebook->SetSelection(0); });
        WaitFrames(steps, "the opened block");
        steps.Do("layers of the opened block", [] {
            int oriented = 0;
            for (int i = 0; i < g_context->npht; ++i) oriented += g_context->pht[i].scale == 1;
            EXPECT_GE(oriented, 20);
            osg::Switch *sw = Scene().layerSwitch.get();
            // The loading job's end sets the tree's "Raw pos position"; the
            // recorded positions show when it is set and the project uses
            // them, one marker per photo with a recorded position.
            EXPECT_TRUE(viewFlags[0]);
            EXPECT_EQ(sw->getChildValue(Scene().layerGroups[0].get()),
                      viewFlags[0] && g_context->poscfg.usepos != 0);
            int recorded = 0;
            for (int i = 0; i < g_context->npht; ++i) {
                const exori_t &pos = g_context->pht[i].pos;
                recorded += pos.xs != 0 || pos.ys != 0 || pos.zs != 0;
            }
            std::printf("usepos %d, %d photos with a recorded position\n", g_context->poscfg.usepos, recorded);
            if (g_context->poscfg.usepos) {
                EXPECT_EQ(Scene().layerGroups[0]->getNumChildren(), static_cast<unsigned>(recorded));
            }
            EXPECT_TRUE(sw->getChildValue(Scene().layerGroups[1].get()));
            ASSERT_EQ(Scene().layerGroups[1]->getNumChildren(), static_cast<unsigned>(oriented));
            for (unsigned i = 0; i < Scene().layerGroups[1]->getNumChildren(); ++i)
                EXPECT_NE(dynamic_cast<osg::MatrixTransform *>(Scene().layerGroups[1]->getChild(i)), nullptr);
            ASSERT_EQ(Scene().layerGroups[2]->getNumChildren(), 1u);
            const osg::Geode *cloud = Scene().layerGroups[2]->getChild(0)->asGeode();
            ASSERT_NE(cloud, nullptr);
            ASSERT_EQ(cloud->getNumDrawables(), 1u);
            EXPECT_EQ(cloud->getDrawable(0)->asGeometry()->getVertexArray()->getNumElements(),
                      StoredTiePoints().size());
            // Every marker's projection centre is its photo's, through the
            // node path, to the micrometre.
            int k = 0;
            for (int i = 0; i < g_context->npht; ++i) {
                if (g_context->pht[i].scale != 1) continue;
                const osg::Node *marker = Scene().layerGroups[1]->getChild(k++)->asGroup()->getChild(0);
                const osg::Vec3d centre = osg::Vec3d() * osg::computeLocalToWorld(marker->getParentalNodePaths()[0]);
                const exori_t &o = g_context->pht[i].ori;
                EXPECT_LT((centre - osg::Vec3d(o.xs, o.ys, o.zs)).length(), 1e-6) << i;
                // So are the frustum's corners: the rotation of the stored
                // orientation applied to the local corner, plus the centre.
                const osg::Geometry *lines = marker->asGeode()->getDrawable(1)->asGeometry();
                ASSERT_NE(lines, nullptr);
                const auto *local = dynamic_cast<const osg::Vec3Array *>(lines->getVertexArray());
                ASSERT_NE(local, nullptr);
                ASSERT_GE(local->size(), 8u);
                const osg::Matrixd world = osg::computeLocalToWorld(marker->getParentalNodePaths()[0]);
                double r[9];
                direction_cos(o.phi, o.omega, o.kapa, r);
                for (int c = 0; c < 4; ++c) {
                    const osg::Vec3d p = (*local)[2 * c + 1];
                    const osg::Vec3d want(r[0] * p.x() + r[1] * p.y() + r[2] * p.z() + o.xs,
                                          r[3] * p.x() + r[4] * p.y() + r[5] * p.z() + o.ys,
                                          r[6] * p.x() + r[7] * p.y() + r[8] * p.z() + o.zs);
                    EXPECT_LT((p * world - want).length(), 1e-6) << i << " corner " << c;
                }
            }
            ScreenShot::Grab().Save("scene-oriented-block");
        });

        ToggleRow(steps, "Raw pos position", 0, false);
        ToggleRow(steps, "Calibrated position", 1, false);
        WaitFrames(steps, "the tie points alone");
        steps.Do("tie points as the stored points project", [] {
            EXPECT_FALSE(Scene().layerSwitch->getChildValue(Scene().layerGroups[0].get()));
            EXPECT_FALSE(Scene().layerSwitch->getChildValue(Scene().layerGroups[1].get()));
            const CanvasShot shot = GrabCanvas();
            shot.shot.Save("scene-oriented-tie-points");
            const Projection project = CanvasProjection();
            const int w = shot.rect.width, h = shot.rect.height;
            // The test's own rendering: squares of the point size (4 px in the
            // points' own colours for reconstruction projects, else 6 px of
            // grey) over the clear colour, pixel centres inside the square,
            // nearest drawn last.
            const bool own = g_context->type == 2;
            const double half = own ? 2 : 3;
            struct Drawn {
                osg::Vec3d at;
                Rgb colour;
            };
            std::vector<Drawn> drawn;
            for (int k = 0; k < g_context->nwpt; ++k) {
                const wpt_t &p = g_context->wpt[k];
                if (!p.coord) continue;
                const osg::Vec3d at = osg::Vec3d(p.x, p.y, p.z) * project.vpw;
                if (at.z() < 0 || at.z() > 1) continue;
                drawn.push_back({at, own ? Rgb{p.red, p.green, p.blue} : Rgb{204, 204, 204}});
            }
            std::sort(drawn.begin(), drawn.end(), [](const Drawn &a, const Drawn &b) { return a.at.z() > b.at.z(); });
            std::vector<int> mine(static_cast<size_t>(w) * h, -1);
            std::vector<Rgb> colours;
            for (const Drawn &d : drawn) {
                colours.push_back(d.colour);
                for (int j = static_cast<int>(std::floor(d.at.y() - half - 1)); j <= d.at.y() + half; ++j)
                    for (int i = static_cast<int>(std::floor(d.at.x() - half - 1)); i <= d.at.x() + half; ++i) {
                        if (i < 0 || j < 0 || i >= w || j >= h) continue;
                        if (i + 0.5 < d.at.x() - half || i + 0.5 >= d.at.x() + half || j + 0.5 < d.at.y() - half ||
                            j + 0.5 >= d.at.y() + half)
                            continue;
                        mine[static_cast<size_t>(h - 1 - j) * w + i] = static_cast<int>(colours.size() - 1);
                    }
            }
            const Rgb clear{18, 22, 28};
            long points = 0, pointsMatched = 0, others = 0, othersDrawn = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const Rgb c = shot.At(x, y);
                    const int k = mine[static_cast<size_t>(y) * w + x];
                    if (k >= 0) {
                        ++points;
                        pointsMatched += Diff(c, colours[k]) <= 2;
                    } else {
                        ++others;
                        othersDrawn += Diff(c, clear) > 2;
                    }
                }
            std::printf("tie points: %ld of %ld pixels match, %ld of %ld others drawn\n", pointsMatched, points,
                        othersDrawn, others);
            ASSERT_GT(points, 1000);
            EXPECT_GE(pointsMatched, 0.99 * points);
            EXPECT_LE(othersDrawn, 0.01 * others);
        });

        // Closer, so that more tie points stand alone on the screen.
        steps.Do("six notches closer", [] {
            MouseMove(ScreenCentre(Frame().modelView));
            for (int i = 0; i < 6; ++i) WheelNotch(true);
        });
        WaitFrames(steps, "the closer view");
        steps.Do("isolated tie points picked at their projections", [] {
            const Projection project = CanvasProjection();
            const double w = Scene().viewer->getCamera()->getViewport()->width();
            std::vector<std::pair<int, osg::Vec3d>> shown;  // index, projection
            for (int i = 0; i < g_context->nwpt; ++i) {
                const wpt_t &p = g_context->wpt[i];
                if (p.coord) shown.emplace_back(i, project(osg::Vec3d(p.x, p.y, p.z)));
            }
            // Whether no shown tie point but `k` lies within `r` px of (x, y).
            const auto clear = [&shown](size_t k, double x, double y, double r) {
                for (size_t m = 0; m < shown.size(); ++m)
                    if (m != k && std::hypot(shown[m].second.x() - x, shown[m].second.y() - y) < r) return false;
                return true;
            };
            int tried = 0, edges = 0;
            for (size_t k = 0; k < shown.size() && tried < 50; ++k) {
                const osg::Vec3d at = shown[k].second;
                if (at.x() < 20 || at.y() < 20 || at.x() > w - 20 || at.y() > project.height - 20) continue;
                if (!clear(k, at.x(), at.y(), 16)) continue;
                ++tried;
                const wpt_t &p = g_context->wpt[shown[k].first];
                ScenePoint hit;
                ASSERT_EQ(PickScenePoint(Scene(), g_context, at.x(), at.y(), &hit), p.id);
                EXPECT_EQ(hit.source, 2);
                EXPECT_EQ(hit.x, p.x);
                EXPECT_EQ(hit.y, p.y);
                EXPECT_EQ(hit.z, p.z);
                // 15.9 px away still hits, 16 px misses, where no other
                // point is near the cursor.
                for (const osg::Vec2d dir : {osg::Vec2d(1, 0), osg::Vec2d(-1, 0), osg::Vec2d(0, 1), osg::Vec2d(0, -1)}) {
                    const osg::Vec2d in = osg::Vec2d(at.x(), at.y()) + dir * 15.9;
                    // 16 px, rounding of the sum aside.
                    const osg::Vec2d out = osg::Vec2d(at.x(), at.y()) + dir * (16.0 + 1e-9);
                    if (!clear(k, out.x(), out.y(), 16.5)) continue;
                    ScenePoint edge;
                    EXPECT_EQ(PickScenePoint(Scene(), g_context, in.x(), in.y(), &edge), p.id);
                    EXPECT_EQ(PickScenePoint(Scene(), g_context, out.x(), out.y(), &edge), 0);
                    ++edges;
                }
            }
            EXPECT_GT(edges, 20);
            EXPECT_EQ(tried, 50);
        });

        // Zoom with the wheel until a pixel at the tie point nearest the
        // centre is 1 cm or less.
        auto nearest = std::make_shared<osg::Vec3d>();
        steps.Do("pointer over the view", [] { MouseMove(ScreenCentre(Frame().modelView)); })
            .WaitFor("zoomed to a centimetre per pixel", [nearest] {
                const Projection project = CanvasProjection();
                const osg::Camera *camera = Scene().viewer->getCamera();
                const double cx = camera->getViewport()->width() / 2, cy = camera->getViewport()->height() / 2;
                double best = 1e30;
                for (const osg::Vec3d &p : StoredTiePoints()) {
                    const osg::Vec3d at = project(p);
                    const double d = std::hypot(at.x() - cx, at.y() - cy);
                    if (at.z() > 0 && at.z() < 1 && d < best) best = d, *nearest = p;
                }
                // Size of one pixel at the point's distance from the eye.
                osg::Vec3d eye, centre, up;
                camera->getViewMatrixAsLookAt(eye, centre, up);
                double fovy, aspect, zn, zf;
                camera->getProjectionMatrixAsPerspective(fovy, aspect, zn, zf);
                const double pixel = 2 * (*nearest - eye).length() * std::tan(osg::DegreesToRadians(fovy) / 2) /
                                     camera->getViewport()->height();
                if (pixel <= 0.01 && best < 100) return true;
                WheelNotch(true);
                Pump(50);
                return false;
            }, 120);
        WaitFrames(steps, "the zoomed view");
        steps.Do("the nearest tie point within a pixel of its projection", [nearest] {
            const CanvasShot shot = GrabCanvas();
            shot.shot.Save("scene-oriented-zoomed");
            const osg::Vec3d at = CanvasProjection()(*nearest);
            // Centre of the drawn square around the projection.
            double sx = 0, sy = 0;
            int n = 0;
            for (int y = static_cast<int>(at.y()) - 8; y <= at.y() + 8; ++y)
                for (int x = static_cast<int>(at.x()) - 8; x <= at.x() + 8; ++x)
                    if (x >= 0 && y >= 0 && x < shot.rect.width && y < shot.rect.height &&
                        Diff(shot.At(x, y), Rgb{18, 22, 28}) > 2)
                        sx += x + 0.5, sy += y + 0.5, ++n;
            ASSERT_GE(n, 9) << at.x() << "," << at.y();
            EXPECT_NEAR(sx / n, at.x(), 1.0);
            EXPECT_NEAR(sy / n, at.y(), 1.0);
        });

        // Orbit with the left button, pan with the right one: the view moves.
        auto before = std::make_shared<osg::Matrixd>();
        const auto drag = [](int button, int dx, int dy) {
            const wxPoint c = ScreenCentre(Frame().modelView);
            MouseMove(c);
            ButtonDown(button);
            for (int i = 1; i <= 8; ++i) MouseMove(c + wxPoint(dx * i / 8, dy * i / 8));
            ButtonUp(button);
        };
        steps.Do("orbit", [before, drag] {
            *before = Scene().viewer->getCamera()->getViewMatrix();
            drag(1, 120, 40);
        });
        WaitFrames(steps, "the orbited view");
        steps.Do("the view turned", [before] {
            const osg::Quat q0 = before->getRotate(), q1 = Scene().viewer->getCamera()->getViewMatrix().getRotate();
            EXPECT_GT((q0.asVec4() - q1.asVec4()).length(), 1e-3);
            ScreenShot::Grab().Save("scene-oriented-orbited");
        });
        // A click ends the orbit's throw before the pan.
        steps.Do("stop the orbit", [] { Click(ScreenCentre(Frame().modelView)); });
        WaitFrames(steps, "the stopped view");
        steps.Do("pan", [before, drag] {
            *before = Scene().viewer->getCamera()->getViewMatrix();
            drag(3, 100, 0);
        });
        WaitFrames(steps, "the panned view");
        steps.Do("the view slid without turning", [before] {
            const osg::Matrixd now = Scene().viewer->getCamera()->getViewMatrix();
            const osg::Quat q0 = before->getRotate(), q1 = now.getRotate();
            EXPECT_LT((q0.asVec4() - q1.asVec4()).length(), 1e-9);
            EXPECT_GT((now.getTrans() - before->getTrans()).length(), 1e-4);
        });

        // The orientation preview: a snapshot of three oriented photos
        // re-homes the view, one of four keeps it; each counts as drawn.
        steps.Do("stop the pan", [] { Click(ScreenCentre(Frame().modelView)); });
        WaitFrames(steps, "the still view");
        const auto preview = [](int oriented) {
            auto snapshot = std::make_shared<OrientationPreviewSnapshot>();
            for (int i = 0; i < g_context->npht && static_cast<int>(snapshot->cameras.size()) < oriented; ++i) {
                const exori_t &o = g_context->pht[i].ori;
                if (g_context->pht[i].scale == 1)
                    snapshot->cameras.push_back({i, o.xs, o.ys, o.zs, o.phi, o.omega, o.kapa, 0});
            }
            snapshot->orientedCount = static_cast<int>(snapshot->cameras.size());
            for (const osg::Vec3d &p : StoredTiePoints()) snapshot->points.push_back({p.x(), p.y(), p.z(), 200, 0, 0});
            return snapshot;
        };
        for (const int oriented : {3, 4}) {
            const std::string name = std::to_string(oriented) + " oriented photos";
            steps.Do("preview of " + name, [before, preview, oriented] {
                *before = Scene().viewer->getCamera()->getViewMatrix();
                Frame().previewPending.store(true);
                Frame().ShowOrientationPreview(preview(oriented));
                EXPECT_FALSE(Frame().previewPending.load());
                EXPECT_EQ(Scene().layerGroups[1]->getNumChildren(), static_cast<unsigned>(oriented));
            });
            WaitFrames(steps, "the preview of " + name);
            steps.Do("the view after the preview of " + name, [before, oriented] {
                const osg::Matrixd now = Scene().viewer->getCamera()->getViewMatrix();
                if (oriented <= 3)
                    EXPECT_FALSE(now == *before);
                else
                    EXPECT_TRUE(now == *before);
            });
        }
    }));
}

namespace {

OrthoManipulator *Ortho() { return dynamic_cast<OrthoManipulator *>(Scene().viewer->getCameraManipulator()); }

// Pager idle and a few frames drawn since.
void WaitPagerIdle(StepRunner &steps, const std::string &name)
{
    WaitMainPagerIdle(steps, name + ": pager idle");
    WaitFrames(steps, name, 5);
}

// The shift (dx, dy) in canvas pixels that best lays `before` onto `after`
// (after(x + dx, y + dy) = before(x, y)), searched around the expected one.
wxPoint PictureShift(const CanvasShot &before, const CanvasShot &after, wxPoint expected, int reach)
{
    const int w = before.rect.width, h = before.rect.height;
    double best = 1e30;
    wxPoint shift;
    for (int dy = expected.y - reach; dy <= expected.y + reach; ++dy)
        for (int dx = expected.x - reach; dx <= expected.x + reach; ++dx) {
            double sum = 0;
            long n = 0;
            for (int y = h / 4; y < 3 * h / 4; y += 2)
                for (int x = w / 4; x < 3 * w / 4; x += 2) {
                    const int x2 = x + dx, y2 = y + dy;
                    if (x2 < 0 || y2 < 0 || x2 >= w || y2 >= h) continue;
                    const Rgb a = before.At(x, y), b = after.At(x2, y2);
                    sum += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
                    ++n;
                }
            if (n > 0 && sum / n < best) best = sum / n, shift = wxPoint(dx, dy);
        }
    return shift;
}

}  // namespace

namespace {

// A paged product's layer: one paged node per tile, child i naming tile i of
// the product's kind.
void ExpectOnePagedNodePerTile(int layer, int kind, int tiles)
{
    osg::Group *group = Scene().layerGroups[layer].get();
    ASSERT_GT(tiles, 0);
    ASSERT_EQ(group->getNumChildren(), static_cast<unsigned>(tiles));
    for (unsigned i = 0; i < group->getNumChildren(); ++i) {
        const auto *node = dynamic_cast<const osg::PagedLOD *>(group->getChild(i));
        ASSERT_NE(node, nullptr) << i;
        ASSERT_GT(node->getNumFileNames(), 0u) << i;
        qvb_scene::ParsedName name;
        ASSERT_TRUE(qvb_scene::parse_tile_name(node->getFileName(node->getNumFileNames() - 1), &name)) << i;
        EXPECT_EQ(name.kind, kind) << i;
        EXPECT_EQ(name.tile, static_cast<int>(i));
    }
}

// A reload with the layer shown keeps its nodes and their names: nothing is
// imported again (a new import registers the layer under new names).
void ExpectReloadImportsNothing(int layer)
{
    osg::Group *group = Scene().layerGroups[layer].get();
    std::vector<const osg::Node *> before;
    for (unsigned i = 0; i < group->getNumChildren(); ++i) before.push_back(group->getChild(i));
    ASSERT_FALSE(before.empty());
    const std::string name = static_cast<const osg::PagedLOD *>(before[0])->getFileName(0);
    Frame().ReloadScene(false);
    ASSERT_EQ(group->getNumChildren(), before.size());
    for (unsigned i = 0; i < group->getNumChildren(); ++i) EXPECT_EQ(group->getChild(i), before[i]) << i;
    EXPECT_EQ(static_cast<const osg::PagedLOD *>(group->getChild(0))->getFileName(0), name);
    EXPECT_TRUE(Scene().layerSwitch->getChildValue(group));
}

// The recorded and oriented cameras and the tie points off, so that the
// canvas shows the product alone.
void HideCamerasAndTiePoints(StepRunner &steps)
{
    ToggleRow(steps, "Raw pos position", 0, false);
    ToggleRow(steps, "Calibrated position", 1, false);
    ToggleRow(steps, "Sparse point", 2, false);
}

// The 3D view brought onto a layer as a user would: dragged with the right
// button until the sphere around what the layer draws is at the canvas's centre, then
// wheeled closer until its radius spans `fill` of the canvas's height.
void CentreAndZoomOn(StepRunner &steps, int layer, double fill)
{
    const auto sphere = [layer] {
        // The drawn content's box: the tiles' own bounds span the whole
        // tiling grid.
        osg::ComputeBoundsVisitor drawn;
        Scene().layerGroups[layer]->accept(drawn);
        const osg::BoundingSphere b(drawn.getBoundingBox());
        const Projection p = CanvasProjection();
        const osg::Vec3d c = p(b.center());
        osg::Vec3d eye, centre, up;
        Scene().viewer->getCamera()->getViewMatrixAsLookAt(eye, centre, up);
        const osg::Vec3d side = (centre - eye) ^ up;
        const osg::Vec3d edge = p(osg::Vec3d(b.center()) + side * (b.radius() / side.length()));
        return std::make_pair(c, std::hypot(edge.x() - c.x(), edge.y() - c.y()));
    };
    steps.WaitFor("the layer at the centre", [sphere] {
        const wxPoint middle = ScreenCentre(Frame().modelView);
        const wxRect r = ScreenClientRect(Frame().modelView);
        const osg::Vec3d at = sphere().first;
        const int dx = r.x + static_cast<int>(at.x()) - middle.x, dy = r.y + static_cast<int>(at.y()) - middle.y;
        if (std::hypot(dx, dy) < 16) return true;
        const wxPoint from = middle + wxPoint(std::clamp(dx, -200, 200), std::clamp(dy, -200, 200));
        MouseMove(from);
        ButtonDown(3);
        for (int i = 1; i <= 8; ++i) MouseMove(from + wxPoint((middle.x - from.x) * i / 8, (middle.y - from.y) * i / 8));
        Pump(100);
        ButtonUp(3);
        Pump(100);
        // A click ends the pan's throw.
        Click(middle);
        Pump(200);
        return false;
    }, 60);
    steps.WaitFor("the layer close", [sphere, fill] {
        if (sphere().second >= fill * Scene().viewer->getCamera()->getViewport()->height()) return true;
        MouseMove(ScreenCentre(Frame().modelView));
        WheelNotch(true);
        Pump(100);
        return false;
    }, 60);
}

// The open project read again into a context of the test's own, with the
// DSM's layout, for OpenSceneGraph's own viewer.
struct PeerProject {
    vexa_t ctx;
    dsm_t dsm;
    bool ok = false;
    explicit PeerProject(const std::string &path)
    {
        std::memset(&ctx, 0, sizeof ctx);
        std::memset(&dsm, 0, sizeof dsm);
        vexa_init(&ctx);
        ok = vexa_import(&ctx, path.c_str(), 0) > 0;
        if (ok) vexa_import_tile(&ctx);
        if (ok) vexa_import_dsm(&ctx, &dsm);
    }
    ~PeerProject()
    {
        for (int kind = 0; kind < qvb_scene::kLayerKinds; ++kind) osg_end_import_qvb(&ctx, kind, nullptr);
        vexa_free_dsm(&dsm);
        vexa_final(&ctx);
    }
    PeerProject(const PeerProject &) = delete;
    PeerProject &operator=(const PeerProject &) = delete;
};

using PeerImport = std::function<int(PeerProject &, osg::ref_ptr<osg::Group>, wxProgressDialog &)>;

// The view's canvas against OpenSceneGraph's own viewer (off-screen, its
// own pager) paging the same product's tiles, imported by the library into a
// group of its own, under the layer's transform and states and the view's
// lights, with the view camera's matrices and cull settings: at least 99 %
// of the canvas pixels within 3 levels.
void ExpectCanvasAsOsgViewerDrawsIt(const std::string &project, int layer, const PeerImport &import,
                                    const std::string &name)
{
    const CanvasShot shot = GrabCanvas();
    shot.shot.Save("scene-" + name);
    const osg::Camera *camera = Scene().viewer->getCamera();
    const int w = static_cast<int>(camera->getViewport()->width()), h = static_cast<int>(camera->getViewport()->height());
    ASSERT_EQ(w, shot.rect.width);
    ASSERT_EQ(h, shot.rect.height);

    PeerProject peer(project);
    ASSERT_TRUE(peer.ok);
    osg::ref_ptr<osg::Group> tiles = new osg::Group;
    {
        wxProgressDialog progress("Progress", "Loading", 1000);
        ASSERT_EQ(import(peer, tiles, progress), 1);
    }
    ASSERT_EQ(tiles->getNumChildren(), Scene().layerGroups[layer]->getNumChildren());
    const osg::MatrixTransform *shown = Scene().layerGroups[layer].get();
    osg::ref_ptr<osg::MatrixTransform> transform = new osg::MatrixTransform(shown->getMatrix());
    transform->setStateSet(const_cast<osg::StateSet *>(shown->getStateSet()));
    transform->addChild(tiles);
    osg::ref_ptr<osg::Group> layers = new osg::Group;
    layers->setStateSet(Scene().layerSwitch->getStateSet());
    layers->addChild(transform);
    osg::ref_ptr<osg::Group> root = new osg::Group;
    root->setStateSet(Scene().sceneRoot->getStateSet());
    root->addChild(layers);
    root->addChild(osg::clone(Scene().sceneLayers->LightGroup(), osg::CopyOp::DEEP_COPY_ALL));

    osg::ref_ptr<osg::GraphicsContext> gc = qvb_test::offscreen_context(w, h);
    ASSERT_TRUE(gc.valid());
    osg::ref_ptr<osg::Image> drawn;
    {
        osg::ref_ptr<osgViewer::Viewer> viewer = new osgViewer::Viewer;
        viewer->setThreadingModel(osgViewer::ViewerBase::SingleThreaded);
        osg::Camera *own = viewer->getCamera();
        own->setGraphicsContext(gc);
        own->setViewport(0, 0, w, h);
        own->setCullSettings(*camera);
        if (camera->getStateSet()) own->setStateSet(new osg::StateSet(*camera->getStateSet()));
        own->setClearColor(camera->getClearColor());
        own->setProjectionMatrix(camera->getProjectionMatrix());
        own->setViewMatrix(camera->getViewMatrix());
        viewer->setSceneData(root);
        viewer->realize();
        EXPECT_TRUE(qvb_test::frame_until_idle(*viewer)) << name;
        drawn = qvb_test::read_pixels(*gc, w, h);
        viewer->setSceneData(nullptr);
    }
    gc = nullptr;
    root = nullptr;
    tiles = nullptr;

    wxImage picture(w, h);
    long same = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned char *p = drawn->data(x, h - 1 - y);
            picture.SetRGB(x, y, p[0], p[1], p[2]);
            same += Diff(shot.At(x, y), Rgb{p[0], p[1], p[2]}) <= 3;
        }
    picture.SaveFile(wxString::FromUTF8(ScreenshotFolder() + "/scene-" + name + "-osgviewer.png"), wxBITMAP_TYPE_PNG);
    const long all = static_cast<long>(w) * h;
    std::printf("%s: %ld of %ld canvas pixels within 3 levels of OpenSceneGraph's viewer\n", name.c_str(), same, all);
    EXPECT_GE(same, 0.99 * all) << name;
}

// The world triangles of a layer as the view's cull draws it: through each
// paged node only the child whose range holds the eye's distance (the last
// loaded one while that child is not), as OpenSceneGraph's own traversal
// chooses with the camera's eye and level-of-detail scale.
class DisplayedTriangles : public osg::NodeVisitor {
public:
    DisplayedTriangles(const osg::Vec3d &eye, double lodScale)
        : osg::NodeVisitor(TRAVERSE_ACTIVE_CHILDREN), eye_(eye), lodScale_(lodScale)
    {
    }
    float getDistanceToViewPoint(const osg::Vec3 &pos, bool useLodScale) const override
    {
        const osg::Vec3d local = eye_ * osg::Matrixd::inverse(osg::computeLocalToWorld(getNodePath()));
        return static_cast<float>((osg::Vec3d(pos) - local).length() * (useLodScale ? lodScale_ : 1.0));
    }
    void apply(osg::Geometry &geometry) override
    {
        const osg::Array *array = geometry.getVertexArray();
        if (!array) return;
        const osg::Matrixd world = osg::computeLocalToWorld(getNodePath());
        const auto vertex = [array](unsigned i) {
            if (const auto *d = dynamic_cast<const osg::Vec3dArray *>(array)) return osg::Vec3d((*d)[i]);
            return osg::Vec3d((*static_cast<const osg::Vec3Array *>(array))[i]);
        };
        struct Collect {
            std::vector<unsigned> *indices;
            void operator()(unsigned a, unsigned b, unsigned c) const { indices->insert(indices->end(), {a, b, c}); }
        };
        osg::TriangleIndexFunctor<Collect> collect;
        std::vector<unsigned> indices;
        collect.indices = &indices;
        geometry.accept(collect);
        for (unsigned i : indices)
            if (i < array->getNumElements()) corners.push_back(vertex(i) * world);
            else corners.push_back(osg::Vec3d(NAN, NAN, NAN));
    }
    std::vector<osg::Vec3d> corners;  // three a triangle

private:
    osg::Vec3d eye_;
    double lodScale_;
};

// Single-precision vertices step 0.5 m at the block's northings: every
// loaded tile's positions are within 10 km of the layer's own origin (a
// float step of 1 mm at most), which the layer's transform carries.
void ExpectTilesNearTheLayerOrigin(int layer)
{
    struct Largest : osg::NodeVisitor {
        Largest() : osg::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}
        void apply(osg::Geometry &g) override
        {
            if (const auto *v = dynamic_cast<const osg::Vec3dArray *>(g.getVertexArray()))
                for (const osg::Vec3d &p : *v) largest = std::max(largest, p.length()), ++count;
        }
        double largest = 0;
        long count = 0;
    } local;
    osg::MatrixTransform *group = Scene().layerGroups[layer].get();
    for (unsigned i = 0; i < group->getNumChildren(); ++i) group->getChild(i)->accept(local);
    std::printf("layer %d: %ld loaded positions, at most %.1f m from the layer's origin (%.1f, %.1f, %.1f)\n", layer,
                local.count, local.largest, group->getMatrix().getTrans().x(), group->getMatrix().getTrans().y(),
                group->getMatrix().getTrans().z());
    EXPECT_GT(local.count, 0);
    EXPECT_LT(local.largest, 1e4);
}

// The distance from p to the triangle abc.
double TriangleDistance(const osg::Vec3d &p, const osg::Vec3d &a, const osg::Vec3d &b, const osg::Vec3d &c)
{
    const auto segment = [&p](const osg::Vec3d &u, const osg::Vec3d &v) {
        const osg::Vec3d e = v - u;
        const double t = e.length2() > 0 ? std::clamp((p - u) * e / e.length2(), 0.0, 1.0) : 0.0;
        return (u + e * t - p).length();
    };
    const osg::Vec3d n = (b - a) ^ (c - a);
    const double edges = std::min({segment(a, b), segment(b, c), segment(c, a)});
    if (n.length2() == 0) return edges;
    const osg::Vec3d q = p - n * (((p - a) * n) / n.length2());
    const bool inside = ((b - a) ^ (q - a)) * n >= 0 && ((c - b) ^ (q - b)) * n >= 0 && ((a - c) ^ (q - c)) * n >= 0;
    return inside ? (p - q).length() : edges;
}

}  // namespace

struct PagedFixture {
    const char *step;
    const char *row;   // the project tree's row
    int flag, layer, kind;
    bool compare;      // against OpenSceneGraph's own viewer
};

void PrintTo(const PagedFixture &fixture, std::ostream *out) { *out << fixture.step; }

class PagedProduct : public testing::TestWithParam<PagedFixture> {};

// The heaviest of these scenarios on two cores: disabled in the CI run (its
// GUI programs have a time budget), run by hand with every check by
// scripts/view_scenarios.sh.
TEST(SceneView, DISABLED_OrthoProductsPagedAndThe2DViewFollowsThePointer)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOrtho, dir.path() / "ortho");
    ASSERT_FALSE(project.empty());
    auto log = std::make_shared<ChainNotices>();
    Expect(RunOpen([&](StepRunner &steps, DialogAnswers &answers) {
        OpenChainProject(steps, answers, log, project);
        steps.Do("the model page", [] { Frame().centreNotebook->SetSelection(0); });
        HideCamerasAndTiePoints(steps);
        ToggleRow(steps, "Digital surface model(DSM)", 6, true);
        WaitPagerIdle(steps, "the DSM");
        steps.Do("one paged node per DSM tile, a second reload imports nothing", [] {
            const dsm_t &dsm = Frame().dsm;
            ExpectOnePagedNodePerTile(4, qvb_scene::kDsmLayer, dsm.nx * dsm.ny);
            ExpectReloadImportsNothing(4);
            EXPECT_TRUE(qvb_scene::layer_registered(g_context, qvb_scene::kDsmLayer, &Frame().dsm));
            ScreenShot::Grab().Save("scene-ortho-dsm");
            MouseMove(ScreenCentre(Frame().modelView));
            for (int i = 0; i < 8; ++i) WheelNotch(true);
        });
        WaitPagerIdle(steps, "the DSM closer");
        steps.Do("the DSM drawn as OpenSceneGraph's viewer draws it", [project] {
            ExpectCanvasAsOsgViewerDrawsIt(project, 4,
                                           [](PeerProject &peer, osg::ref_ptr<osg::Group> group,
                                              wxProgressDialog &progress) {
                                               return osg_import_dsm(&peer.ctx, &peer.dsm, group, progress);
                                           },
                                           "ortho-dsm-closer");
        });
        // The 2D DSM view's height readout at 50 canvas points whose stored
        // cell lies amid cells of the same height (within a thousandth of the
        // range over a few displayed texels): within (maxh - minh) / 500 of
        // the stored cell.
        steps.Do("DSM heights read back at 50 smooth points", [project] {
            const dsm_t &dsm = Frame().dsm;
            // Each loaded tile's corner, through its node path, is the
            // record's, to the micrometre.
            ExpectTilesNearTheLayerOrigin(4);
            int corners = 0;
            for (unsigned t = 0; t < Scene().layerGroups[4]->getNumChildren(); ++t) {
                const auto *node = static_cast<const osg::PagedLOD *>(Scene().layerGroups[4]->getChild(t));
                for (unsigned c = 0; c < node->getNumChildren(); ++c) {
                    const osg::Geode *geode = node->getChild(c)->asGeode();
                    const osg::Geometry *quad = geode ? geode->getDrawable(0)->asGeometry() : nullptr;
                    const auto *v = quad ? dynamic_cast<const osg::Vec3dArray *>(quad->getVertexArray()) : nullptr;
                    if (!v || v->size() != 4) continue;
                    const osg::Vec3d corner = (*v)[3] * osg::computeLocalToWorld(geode->getParentalNodePaths()[0]);
                    EXPECT_NEAR(corner.x(), dsm.tiles[t].x0, 1e-6) << t;
                    EXPECT_NEAR(corner.y(), dsm.tiles[t].y0, 1e-6) << t;
                    ++corners;
                }
            }
            EXPECT_GT(corners, 0);
            const std::vector<float> heights = StoredHeights(project, false);
            std::vector<size_t> first;
            size_t cells = 0;
            for (int t = 0; t < dsm.nx * dsm.ny; ++t) {
                first.push_back(cells);
                cells += static_cast<size_t>(dsm.tiles[t].nx) * dsm.tiles[t].ny;
            }
            ASSERT_EQ(heights.size(), cells);
            const double range = static_cast<double>(dsm.maxh) - dsm.minh;
            ASSERT_GT(range, 0);
            // The cell step of the finest level a tile has loaded (its
            // texture spans DEM_TILE_SIZE cells); 0 when none.
            const auto step = [](int t) {
                const auto *node = static_cast<const osg::PagedLOD *>(Scene().layerGroups[4]->getChild(t));
                int finest = 0;
                for (unsigned c = 0; c < node->getNumChildren(); ++c) {
                    const osg::Geode *geode = node->getChild(c)->asGeode();
                    const osg::StateSet *state = geode ? geode->getDrawable(0)->getStateSet() : nullptr;
                    const auto *texture = state ? dynamic_cast<const osg::Texture2D *>(state->getTextureAttribute(
                                                      0, osg::StateAttribute::TEXTURE))
                                                : nullptr;
                    if (texture && texture->getImage()) finest = std::max(finest, texture->getImage()->s());
                }
                return finest > 0 ? DEM_TILE_SIZE / finest : 0;
            };
            // The stored height at (X, Y) and whether the cells within one
            // displayed texel of it all lie within a thousandth of the range
            // of it (the readout's colour comes from one cell of its texel).
            const auto stored = [&](double X, double Y, double *h) {
                for (int t = 0; t < dsm.nx * dsm.ny; ++t) {
                    const dsm_tile_t &tile = dsm.tiles[t];
                    const int i = static_cast<int>(std::floor((X - tile.x0) / tile.cell));
                    const int j = static_cast<int>(std::floor((Y - tile.y0) / tile.cell));
                    if (i < 0 || j < 0 || i >= tile.nx || j >= tile.ny) continue;
                    const int d = step(t);
                    if (d < 1) return false;
                    const int r = d + 1;
                    if (i < r || j < r || i >= tile.nx - r || j >= tile.ny - r) return false;
                    const float *grid = heights.data() + first[t];
                    *h = grid[static_cast<size_t>(j) * tile.nx + i];
                    if (!(*h > DEM_NO_DATA)) return false;
                    for (int dj = -r; dj <= r; ++dj)
                        for (int di = -r; di <= r; ++di) {
                            const float v = grid[static_cast<size_t>(j + dj) * tile.nx + i + di];
                            if (!(v > DEM_NO_DATA) || std::fabs(v - *h) > range / 1000) return false;
                        }
                    return true;
                }
                return false;
            };
            const Projection toCanvas = CanvasProjection();
            const osg::Matrixd toWorld = osg::Matrixd::inverse(toCanvas.vpw);
            const int w = static_cast<int>(Scene().viewer->getCamera()->getViewport()->width());
            const int h = toCanvas.height;
            std::vector<std::pair<osg::Vec2d, double>> smooth;  // canvas point (y down), stored height
            for (int y = 10; y < h - 10; y += 3)
                for (int x = 10; x < w - 10; x += 3) {
                    const osg::Vec3d map = osg::Vec3d(x + 0.5, h - (y + 0.5), 0) * toWorld;
                    double height = 0;
                    if (stored(map.x(), map.y(), &height)) smooth.push_back({osg::Vec2d(x + 0.5, y + 0.5), height});
                }
            std::printf("DSM: %zu smooth canvas points, cell step %d at the centre's tile\n", smooth.size(),
                        step(0));
            ASSERT_GE(smooth.size(), 50u);
            int close = 0;
            double worst = 0;
            for (size_t k = 0; k < 50; ++k) {
                const auto &[at, want] = smooth[k * smooth.size() / 50];
                ScenePoint hit;
                hit.z = NAN;
                ASSERT_EQ(PickScenePoint(Scene(), g_context, at.x(), at.y(), &hit), 1);
                const osg::Vec3d map = osg::Vec3d(at.x(), h - at.y(), 0) * toWorld;
                EXPECT_NEAR(hit.x, map.x(), 1e-6);
                EXPECT_NEAR(hit.y, map.y(), 1e-6);
                worst = std::max(worst, std::fabs(hit.z - want));
                close += std::fabs(hit.z - want) <= range / 500;
            }
            std::printf("DSM: %d of 50 heights within %.4g m (range / 500), worst %.4g m\n", close, range / 500, worst);
            EXPECT_EQ(close, 50);
        });
        // Ended and loaded again while the pager is busy with its tiles.
        steps.Do("the DSM switched 30 times while paging", [] {
            for (int i = 0; i < 30; ++i) {
                viewFlags[6] = !viewFlags[6];
                Frame().ReloadScene(false);
                for (int f = 0; f < 2; ++f) Frame().RequestRender();
            }
            EXPECT_TRUE(viewFlags[6]);
            EXPECT_EQ(Scene().layerGroups[4]->getNumChildren(),
                      static_cast<unsigned>(Frame().dsm.nx * Frame().dsm.ny));
        });
        WaitPagerIdle(steps, "the DSM after switching");
        ToggleRow(steps, "Digital surface model(DSM)", 6, false);
        steps.Do("the DSM's display ended", [] {
            EXPECT_EQ(Scene().layerGroups[4]->getNumChildren(), 0u);
            EXPECT_FALSE(qvb_scene::layer_registered(g_context, qvb_scene::kDsmLayer, &Frame().dsm));
        });
        ToggleRow(steps, "Digital ortho mosaic(DOM)", 8, true);
        WaitPagerIdle(steps, "the DOM");
        auto scale = std::make_shared<double>(0);
        steps.Do("the DOM in 2D", [scale] {
            const dom_t &dom = Frame().dom;
            EXPECT_EQ(Scene().layerGroups[6]->getNumChildren(), static_cast<unsigned>(dom.nx * dom.ny));
            ASSERT_NE(Ortho(), nullptr);
            *scale = Ortho()->Scale();
            ScreenShot::Grab().Save("scene-ortho-dom");
            MouseMove(ScreenCentre(Frame().modelView));
            for (int i = 0; i < 3; ++i) WheelNotch(true);
        });
        steps.WaitFor("three notches zoomed in", [scale] { return Ortho() && Ortho()->Scale() < *scale * 0.6; });
        steps.Do("by 0.8 each", [scale] { EXPECT_NEAR(Ortho()->Scale() / *scale, 0.512, 1e-9); });
        WaitPagerIdle(steps, "the zoomed DOM");
        auto before = std::make_shared<CanvasShot>();
        const auto press = [](wxPoint by) {
            const wxPoint c = ScreenCentre(Frame().modelView);
            MouseMove(c);
            MouseDown();
            for (int i = 1; i <= 6; ++i) MouseMove(c + wxPoint(by.x * i / 6, by.y * i / 6));
        };
        auto viewBefore = std::make_shared<osg::Matrixd>();
        // Right and down, then back left and up.
        for (const wxPoint by : {wxPoint(120, 0), wxPoint(0, 120), wxPoint(-120, 0), wxPoint(0, -120)}) {
            const std::string name = by.x > 0 ? "right" : by.y > 0 ? "down" : by.x < 0 ? "left" : "up";
            // Under load the pointer's last moves can still be queued when
            // the button comes up: the view has to have followed the whole
            // way before the release.
            steps.Do("before the drag " + name, [before, viewBefore] {
                *before = GrabCanvas();
                *viewBefore = Scene().viewer->getCamera()->getViewMatrix();
            }).Do("press and move " + name, [press, by] { press(by); });
            auto polls = std::make_shared<int>(0);
            steps.WaitFor("the view followed the pointer " + name, [viewBefore, by, press, polls] {
                const osg::Camera *camera = Scene().viewer->getCamera();
                const double moved = (camera->getViewMatrix().getTrans() - viewBefore->getTrans()).length();
                double left, right, bottom, top, zNear, zFar;
                camera->getProjectionMatrixAsOrtho(left, right, bottom, top, zNear, zFar);
                const double pixel = (right - left) / camera->getViewport()->width();  // metres
                if (std::fabs(moved - 120 * pixel) <= 0.5 * pixel) return true;
                // A lost press starts over; a lost last move is sent again.
                if (++*polls % 20 == 0 && moved < 0.5 * pixel) {
                    MouseUp();
                    Pump(100);
                    press(by);
                } else {
                    MouseMove(ScreenCentre(Frame().modelView) + by);
                }
                Frame().RequestRender();
                Pump(50);
                return false;
            }, 60);
            steps.Do("release " + name, [] { MouseUp(); });
            WaitPagerIdle(steps, "dragged " + name);
            steps.Do("the picture moved with the pointer " + name, [before, by, name] {
                const CanvasShot after = GrabCanvas();
                after.shot.Save("scene-ortho-dragged-" + name);
                const wxPoint shift = PictureShift(*before, after, by, 6);
                EXPECT_NEAR(shift.x, by.x, 1) << name;
                EXPECT_NEAR(shift.y, by.y, 1) << name;
            });
        }

        // Back at the map's centre, near its smooth roofs and roads, and closer
        // still (a canvas pixel about a file pixel), the picture against the
        // orthophoto's file: of 200 canvas pixels whose map point lies in a
        // smooth area of dom.tif (5 x 5 pixels with a standard deviation below
        // 2 DN in every band), at least 98 % within 3 DN of the file's pixel at
        // that point.
        steps.Do("eight notches closer", [] {
            MouseMove(ScreenCentre(Frame().modelView));
            for (int i = 0; i < 8; ++i) WheelNotch(true);
        });
        WaitPagerIdle(steps, "the DOM closer");
        steps.Do("the DOM as dom.tif holds it", [project] {
            const CanvasShot shot = GrabCanvas();
            shot.shot.Save("scene-ortho-dom-closer");
            const Projection project2d = CanvasProjection();
            const osg::Matrixd toWorld = osg::Matrixd::inverse(project2d.vpw);
            GDALAllRegister();
            const std::string file = (std::filesystem::path(project).parent_path() / "dom.tif").string();
            GDALDatasetH dom = GDALOpen(file.c_str(), GA_ReadOnly);
            ASSERT_NE(dom, nullptr) << file;
            double gt[6];
            ASSERT_EQ(GDALGetGeoTransform(dom, gt), CE_None);
            const int w = shot.rect.width, h = shot.rect.height;
            // The file's pixel under a canvas pixel's centre.
            const auto filePixel = [&](int x, int y) {
                const osg::Vec3d at = osg::Vec3d(x + 0.5, h - (y + 0.5), 0) * toWorld;
                return std::make_pair(static_cast<int>(std::floor((at.x() - gt[0]) / gt[1])),
                                      static_cast<int>(std::floor((at.y() - gt[3]) / gt[5])));
            };
            // The part of the file the canvas shows, read at once.
            int c0 = GDALGetRasterXSize(dom), r0 = GDALGetRasterYSize(dom), c1 = 0, r1 = 0;
            for (const auto &corner : {filePixel(0, 0), filePixel(w - 1, 0), filePixel(0, h - 1), filePixel(w - 1, h - 1)}) {
                c0 = std::min(c0, corner.first), c1 = std::max(c1, corner.first);
                r0 = std::min(r0, corner.second), r1 = std::max(r1, corner.second);
            }
            c0 = std::max(c0, 0), r0 = std::max(r0, 0);
            c1 = std::min(c1, GDALGetRasterXSize(dom) - 1), r1 = std::min(r1, GDALGetRasterYSize(dom) - 1);
            ASSERT_GT(c1 - c0, 10);
            ASSERT_GT(r1 - r0, 10);
            const int ww = c1 - c0 + 1, wh = r1 - r0 + 1;
            std::vector<unsigned char> pixels(static_cast<size_t>(3) * ww * wh);
            ASSERT_EQ(GDALDatasetRasterIO(dom, GF_Read, c0, r0, ww, wh, pixels.data(), ww, wh, GDT_Byte, 3, nullptr, 0,
                                          0, 0),
                      CE_None);
            GDALClose(dom);
            const auto value = [&](int band, int col, int row) {
                return pixels[(static_cast<size_t>(band) * wh + (row - r0)) * ww + (col - c0)];
            };
            // Every smooth canvas pixel, then 200 spread over them.
            std::vector<std::pair<wxPoint, Rgb>> smooth;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const auto [col, row] = filePixel(x, y);
                    if (col < c0 + 2 || row < r0 + 2 || col > c1 - 2 || row > r1 - 2) continue;
                    bool flat = true, empty = true;
                    for (int b = 0; b < 3 && flat; ++b) {
                        double sum = 0, squares = 0;
                        for (int dr = -2; dr <= 2; ++dr)
                            for (int dc = -2; dc <= 2; ++dc) {
                                const double v = value(b, col + dc, row + dr);
                                sum += v, squares += v * v;
                                empty = empty && v == 0;
                            }
                        const double mean = sum / 25;
                        flat = squares / 25 - mean * mean < 4;
                    }
                    if (flat && !empty)
                        smooth.push_back({wxPoint(x, y), Rgb{value(0, col, row), value(1, col, row), value(2, col, row)}});
                }
            ASSERT_GE(smooth.size(), 200u);
            int sampled = 0, close = 0;
            for (size_t k = 0; k < 200; ++k) {
                const auto &[at, want] = smooth[k * smooth.size() / 200];
                ++sampled;
                close += Diff(shot.At(at.x, at.y), want) <= 3;
            }
            std::printf("DOM: %d of %d smooth canvas pixels within 3 DN of dom.tif\n", close, sampled);
            ASSERT_EQ(sampled, 200);
            EXPECT_GE(close, 0.98 * sampled);
        });

    }));
}

// "DSM" from the ribbon while the pager reads the shown DSM's tiles, then
// cancelled: the command ends the old display (no paged node, no tile name
// of the record left) before it frees the record, so no late tile read
// touches freed memory (the sanitiser's build aborts on one); after the
// cancel the view and the tree show no DSM.
TEST(SceneView, DsmCommandCancelledEndsTheShownDsmFirst)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOrtho, dir.path() / "ortho");
    ASSERT_FALSE(project.empty());
    auto log = std::make_shared<ChainNotices>();
    Expect(RunOpen([&](StepRunner &steps, DialogAnswers &answers) {
        OpenChainProject(steps, answers, log, project);
        steps.Do("the model page", [] { Frame().centreNotebook->SetSelection(0); });
        HideCamerasAndTiePoints(steps);
        ToggleRow(steps, "Digital ortho mosaic(DOM)", 8, true);
        ToggleRow(steps, "Digital surface model(DSM)", 6, true);
        WaitPagerIdle(steps, "the DOM and the DSM");
        steps.Do("the DSM shown, zoomed in", [] {
            EXPECT_GT(Scene().layerGroups[4]->getNumChildren(), 0u);
            EXPECT_TRUE(qvb_scene::layer_registered(g_context, qvb_scene::kDsmLayer, &Frame().dsm));
            MouseMove(ScreenCentre(Frame().modelView));
            for (int i = 0; i < 6; ++i) WheelNotch(true);
        });
        // The view keeps moving closer and sideways up to the dialog's OK,
        // so that the pager has tile reads of the shown DSM in hand.
        auto busy = std::make_shared<bool>(false);
        DsmFromRibbon(steps, "scene-dsm-dialog", [busy](DSMConfigDialog *) {
            OrthoManipulator *manipulator = Ortho();
            ASSERT_NE(manipulator, nullptr);
            osgDB::DatabasePager *pager = Scene().viewer->getDatabasePager();
            ASSERT_NE(pager, nullptr);
            const osg::Camera *camera = Scene().viewer->getCamera();
            for (int i = 0; i < 12 && !*busy; ++i) {
                double left, right, bottom, top, zNear, zFar;
                ASSERT_TRUE(camera->getProjectionMatrixAsOrtho(left, right, bottom, top, zNear, zFar));
                const double w = right - left;
                manipulator->setByMatrix(manipulator->getMatrix() * osg::Matrixd::translate(0.2 * w, 0.1 * w, 0));
                Scene().viewer->getEventQueue()->mouseScroll(osgGA::GUIEventAdapter::SCROLL_DOWN);
                Frame().RequestRender();
                *busy = pager->getRequestsInProgress() || pager->getFileRequestListSize() > 0;
            }
        });
        steps.Do("the old display ended with the command", [busy] {
            EXPECT_TRUE(*busy) << "the pager had no DSM tile in hand at OK";
            EXPECT_EQ(Scene().layerGroups[4]->getNumChildren(), 0u);
            EXPECT_FALSE(qvb_scene::layer_registered(g_context, qvb_scene::kDsmLayer, &Frame().dsm));
            // Frames drawn while the job runs find nothing of the old DSM.
            for (int i = 0; i < 5; ++i) Frame().RequestRender();
        });
        answers.AnswerMessage("Are you sure to cancel progressing?", wxID_YES);
        ClickWindowUntil(steps, "cancel the DSM", [] { return Frame().GetStatusView()->GetCancelButton(); },
                         [] { return vexa_prog_cancelled(g_context) || !vexa_thread_finish(g_context); });
        WaitForProduct(steps, log, 0, "DSM", 120);
        WaitPagerIdle(steps, "after the cancel");
        steps.Do("no DSM in the view or the tree", [log] {
            EXPECT_EQ(log->productCancel.back(), 1);
            EXPECT_NE(ChainTreeStatus("Digital surface model(DSM)"), "1");
            EXPECT_EQ(Frame().dsm.nx * Frame().dsm.ny, 0);
            EXPECT_EQ(Scene().layerGroups[4]->getNumChildren(), 0u);
            EXPECT_FALSE(qvb_scene::layer_registered(g_context, qvb_scene::kDsmLayer, &Frame().dsm));
            // The orthophoto the reading of the products ended is shown again.
            EXPECT_EQ(Scene().layerGroups[6]->getNumChildren(),
                      static_cast<unsigned>(Frame().dom.nx * Frame().dom.ny));
            EXPECT_GT(Frame().dom.nx * Frame().dom.ny, 0);
            EXPECT_TRUE(qvb_scene::layer_registered(g_context, qvb_scene::kDomLayer, &Frame().dom));
            ASSERT_NE(Ortho(), nullptr);
            Ortho()->home(0.0);
            Frame().RequestRender();
        });
        WaitPagerIdle(steps, "the DOM fitted");
        steps.Do("the DOM drawn", [] {
            const CanvasShot shot = GrabCanvas();
            shot.shot.Save("scene-dsm-cancelled-dom");
            const Rgb background{18, 22, 28};
            long drawn = 0;
            for (int y = 0; y < shot.rect.height; ++y)
                for (int x = 0; x < shot.rect.width; ++x) drawn += Diff(shot.At(x, y), background) > 2;
            EXPECT_GE(drawn, 0.05 * shot.rect.width * shot.rect.height);
        });
        ToggleRow(steps, "Digital ortho mosaic(DOM)", 8, false);
        WaitPagerIdle(steps, "the DOM hidden");
        steps.Do("nothing else drawn", [] {
            Frame().ReloadScene(false);
            EXPECT_EQ(Scene().layerGroups[4]->getNumChildren(), 0u);
            const CanvasShot shot = GrabCanvas();
            shot.shot.Save("scene-dsm-cancelled");
            const Rgb background{18, 22, 28};
            long other = 0;
            for (int y = 0; y < shot.rect.height; ++y)
                for (int x = 0; x < shot.rect.width; ++x) other += Diff(shot.At(x, y), background) > 2;
            std::printf("after the cancel: %ld of %d canvas pixels not background\n", other,
                        shot.rect.width * shot.rect.height);
            EXPECT_LE(other, 0.01 * shot.rect.width * shot.rect.height);
        });
    }));
}

// Dense points, TIN (in vertex colours) and the textured model of the
// chain's projects, switched on in the project tree: one paged node per
// tile in tile order, a reload imports nothing; zoomed in with the pager
// idle, the points and the TIN are drawn as OpenSceneGraph's own viewer
// draws the same tiles, and a dense pick returns a stored point.
TEST_P(PagedProduct, ShownFromTheTreeAsOsgViewerPagesIt)
{
    const PagedFixture fixture = GetParam();
    VARELTO_REQUIRE_CHAIN_STEP(fixture.step);
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(fixture.step, dir.path() / "p");
    ASSERT_FALSE(project.empty());
    auto log = std::make_shared<ChainNotices>();
    const std::string name = std::string("paged-") + fixture.step;
    Expect(RunOpen([&](StepRunner &steps, DialogAnswers &answers) {
        OpenChainProject(steps, answers, log, project);
        steps.Do("the model page", [] { Frame().centreNotebook->SetSelection(0); });
        ToggleRow(steps, fixture.row, fixture.flag, true);
        WaitPagerIdle(steps, name);
        steps.Do("with the tie points", [name] { GrabCanvas().shot.Save("scene-" + name + "-tie-points"); });
        HideCamerasAndTiePoints(steps);
        steps.Do("one paged node per tile, a reload imports nothing", [fixture] {
            ExpectOnePagedNodePerTile(fixture.layer, fixture.kind, g_context->ntile);
            ExpectReloadImportsNothing(fixture.layer);
        });
        CentreAndZoomOn(steps, fixture.layer, 0.8);
        WaitPagerIdle(steps, name + " closer");
        // Picks at the canvas's centre and around it: each lies on a
        // triangle of the level the view draws (to 1e-6 m), found by the
        // test's own traversal of the layer with the camera's eye.
        if (fixture.kind == qvb_scene::kTexturedLayer)
            steps.Do("textured picks lie on the displayed level", [name] {
                ExpectTilesNearTheLayerOrigin(kLayerTex);
                GrabCanvas().shot.Save("scene-" + name + "-closer");
                const osg::Camera *camera = Scene().viewer->getCamera();
                DisplayedTriangles displayed(osg::Vec3d() * osg::Matrixd::inverse(camera->getViewMatrix()),
                                             camera->getLODScale());
                Scene().layerGroups[kLayerTex]->accept(displayed);
                const std::vector<osg::Vec3d> &t = displayed.corners;
                ASSERT_GE(t.size(), 3u);
                const osg::Viewport *viewport = camera->getViewport();
                const double w = viewport->width(), h = viewport->height();
                int picked = 0;
                double worst = 0;
                for (const auto &[fx, fy] : std::vector<std::pair<double, double>>{
                         {0.5, 0.5}, {0.4, 0.4}, {0.6, 0.4}, {0.4, 0.6}, {0.6, 0.6}, {0.5, 0.3}, {0.3, 0.5}}) {
                    const double x = std::round(fx * w), y = std::round(fy * h);
                    ScenePoint hit;
                    if (PickScenePoint(Scene(), g_context, x, y, &hit) <= 0) continue;
                    ++picked;
                    EXPECT_EQ(hit.source, 0);
                    const osg::Vec3d at(hit.x, hit.y, hit.z);
                    double nearest = 1e300;
                    for (size_t k = 0; k + 2 < t.size(); k += 3)
                        nearest = std::min(nearest, TriangleDistance(at, t[k], t[k + 1], t[k + 2]));
                    worst = std::max(worst, nearest);
                    EXPECT_LE(nearest, 1e-6) << "pick at " << x << ", " << y;
                }
                std::printf("textured picks: %d of 7 hit, farthest %.3g m from a displayed triangle (%zu triangles)\n",
                            picked, worst, t.size() / 3);
                EXPECT_GE(picked, 1);
            });
        if (!fixture.compare) return;
        steps.Do("drawn as OpenSceneGraph's viewer draws it", [fixture, project, name] {
            ExpectTilesNearTheLayerOrigin(fixture.layer);
            const int kind = fixture.kind;
            // The TIN in vertex colours, as its job's end shows it.
            if (kind == qvb_scene::kTinLayer) {
                EXPECT_EQ(Frame().meshDisplayMode, 3);
            }
            ExpectCanvasAsOsgViewerDrawsIt(project, fixture.layer,
                                           [kind](PeerProject &peer, osg::ref_ptr<osg::Group> group,
                                                  wxProgressDialog &progress) {
                                               return kind == qvb_scene::kDenseLayer
                                                          ? osg_import_dpt(&peer.ctx, group, progress)
                                                          : osg_import_tin(&peer.ctx, group, progress, 3);
                                           },
                                           name);
        });
        if (fixture.kind != qvb_scene::kDenseLayer) return;
        // Picks at the canvas's centre and around it: each returns a stored
        // dense point (to 1e-9 m) whose projection lies within 16 px of the
        // cursor.
        steps.Do("dense picks return stored points", [project] {
            const std::vector<StoredPoint> stored = StoredDensePoints(project);
            ASSERT_FALSE(stored.empty());
            const Projection toCanvas = CanvasProjection();
            const osg::Viewport *viewport = Scene().viewer->getCamera()->getViewport();
            const double w = viewport->width(), h = viewport->height();
            int picked = 0;
            for (const auto &[fx, fy] : std::vector<std::pair<double, double>>{
                     {0.5, 0.5}, {0.4, 0.4}, {0.6, 0.4}, {0.4, 0.6}, {0.6, 0.6}}) {
                const double x = std::round(fx * w), y = std::round(fy * h);
                ScenePoint hit;
                if (PickScenePoint(Scene(), g_context, x, y, &hit) <= 0) continue;
                ++picked;
                EXPECT_EQ(hit.source, 3) << x << ", " << y;
                const osg::Vec3d at = toCanvas(osg::Vec3d(hit.x, hit.y, hit.z));
                EXPECT_LT(std::hypot(at.x() - x, at.y() - y), 16.0) << x << ", " << y;
                double nearest = 1e300;
                for (const StoredPoint &p : stored)
                    nearest = std::min(nearest, std::max({std::fabs(p[0] - hit.x), std::fabs(p[1] - hit.y),
                                                          std::fabs(p[2] - hit.z)}));
                EXPECT_LE(nearest, 1e-9) << "pick at " << x << ", " << y;
            }
            // The zoomed view is full of points: the centre at least hits.
            EXPECT_GE(picked, 1);
            std::printf("dense picks: %d of 5 hit a stored point\n", picked);
        });
    }));
}

INSTANTIATE_TEST_SUITE_P(BlockSmall, PagedProduct,
                         testing::Values(PagedFixture{chain::kDense, "Dense point", 3, 3, qvb_scene::kDenseLayer, true},
                                         PagedFixture{chain::kTin, "TIN model", 4, 8, qvb_scene::kTinLayer, true},
                                         PagedFixture{chain::kTex, "TEX mode", 5, 9, qvb_scene::kTexturedLayer, false}),
                         [](const testing::TestParamInfo<PagedFixture> &info) {
                             return std::string(info.param.kind == qvb_scene::kDenseLayer ? "Dense"
                                                : info.param.kind == qvb_scene::kTinLayer ? "Tin"
                                                                                          : "Textured");
                         });
