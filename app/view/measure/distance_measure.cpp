// Distance measuring (tool mode 15) and profile-line picking (tool mode 16)
// in the 3D view: entering the tools with the camera standing still, turning
// a click into a picked point on what is shown, the readout and the profile
// line's vertices, and leaving the tools.
#include <cmath>

#include <osg/Camera>
#include <osgViewer/Viewer>

#include "frame/frame_services.h"
#include "frame/view_flags.h"
#include "shell/vex_app.h"
#include "view/canvas/model_view.h"
#include "view/measure/distance_pick.h"
#include "view/measure/hud_state.h"
#include "view/picking/picker.h"
#include "view/scene/frame_scene.h"
#include "view/tools/tool_modes.h"

namespace {

// False without a context as well, so callers test g_context on their own before they touch the
// engine.
bool JobRunning() { return g_context && vexa_thread_finish(g_context); }

// The layers a distance picks on, in the order they are tried, with the
// display switch of each.
constexpr std::pair<int, int> kPickLayers[] = {{2, 2}, {3, 3}, {8, 4}, {9, 5}, {4, 6}, {5, 7}, {6, 8}};

// Only the project coordinates go into a line. The draft and the finished profile both come from
// here, so they have the same vertices.
std::vector<vexa_profile::Vertex> WorldLine(const std::vector<DistancePick> &picks)
{
    std::vector<vexa_profile::Vertex> line;
    for (const DistancePick &p : picks) line.push_back({p.world[0], p.world[1], p.world[2]});
    return line;
}

}  // namespace

ModelView::HudState &ModelView::HudData()
{
    if (!hud_) hud_ = std::make_shared<HudState>();
    return *hud_;
}

void ModelView::MarkHudDirty() { HudData().dirty = true; }

void ModelView::BeginDistanceMeasure()
{
    if (!g_context || JobRunning() || spectralMode) return;
    // An earlier picking gives its manipulator back first. Otherwise the viewer would have none to
    // offer below, and the one kept in detached would be overwritten with null.
    EndPicking();
    ClearMainSelectionOverlay();
    SetToolMode(kToolDistance);
    if (FrameScene *scene = MainScene(); scene && scene->viewer) {
        // Kept before the viewer lets go of it, as the viewer's reference may be the last one.
        HudData().detached = scene->viewer->getCameraManipulator();
        scene->viewer->setCameraManipulator(nullptr, false);
    }
    prompt = _("Pick first point");
    SetFocus();
    UpdateHud();
    RequestMainRender();
}

void ModelView::BeginLinePick(int sources)
{
    BeginDistanceMeasure();
    // After a refused start from another mode, the sources and the prompt stay untouched.
    if (!IsPickingMode(toolMode)) return;
    linePickSources = sources;
    // Straight from mode 15: the picking state stays.
    SyncMainToolPanel(kToolProfileLine);
    previousToolMode = toolMode;
    toolMode = kToolProfileLine;
    prompt = LinePickPrompt();
    MarkHudDirty();
    RequestMainRender();
}

void ModelView::EndPicking()
{
    // Depends on toolMode still being the profile-line mode, so picking has to end before the mode
    // changes; otherwise the draft would stay.
    if (toolMode == kToolProfileLine) SetMainProfileDraftLine({});
    pickedVertices.clear();
    if (!hud_) return;
    FrameScene *scene = MainScene();
    if (hud_->camera) {
        // Counts down because removeChild shortens the parent list: with two parents it detaches
        // index 1, then 0.
        for (unsigned i = hud_->camera->getNumParents(); i > 0; --i)
            hud_->camera->getParent(i - 1)->removeChild(hud_->camera.get());
    }
    hud_->camera = nullptr;
    hud_->geode = nullptr;
    hud_->rubberBand = nullptr;
    hud_->dirty = true;
    if (hud_->detached && scene && scene->viewer) {
        // Back at the view the picking left: the manipulator takes the
        // camera's current view.
        osg::Camera *camera = scene->viewer->getCamera();
        // The view matrix is the inverse of the manipulator's own matrix. Passing false to the
        // viewer keeps it from sending the manipulator home afterwards.
        hud_->detached->setByInverseMatrix(camera->getViewMatrix());
        scene->viewer->setCameraManipulator(hud_->detached.get(), false);
    }
    hud_->detached = nullptr;
}

// Tries the hits in the order PickHits returns them and stops at the first with finite project
// coordinates. Skipped hits are written to out too, so out counts only when the result is true.
bool ModelView::PickDistance(double x, double y, DistancePick &out)
{
    FrameScene *scene = MainScene();
    if (!g_context || JobRunning() || !scene || !scene->viewer) return false;
    osg::Camera *camera = scene->viewer->getCamera();
    const osg::Viewport *viewport = camera->getViewport();
    const wxSize client = GetClientSize();
    if (!viewport || client.x <= 0 || client.y <= 0) return false;
    const double vw = viewport->width(), vh = viewport->height();
    // Window y runs down and viewport y up. With an 800 x 600 client area and a 1600 x 1200
    // viewport at the origin, a click at (200, 150) becomes (400, 900).
    const double px = x * vw / client.x + viewport->x(), py = (client.y - y) * vh / client.y + viewport->y();
    const double tolerance = FromDIP(wxSize(6, 0)).x * vw / client.x;

    const int mode = toolMode;
    const int sources = linePickSources;
    const auto layerOf = [scene, mode, sources](const osg::NodePath &path) {
        int found = -1;
        for (const auto &[layer, flag] : kPickLayers) {
            if (!viewFlags[flag] || !scene->layerGroups[layer]) continue;
            for (const osg::Node *node : path)
                if (node == scene->layerGroups[layer].get()) {
                    found = layer;
                    break;
                }
            if (found >= 0) break;
        }
        // For a profile line the value 1 in sources admits layer 3 and the value 2 admits layer 4,
        // so 3 admits both.
        if (mode == kToolProfileLine) {
            if (found == 3 && (sources & 1)) return 3;
            if (found == 4 && (sources & 2)) return 4;
            return -1;
        }
        return found;
    };
    const auto usesTolerance = [](int layer) { return layer == 2 || layer == 3; };
    const std::vector<PickHit> hits = PickHits(camera, px, py, tolerance, layerOf, usesTolerance);

    const MainProducts products = MainProductRecords();
    for (const PickHit &hit : hits) {
        DistancePick pick;
        pick.layer = hit.layer;
        pick.heightKnown = hit.layer != 6;
        // The products' tiles lie in map coordinates: their layer's transform
        // only carries the origin they are stored relative to, which the
        // node path's world position already includes.
        for (int k = 0; k < 3; ++k) {
            pick.world[k] = hit.world[k];
            pick.local[k] = hit.world[k];
        }
        if (hit.layer == 4 || hit.layer == 5) {
            const dsm_t *record = hit.layer == 4 ? products.dsm : products.dtm;
            double h = 0;
            if (!SampleElevation(record, pick.local[0], pick.local[1], h)) {
                out = pick;
                continue;
            }
            // x and y are rewritten together with z, because a tilted frame shifts them with the
            // height.
            RasterToWorld(record, pick.local[0], pick.local[1], h, pick.world);
        } else if (hit.layer == 6) {
            // An orthophoto hit has no height of its own, so the DSM is asked first, then the DTM.
            // Only a plain frame lets project x, y serve as the map position. With neither, the
            // pick still counts, with heightKnown false.
            for (const dsm_t *record : {static_cast<const dsm_t *>(products.dsm), static_cast<const dsm_t *>(products.dtm)}) {
                double h = 0;
                if (HasPlainFrame(record) && SampleElevation(record, pick.world[0], pick.world[1], h)) {
                    pick.world[2] = h;
                    pick.heightKnown = true;
                    break;
                }
            }
        }
        out = pick;
        if (std::isfinite(pick.world[0]) && std::isfinite(pick.world[1]) && std::isfinite(pick.world[2])) return true;
    }
    return false;
}

void ModelView::OnDistanceClick(int x, int y)
{
    MarkHudDirty();
    DistancePick pick;
    if (!PickDistance(x, y, pick)) {
        // With two points picked the prompt holds the readout, which a miss leaves in place.
        if (pickedVertices.size() < 2) prompt = _("No valid point here. Pick visible geometry.");
        RequestMainRender();
        return;
    }
    if (toolMode == kToolProfileLine) {
        if (!AcceptsProfileVertex(pickedVertices, pick)) return;
        pickedVertices.push_back(pick);
        SetMainProfileDraftLine(WorldLine(pickedVertices));
        prompt = LinePickPrompt();
        RequestMainRender();
        return;
    }
    // A third click starts over: it becomes the new point A.
    if (pickedVertices.size() == 2) pickedVertices.clear();
    pickedVertices.push_back(pick);
    if (pickedVertices.size() == 1)
        prompt = _("Pick second point");
    else
        prompt = DistanceReadout(pickedVertices[0], pickedVertices[1]);
    RequestMainRender();
}

void ModelView::DropLastLinePick()
{
    if (toolMode != kToolProfileLine || pickedVertices.empty()) return;
    pickedVertices.pop_back();
    // Once the last vertex is gone this passes an empty line, as EndPicking does to clear the
    // draft.
    SetMainProfileDraftLine(WorldLine(pickedVertices));
    MarkHudDirty();
    RequestMainRender();
}

void ModelView::FinishLinePick()
{
    if (toolMode != kToolProfileLine || pickedVertices.size() < 2) return;
    // Copied before SetSelectMode, because leaving the tool empties pickedVertices.
    const std::vector<vexa_profile::Vertex> line = WorldLine(pickedVertices);
    SetSelectMode();
    CreateMainProfileFromLine(line);
}
