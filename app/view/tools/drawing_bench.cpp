// Drawing in the 3D view, by hand, on a copy of the block-small chain's
// oriented project opened through "Open": with 1,000 and then 10,000 stored
// lines (made in memory, saved once, layer 11 rebuilt), the time from a
// simulated click to the next rendered frame for placing a vertex in Line
// mode (a left click on a tie point that stands alone, from its release) and
// for "Finish" (the Return that chooses it from the context menu; the store
// and the rebuild of layer 11 whole), each the median of the repeats; next
// to it one frame of OpenSceneGraph's own osgViewer::Viewer, off-screen,
// over the same scene graph with the same camera. Run by
// scripts/bench_drawing.sh:
//   varelto_drawing_bench <project.qva> [repeats]
// Prints one line per case: "drawing <case> <lines> <ours ms> <viewer ms>
// <ratio> load <loadavg>".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <osg/Camera>
#include <osgViewer/Viewer>
#include <wx/uiaction.h>

#include <vexa.h>

#include "osgdb_qvb/testing/offscreen_viewer.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/context_menu.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "view/canvas/model_view.h"
#include "view/scene/frame_scene.h"
#include "view/selection/scene_change.h"
#include "view/tools/tool_modes.h"

namespace {

using namespace varelto::gui_test;
using Clock = std::chrono::steady_clock;

FrameScene &Scene() { return *Frame().scene; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The end of the first frame drawn once `until` holds (the camera's final
// draw, finished, before the swap; the canvas's viewer draws on the GUI
// thread).
struct FrameStamp : osg::Camera::DrawCallback {
    std::function<bool()> until;
    Clock::time_point at;
    bool stamped = false;
    void operator()(osg::RenderInfo &) const override
    {
        auto *self = const_cast<FrameStamp *>(this);
        if (self->until && !self->stamped && self->until()) {
            // The frame's drawing done, as the peer's is timed.
            glFinish();
            self->at = Clock::now();
            self->stamped = true;
        }
    }
    void Arm(std::function<bool()> condition)
    {
        stamped = false;
        until = std::move(condition);
    }
};

struct Bench {
    int repeats = 21;
    osg::ref_ptr<FrameStamp> stamp = new FrameStamp;
    wxPoint a, b;                // two tie points that stand alone, on the screen
    std::vector<double> samples;  // of the running case
    std::vector<double> handled;  // of the running case: from the event's arrival in the view
    Clock::time_point start, arrived;
    size_t linesBefore = 0;
    bool failed = false;
};

// Two tie points more than 120 px apart with no other tie point within 18 px
// of their projection (the pick's 16 px and the click's rounding).
bool ChooseTargets(Bench &bench)
{
    const osg::Camera *camera = Scene().viewer->getCamera();
    const osg::Matrixd window =
        camera->getViewMatrix() * camera->getProjectionMatrix() * camera->getViewport()->computeWindowMatrix();
    const double w = camera->getViewport()->width(), h = camera->getViewport()->height();
    std::vector<osg::Vec2d> shown;
    for (int i = 0; i < g_context->nwpt; ++i) {
        const wpt_t &p = g_context->wpt[i];
        if (!p.coord) continue;
        const osg::Vec3d s = osg::Vec3d(p.x, p.y, p.z) * window;
        shown.emplace_back(s.x(), h - s.y());
    }
    std::vector<osg::Vec2d> chosen;
    for (size_t k = 0; k < shown.size() && chosen.size() < 2; ++k) {
        const osg::Vec2d at = shown[k];
        if (at.x() < 60 || at.y() < 60 || at.x() > w - 60 || at.y() > h - 60) continue;
        bool alone = true;
        for (size_t m = 0; m < shown.size() && alone; ++m) alone = m == k || (shown[m] - at).length() >= 18.0;
        for (const osg::Vec2d &c : chosen) alone = alone && (c - at).length() >= 120.0;
        if (alone) chosen.push_back(at);
    }
    if (chosen.size() < 2) return false;
    const auto screen = [](const osg::Vec2d &c) {
        return Frame().modelView->ClientToScreen(
            wxPoint(static_cast<int>(std::lround(c.x())), static_cast<int>(std::lround(c.y()))));
    };
    bench.a = screen(chosen[0]);
    bench.b = screen(chosen[1]);
    return true;
}

// Lines between tie points until the project holds `count`: ground points and
// lines in memory, the measurements written once, layer 11 rebuilt.
void StoreLines(int count)
{
    std::vector<const wpt_t *> ties;
    for (int i = 0; i < g_context->nwpt; ++i)
        if (g_context->wpt[i].coord) ties.push_back(&g_context->wpt[i]);
    int last = -1;
    for (int k = g_context->nline; k < count; ++k) {
        int ids[2];
        for (int e = 0; e < 2; ++e) {
            const wpt_t *t = ties[(static_cast<size_t>(k) * 7919 + e * 104729) % ties.size()];
            wpt_t ground{};
            ground.x = t->x, ground.y = t->y, ground.z = t->z;
            ids[e] = vexa_insert_gpt(g_context, &ground);
        }
        // Without the derived values: each of their writes opens the keyed
        // file again.
        last = vexa_insert_line(g_context, 2, ids);
    }
    if (!vexa_export_geo(g_context)) std::fprintf(stderr, "writing the measurements failed\n");
    SceneChange change;
    change.code = kChangeLineAdded;
    change.objectId = last;
    Frame().UpdateSceneObjects(change);
}

// One frame of OpenSceneGraph's own viewer, off-screen, over the canvas's
// scene graph with its camera: the median of `repeats` frames after warming.
double PeerFrameMs(int repeats)
{
    const osg::Camera *camera = Scene().viewer->getCamera();
    const int w = static_cast<int>(camera->getViewport()->width()), h = static_cast<int>(camera->getViewport()->height());
    osg::ref_ptr<osg::GraphicsContext> gc = qvb_test::offscreen_context(w, h);
    if (!gc.valid()) return -1;
    osgViewer::Viewer viewer;
    viewer.setThreadingModel(osgViewer::ViewerBase::SingleThreaded);
    viewer.getCamera()->setGraphicsContext(gc.get());
    viewer.getCamera()->setViewport(0, 0, w, h);
    viewer.getCamera()->setClearColor(camera->getClearColor());
    viewer.getCamera()->setProjectionMatrix(camera->getProjectionMatrix());
    viewer.getCamera()->setViewMatrix(camera->getViewMatrix());
    viewer.getCamera()->setComputeNearFarMode(camera->getComputeNearFarMode());
    viewer.getCamera()->setDrawBuffer(GL_FRONT);
    viewer.getCamera()->setReadBuffer(GL_FRONT);
    viewer.setCameraManipulator(nullptr);
    viewer.setSceneData(Scene().viewer->getSceneData());
    viewer.realize();
    for (int i = 0; i < 5; ++i) viewer.frame();
    std::vector<double> ms;
    for (int i = 0; i < repeats; ++i) {
        const Clock::time_point t0 = Clock::now();
        viewer.frame();
        gc->makeCurrent();
        glFinish();
        gc->releaseContext();
        ms.push_back(Ms(Clock::now() - t0));
    }
    viewer.setSceneData(nullptr);
    viewer.setDone(true);
    // The canvas's context is current again for its next frame.
    Frame().modelView->MakeCurrent();
    return Median(ms);
}

void Report(const std::shared_ptr<Bench> &bench, const char *name, int lines)
{
    const double ours = Median(bench->samples), handled = Median(bench->handled);
    const double peer = PeerFrameMs(bench->repeats);
    std::printf("drawing %s %d %.2f %.2f %.2f load %s\n", name, lines, ours, peer, peer > 0 ? ours / peer : 0.0,
                varelto::test::load_average().c_str());
    std::printf("split %s %d: %.2f ms from the view's event to the frame (median)\n", name, lines, handled);
    std::fflush(stdout);
}

// Placing the first vertex in Line mode: the click on tie point a, timed
// from the release (the vertex is placed on the button's release).
void MeasureVertex(StepRunner &steps, const std::shared_ptr<Bench> &bench)
{
    steps.Do("vertex: forget", [bench] { bench->samples.clear(), bench->handled.clear(); });
    for (int r = 0; r < bench->repeats; ++r) {
        steps.Do("line mode, no vertex", [] { Frame().modelView->SetToolMode(kToolLine); })
            .Do("pointer on a", [bench] { MouseMove(bench->a); })
            .Pause(150)
            .Do("press", [] { MouseDown(); })
            .Do("release", [bench] {
                bench->stamp->Arm([] { return Frame().modelView->toolVertices.size() == 1; });
                bench->start = Clock::now();
                MouseUp();
            })
            .WaitFor("vertex drawn", [bench] { return bench->stamp->stamped; })
            .Do("sample", [bench] {
                bench->samples.push_back(Ms(bench->stamp->at - bench->start));
                bench->handled.push_back(Ms(bench->stamp->at - bench->arrived));
            });
    }
}

// "Finish" of a two-vertex line: the Return that chooses it from the menu
// to the frame after the store (the line stored, layer 11 rebuilt).
void MeasureFinish(StepRunner &steps, const std::shared_ptr<Bench> &bench, const std::shared_ptr<MenuLog> &menus)
{
    steps.Do("finish: forget", [bench] { bench->samples.clear(), bench->handled.clear(); });
    auto opened = std::make_shared<int>(0);
    for (int r = 0; r < bench->repeats; ++r) {
        steps.Do("line mode", [] { Frame().modelView->SetToolMode(kToolLine); })
            .Pause(100)
            .Do("vertex a", [bench] { Click(bench->a); })
            .WaitFor("one vertex", [] { return Frame().modelView->toolVertices.size() == 1; })
            .Do("vertex b", [bench] { Click(bench->b); })
            .WaitFor("two vertices", [] { return Frame().modelView->toolVertices.size() == 2; })
            .Do("before the menu", [menus, opened, bench] {
                *opened = menus->opened;
                bench->linesBefore = static_cast<size_t>(g_context->nline);
            })
            .OpenModal("right click", [bench] { RightClick(bench->b); })
            .WaitFor("menu", [menus, opened] { return menus->opened > *opened; })
            .Pause(150)
            .OpenModal("choose Finish", [bench, menus] {
                ASSERT_FALSE(menus->entries.empty());
                ASSERT_EQ(menus->entries.front().first, "Finish");
                wxUIActionSimulator input;
                input.Char(WXK_DOWN);
                bench->stamp->Arm([bench] {
                    return static_cast<size_t>(g_context->nline) == bench->linesBefore + 1 &&
                           Frame().modelView->toolMode == kToolSelect;
                });
                bench->start = Clock::now();
                input.Char(WXK_RETURN);
            })
            .WaitModalReturned()
            .WaitModalReturned()
            .WaitFor("stored and drawn", [bench] { return bench->stamp->stamped; }, 120)
            .Do("sample", [bench] {
                bench->samples.push_back(Ms(bench->stamp->at - bench->start));
                bench->handled.push_back(Ms(bench->stamp->at - bench->arrived));
            });
    }
}

int Run(const std::string &project, int repeats)
{
    auto bench = std::make_shared<Bench>();
    bench->repeats = repeats;
    auto log = std::make_shared<ChainNotices>();
    auto menus = std::make_shared<MenuLog>();
    DialogAnswers answers;
    StepRunner steps;
    OpenChainProject(steps, answers, log, project);
    steps.Do("watch the menus", [menus] { WatchMenus(Frame().modelView, menus); })
        .WaitFor("the model page drawn", [] { return Frame().modelView->IsShownOnScreen(); })
        .Do("closer, where tie points stand alone", [] {
            MouseMove(ScreenCentre(Frame().modelView));
            for (int i = 0; i < 6; ++i) WheelNotch(true);
        })
        .Pause(800)
        .Do("targets and the frame stamp", [bench] {
            if (!ChooseTargets(*bench)) {
                std::fprintf(stderr, "no two tie points stand alone\n");
                std::exit(1);
            }
            Scene().viewer->getCamera()->setFinalDrawCallback(bench->stamp.get());
            // Bound after the view's own handlers, these run first.
            Frame().modelView->Bind(wxEVT_LEFT_UP, [bench](wxMouseEvent &e) {
                bench->arrived = Clock::now();
                e.Skip();
            });
            Frame().modelView->Bind(wxEVT_MENU, [bench](wxCommandEvent &e) {
                bench->arrived = Clock::now();
                e.Skip();
            }, ModelView::ID_MENUITEM_FINISH);
        });
    for (int lines : {1000, 10000}) {
        steps.Do("store lines", [lines] { StoreLines(lines); })
            .Pause(500);
        MeasureVertex(steps, bench);
        steps.Do("report vertex", [bench, lines] { Report(bench, "vertex", lines); });
        MeasureFinish(steps, bench, menus);
        steps.Do("report finish", [bench, lines] { Report(bench, "finish", lines); });
    }
    steps.Do("unhook", [] { Scene().viewer->getCamera()->setFinalDrawCallback(nullptr); })
        .Do("quit", [&answers] { QuitApp(answers); });
    return RunApp({}, steps);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <project.qva> [repeats]\n", argv[0]);
        return 2;
    }
    return Run(argv[1], argc > 2 ? std::max(20, std::atoi(argv[2])) : 21);
}
