// The 3D view paging a product along one camera path, by hand, next to
// OpenSceneGraph's own osgViewer::Viewer (its own window and default pager,
// as the osgviewer program runs it) over the same tiles read through the
// plug-in. Run twice per product by scripts/bench_view.sh, in one call:
//   varelto_view_bench <project.qva> tex|ortho ours <path file>
//     opens the project with "Open", shows the textured model (3D) or the
//     orthophoto (2D) alone, records the camera path from the fitted view
//     into the path file and plays it on the canvas; then 100 picks next to
//     osgUtil::LineSegmentIntersector over the canvas's scene graph;
//   varelto_view_bench <project.qva> tex|ortho peer <path file>
//     reads the project into a context of its own, imports the same layer
//     into a group of its own and plays the recorded path in the viewer.
// Both draw on the GUI thread (single-threaded viewers). Prints
//   "view <product> <side> <frames> <median ms> <p95 ms> <idle s> <peak MB> <added MB> load <loadavg>"
//   "picks <product> <ours ms> <intersector ms> <same>/<hits> load <loadavg>"
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <osg/ComputeBoundsVisitor>
#include <osg/MatrixTransform>
#include <osgUtil/LineSegmentIntersector>
#include <osgViewer/Viewer>
#include <scene/scene_tiles.h>
#include <scene/tile_names.h>
#include <wx/aui/auibook.h>
#include <wx/progdlg.h>

#include <vexa.h>

#include "frame/view_flags.h"
#include "osgdb_qvb/testing/offscreen_viewer.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "testing/screen_pixels.h"
#include "view/canvas/model_view.h"
#include "view/picking/scene_pick.h"
#include "view/scene/frame_scene.h"

namespace {

using namespace varelto::gui_test;
using Clock = std::chrono::steady_clock;

constexpr int kPathFrames = 150;

FrameScene &Scene() { return *Frame().scene; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Quantile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

double RssMb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

double PeakRssMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// The recorded path: the canvas's size, then a view and a projection matrix
// per frame.
struct CameraPath {
    int width = 0, height = 0;
    std::vector<osg::Matrixd> view, projection;

    bool Save(const std::string &file) const
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char *>(&width), sizeof width);
        out.write(reinterpret_cast<const char *>(&height), sizeof height);
        for (size_t i = 0; i < view.size(); ++i) {
            out.write(reinterpret_cast<const char *>(view[i].ptr()), 16 * sizeof(double));
            out.write(reinterpret_cast<const char *>(projection[i].ptr()), 16 * sizeof(double));
        }
        return static_cast<bool>(out);
    }
    bool Load(const std::string &file)
    {
        std::ifstream in(file, std::ios::binary);
        in.read(reinterpret_cast<char *>(&width), sizeof width);
        in.read(reinterpret_cast<char *>(&height), sizeof height);
        double v[16], p[16];
        while (in.read(reinterpret_cast<char *>(v), sizeof v) && in.read(reinterpret_cast<char *>(p), sizeof p)) {
            view.emplace_back(v);
            projection.emplace_back(p);
        }
        return width > 0 && height > 0 && !view.empty();
    }
};

// From the fitted view: in 3D closer to the model's centre by 1.5 % a frame
// while turning half a degree about the vertical; in 2D the map's window
// narrowed by 1.5 % a frame while sliding east by a twentieth of a percent of
// its first width.
CameraPath RecordPath(const osg::Camera &camera, const osg::BoundingSphere &bound, bool map)
{
    CameraPath path;
    path.width = static_cast<int>(camera.getViewport()->width());
    path.height = static_cast<int>(camera.getViewport()->height());
    const osg::Matrixd view0 = camera.getViewMatrix(), projection0 = camera.getProjectionMatrix();
    osg::Vec3d eye, centre, up;
    camera.getViewMatrixAsLookAt(eye, centre, up);
    double left = 0, right = 0, bottom = 0, top = 0, zNear = 0, zFar = 0;
    if (map) camera.getProjectionMatrixAsOrtho(left, right, bottom, top, zNear, zFar);
    for (int k = 0; k < kPathFrames; ++k) {
        const double s = std::pow(0.985, k);
        if (map) {
            const double cx = (left + right) / 2 + 0.0005 * k * (right - left), cy = (bottom + top) / 2;
            path.view.push_back(view0);
            path.projection.push_back(osg::Matrixd::ortho(cx + (left - cx) * s, cx + (right - cx) * s,
                                                          cy + (bottom - cy) * s, cy + (top - cy) * s, zNear, zFar));
        } else {
            // The fitted view may look straight down: its own up vector turns
            // with it.
            const osg::Vec3d c = bound.center();
            const osg::Matrixd turn = osg::Matrixd::rotate(osg::DegreesToRadians(0.5 * k), osg::Vec3d(0, 0, 1));
            const osg::Vec3d arm = turn.preMult(eye - c);
            path.view.push_back(osg::Matrixd::lookAt(c + arm * s, c, osg::Matrixd::transform3x3(up, turn)));
            path.projection.push_back(projection0);
        }
    }
    return path;
}

struct Played {
    std::vector<double> frames;
    double idleSeconds = 0;
};

// Plays the path: `draw` renders one frame and returns when it is drawn;
// then frames at the last camera until `idle` held for five frames in a row.
template <class Apply, class Draw, class Idle>
Played Play(const CameraPath &path, Apply apply, Draw draw, Idle idle)
{
    Played out;
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < path.view.size(); ++i) {
        apply(path.view[i], path.projection[i]);
        const Clock::time_point t0 = Clock::now();
        draw();
        out.frames.push_back(Ms(Clock::now() - t0));
    }
    int quiet = 0;
    while (quiet < 5 && Clock::now() - start < std::chrono::seconds(300)) {
        draw();
        quiet = idle() ? quiet + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    out.idleSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

void Print(const std::string &product, const char *side, const Played &played, double before)
{
    const double peak = PeakRssMb();
    std::printf("view %s %s %zu %.2f %.2f %.2f %.0f %.0f load %s\n", product.c_str(), side, played.frames.size(),
                Quantile(played.frames, 0.5), Quantile(played.frames, 0.95), played.idleSeconds, peak, peak - before,
                varelto::test::load_average().c_str());
    std::fflush(stdout);
}

// The scene graph's own intersectors take single-precision vertices only:
// a copy of the layer with its tiles' positions (relative to the layer's
// origin, so a float keeps them to a fraction of a millimetre) in floats.
osg::ref_ptr<osg::Node> FloatCopy(const osg::MatrixTransform &layer)
{
    struct ToFloat : osg::NodeVisitor {
        ToFloat() : osg::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}
        void apply(osg::Geometry &g) override
        {
            if (const auto *d = dynamic_cast<const osg::Vec3dArray *>(g.getVertexArray()))
                g.setVertexArray(new osg::Vec3Array(d->begin(), d->end()));
        }
    } toFloat;
    osg::ref_ptr<osg::Node> copy =
        osg::clone(&layer, osg::CopyOp(osg::CopyOp::DEEP_COPY_NODES | osg::CopyOp::DEEP_COPY_DRAWABLES));
    copy->accept(toFloat);
    return copy;
}

// 100 picks over a 10 x 10 grid of the canvas: ours, then the scene graph's
// line intersector along the same eye rays through a float copy of the
// layer; a hit is the same when the two points are within a millimetre (in
// 2D: in the map plane).
void Picks(const std::string &product, bool map)
{
    osg::Camera *camera = Scene().viewer->getCamera();
    const double w = camera->getViewport()->width(), h = camera->getViewport()->height();
    std::vector<osg::Vec2d> at;
    for (int j = 0; j < 10; ++j)
        for (int i = 0; i < 10; ++i) at.emplace_back((i + 0.5) * w / 10, (j + 0.5) * h / 10);
    std::vector<ScenePoint> ours(at.size());
    std::vector<int> found(at.size());
    const Clock::time_point t0 = Clock::now();
    for (size_t k = 0; k < at.size(); ++k) found[k] = PickScenePoint(Scene(), g_context, at[k].x(), at[k].y(), &ours[k]);
    const double oursMs = Ms(Clock::now() - t0);
    std::vector<osg::Vec3d> theirs(at.size());
    std::vector<bool> hit(at.size());
    const osg::ref_ptr<osg::Node> copy = FloatCopy(*Scene().layerGroups[map ? 6 : 9]);
    const osg::Matrixd toWorld = osg::Matrixd::inverse(camera->getViewMatrix() * camera->getProjectionMatrix() *
                                                       camera->getViewport()->computeWindowMatrix());
    const Clock::time_point t1 = Clock::now();
    for (size_t k = 0; k < at.size(); ++k) {
        const osg::Vec3d window(at[k].x(), h - at[k].y(), 0);
        osg::ref_ptr<osgUtil::LineSegmentIntersector> line = new osgUtil::LineSegmentIntersector(
            window * toWorld, (window + osg::Vec3d(0, 0, 1)) * toWorld);
        osgUtil::IntersectionVisitor visitor(line.get());
        copy->accept(visitor);
        hit[k] = line->containsIntersections();
        if (hit[k]) theirs[k] = line->getFirstIntersection().getWorldIntersectPoint();
    }
    const double theirMs = Ms(Clock::now() - t1);
    int both = 0, same = 0;
    for (size_t k = 0; k < at.size(); ++k) {
        if (found[k] <= 0 || !hit[k]) continue;
        ++both;
        const osg::Vec3d p(ours[k].x, ours[k].y, map ? theirs[k].z() : ours[k].z);
        same += (p - theirs[k]).length() <= 1e-3;
    }
    std::printf("picks %s %.2f %.2f %d/%d load %s\n", product.c_str(), oursMs, theirMs, same, both,
                varelto::test::load_average().c_str());
    std::fflush(stdout);
}

int RunOurs(const std::string &project, const std::string &product, const std::string &pathFile)
{
    const bool map = product == "ortho";
    auto log = std::make_shared<ChainNotices>();
    auto before = std::make_shared<double>(0);
    auto path = std::make_shared<CameraPath>();
    DialogAnswers answers;
    StepRunner steps;
    OpenChainProject(steps, answers, log, project);
    steps.Do("the model page", [] { Frame().centreNotebook->SetSelection(0); })
        .WaitFor("the canvas shown", [] { return Frame().modelView->IsShownOnScreen(); })
        .Do("the product alone, fitted", [before, map] {
            *before = RssMb();
            for (int f : {0, 1, 2}) viewFlags[f] = false;
            viewFlags[map ? 8 : 5] = true;
            Frame().ReloadScene(true);
        })
        .WaitFor("the fitted view paged",
                 [] {
                     Frame().RequestRender();
                     return qvb_test::pager_idle(*Scene().viewer);
                 },
                 120)
        .Do("record and play the path", [before, path, product, map, pathFile] {
            osgViewer::Viewer *viewer = Scene().viewer.get();
            osg::Camera *camera = viewer->getCamera();
            // Towards what the layer draws (its tiles' own bounds span the
            // whole tiling grid).
            osg::ComputeBoundsVisitor drawn;
            Scene().layerGroups[map ? 6 : 9]->accept(drawn);
            *path = RecordPath(*camera, osg::BoundingSphere(drawn.getBoundingBox()), map);
            if (!path->Save(pathFile)) std::fprintf(stderr, "the path was not written\n");
            viewer->setCameraManipulator(nullptr);
            const Played played = Play(
                *path,
                [camera](const osg::Matrixd &v, const osg::Matrixd &p) {
                    camera->setViewMatrix(v);
                    camera->setProjectionMatrix(p);
                },
                [] {
                    Frame().modelView->RenderFrame();
                    glFinish();
                },
                [viewer] { return qvb_test::pager_idle(*viewer); });
            Print(product, "ours", played, *before);
            // The path's last view, to look at.
            Frame().modelView->RenderFrame();
            ScreenShot::Grab().Save("view-bench-" + product);
            Picks(product, map);
        })
        .Do("quit", [&answers] { QuitApp(answers); });
    return RunApp({}, steps);
}

int RunPeer(const std::string &project, const std::string &product, const std::string &pathFile)
{
    const bool map = product == "ortho";
    CameraPath path;
    if (!path.Load(pathFile)) {
        std::fprintf(stderr, "no recorded path in %s\n", pathFile.c_str());
        return 1;
    }
    DialogAnswers answers;
    StepRunner steps;
    steps.Do("the peer", [&] {
        const double before = RssMb();
        vexa_t ctx;
        std::memset(&ctx, 0, sizeof ctx);
        vexa_init(&ctx);
        dom_t dom;
        std::memset(&dom, 0, sizeof dom);
        if (vexa_import(&ctx, project.c_str(), 0) <= 0 || vexa_import_tile(&ctx) < 0 ||
            (map && vexa_import_dom(&ctx, &dom) != 1)) {
            std::fprintf(stderr, "the project does not open\n");
            std::exit(1);
        }
        {
            osg::ref_ptr<osg::Group> tiles = new osg::Group;
            int imported = 0;
            {
                wxProgressDialog progress("Progress", "Loading", 1000);
                imported = map ? osg_import_dom(&ctx, &dom, tiles, progress)
                               : osg_import_tex(&ctx, tiles, progress, Frame().meshDisplayMode);
            }
            if (imported != 1) {
                std::fprintf(stderr, "the import failed\n");
                std::exit(1);
            }
            double origin[3];
            qvb_scene::layer_origin(&ctx, map ? qvb_scene::kDomLayer : qvb_scene::kTexturedLayer,
                                    map ? static_cast<const void *>(&dom) : &ctx, origin);
            osg::ref_ptr<osg::MatrixTransform> layer =
                new osg::MatrixTransform(osg::Matrixd::translate(origin[0], origin[1], origin[2]));
            layer->addChild(tiles);

            osgViewer::Viewer viewer;
            viewer.setThreadingModel(osgViewer::ViewerBase::SingleThreaded);
            viewer.setUpViewInWindow(0, 0, path.width, path.height);
            viewer.setSceneData(layer);
            viewer.realize();
            osg::Camera *camera = viewer.getCamera();
            osgViewer::Viewer::Windows windows;
            viewer.getWindows(windows);
            osg::GraphicsContext *gc = windows.empty() ? nullptr : windows.front();
            // The path's first view paged, as the canvas's fitted view is
            // before its path starts.
            camera->setViewMatrix(path.view.front());
            camera->setProjectionMatrix(path.projection.front());
            qvb_test::frame_until_idle(viewer, 120);
            const Played played = Play(
                path,
                [camera](const osg::Matrixd &v, const osg::Matrixd &p) {
                    camera->setViewMatrix(v);
                    camera->setProjectionMatrix(p);
                },
                [&viewer, gc] {
                    viewer.frame();
                    if (gc && gc->makeCurrent()) {
                        glFinish();
                        gc->releaseContext();
                    }
                },
                [&viewer] { return qvb_test::pager_idle(viewer); });
            Print(product, "peer", played, before);
            viewer.frame();
            ScreenShot::Grab().Save("view-bench-" + product + "-peer");
            viewer.setSceneData(nullptr);
        }
        for (int kind = 0; kind < qvb_scene::kLayerKinds; ++kind) osg_end_import_qvb(&ctx, kind, nullptr);
        vexa_free_dom(&dom);
        vexa_final(&ctx);
    }).Do("quit", [&answers] { QuitApp(answers); });
    return RunApp({}, steps);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 5 || (std::strcmp(argv[2], "tex") != 0 && std::strcmp(argv[2], "ortho") != 0)) {
        std::fprintf(stderr, "usage: %s <project.qva> tex|ortho ours|peer <path file>\n", argv[0]);
        return 2;
    }
    return std::strcmp(argv[3], "peer") == 0 ? RunPeer(argv[1], argv[2], argv[4]) : RunOurs(argv[1], argv[2], argv[4]);
}
