// The main window's side of the 3D view: the viewer wired to the model
// view's canvas, the scene layers, the scene reload from the project's
// records and the display of the orientation preview. The one frame source
// that sees the scene graph's headers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/LineWidth>
#include <osg/MatrixTransform>
#include <osg/Point>
#include <osgViewer/ViewerEventHandlers>
#include <wx/aui/auibook.h>
#include <scene/plugin_folder.h>
#include <wx/imaglist.h>
#include <wx/progdlg.h>

#include "frame/vex_frame.h"
#include "frame/view_flags.h"
#include "shell/resources.h"
#include "shell/vex_app.h"
#include "view/canvas/model_view.h"
#include "measure/object_lists.h"
#include "photos/neibor_image_panel.h"
#include "view/manipulators/persp_manipulator.h"
#include "view/overlays/drawing_overlay.h"
#include "view/overlays/object_layers.h"
#include "view/overlays/screen_overlay.h"
#include "view/overlays/selection_highlight.h"
#include "view/selection/scene_change.h"
#include "view/selection/scene_selection.h"
#include "view/markers/camera_markers.h"
#include "view/scene/frame_scene.h"

namespace {

const osg::Vec4 kOrientedColour(0.2f, 1.0f, 0.2f, 1.0f);
const osg::Vec4 kPosColour(0.2f, 0.2f, 1.0f, 1.0f);
const osg::Vec4 kTiePointGrey(0.8f, 0.8f, 0.8f, 1.0f);
const osg::Vec4 kObjectColour(0.0f, 0.0f, 1.0f, 1.0f);

// One geode with one geometry over the vertices, relative to the origin.
osg::ref_ptr<osg::Geode> VertexGeode(const std::vector<osg::Vec3d> &points, const osg::Vec3d &origin,
                                     const std::vector<osg::Vec4> &colours, GLenum mode)
{
    // OSG's Vec3Array holds floats, while project coordinates are doubles. Subtracting the origin
    // first keeps the detail: near 500000 a float moves in steps of 0.03125, but near 0 the steps
    // are far below a millimetre. The caller must put a translation by the same origin above the
    // geode, or the vertices end up beside the world zero.
    osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array;
    v->reserve(points.size());
    for (const osg::Vec3d &p : points) v->push_back(p - origin);
    osg::ref_ptr<osg::Vec4Array> c = new osg::Vec4Array(colours.begin(), colours.end());
    osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
    g->setVertexArray(v);
    // One colour paints the whole geometry. With more, the colours must match the vertices one to
    // one, because the per-vertex binding reads them in step.
    g->setColorArray(c, c->size() == 1 ? osg::Array::BIND_OVERALL : osg::Array::BIND_PER_VERTEX);
    g->addPrimitiveSet(new osg::DrawArrays(mode, 0, static_cast<GLsizei>(v->size())));
    g->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(g);
    return geode;
}

// One row of the paged product table in ReloadScene. flag indexes viewFlags, layer indexes the
// layer groups, and kind is what EndImport receives; a negative kind skips that call. The message
// is stored untranslated and translated when the progress dialog opens.
struct PagedProduct {
    int flag, layer, kind;
    const char *message;
};

}  // namespace

// ---- Wiring ----------------------------------------------------------------

void VexFrame::BuildScene()
{
    // The scene graph finds the tile reader beside the program.
    qvb_scene::add_plugin_folder(varelto::app::ResourceFolder().utf8_string());
    // The frame owns this raw pointer until DestroyScene deletes it. The other methods take a null
    // scene to mean that there is no 3D view and return early.
    scene = new FrameScene;
    scene->dsm = &dsm;
    scene->dtm = &dtm;
    scene->window = new GraphicsWindowWX(modelView);
    scene->viewer = new osgViewer::Viewer;
    // The GL context lives on the GUI thread: one thread draws.
    scene->viewer->setThreadingModel(osgViewer::ViewerBase::SingleThreaded);
    // By default the Escape key and a quit event mark an OSG viewer as done. Both are turned off,
    // so neither can end the viewer while the frame still uses it.
    scene->viewer->setKeyEventSetsDone(0);
    scene->viewer->setQuitEventSetsDone(false);
    osg::Camera *camera = scene->viewer->getCamera();
    camera->setGraphicsContext(scene->window.get());
    const wxSize size = modelView->GetClientSize();
    // The client size can still be zero before the window is laid out. The lower bound of 1 keeps
    // the aspect ratio below from dividing by zero: 0 by 0 becomes 1 by 1, with ratio 1.
    const int w = std::max(size.x, 1), h = std::max(size.y, 1);
    camera->setViewport(0, 0, w, h);
    camera->setProjectionMatrixAsPerspective(30.0, static_cast<double>(w) / h, 0.001, 1e12);
    camera->setClearColor(osg::Vec4(18 / 255.0f, 22 / 255.0f, 28 / 255.0f, 1.0f));
    camera->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    scene->viewer->addEventHandler(new osgViewer::StatsHandler);
    scene->viewer->addEventHandler(new osgViewer::WindowSizeHandler);
    scene->sceneRoot = new osg::Group;
    // The layer manager gets plain pointers to the viewer and the root, so both must exist before
    // it and outlive it. DestroyScene keeps to the reverse order.
    scene->sceneLayers = std::make_unique<SceneLayerManager>(scene->viewer.get(), scene->sceneRoot.get(),
                                                             kSceneLayerCount);
    scene->layerSwitch = scene->sceneLayers->LayerSwitch();
    // The groups are cached under their layer number, and the rest of the code addresses them by
    // that number alone. Numbers up to 19 are used, so kSceneLayerCount must be at least 20.
    for (int i = 0; i < kSceneLayerCount; ++i) scene->layerGroups[i] = scene->sceneLayers->GetLayerGroup(i);
    scene->viewer->setSceneData(scene->sceneRoot.get());
    scene->viewer->setCameraManipulator(new PerspManipulator(), true);
    // Attaching comes last, when the viewer already has its camera, scene data and manipulator.
    modelView->Attach(scene->viewer.get(), scene->window.get());
}

void VexFrame::DestroyScene()
{
    // Makes a second call harmless, since the pointer is set to null at the end.
    if (!scene) return;
    // Must run while the layer manager still exists: UnloadProductLayer returns without ending the
    // import once sceneLayers is gone.
    EndProductDisplays();
    modelView->Detach();
    // The viewer closes its context while the canvas still exists.
    scene->viewer->setSceneData(nullptr);
    // The manager was built on the viewer and root pointers, so it goes before the viewer
    // reference is dropped.
    scene->sceneLayers.reset();
    scene->viewer = nullptr;
    scene->window = nullptr;
    delete scene;
    scene = nullptr;
}

void VexFrame::EndProductDisplays()
{
    // Product kinds run from 0 to 5; ClearSceneLayer walks the same range, so a new kind has to be
    // added in both loops.
    for (int kind = 0; kind <= 5; ++kind) UnloadProductLayer(kind);
}

void VexFrame::UnloadProductLayer(int kind)
{
    const int layer = ProductLayer(kind);
    // A negative layer means that the kind has no layer to unload. The scene checks let the call
    // pass when the view was not built or is already half torn down.
    if (layer < 0 || !scene || !scene->sceneLayers) return;
    scene->sceneLayers->EndImport(g_context, kind, layer);
}

void VexFrame::ReimportDomTiles(int n, int *tiles)
{
    // Returning before the dialog is created keeps an empty tile list from flashing a progress
    // window. n is both the length of the tiles array and the range of the dialog.
    if (n <= 0 || !tiles || !scene || !scene->sceneLayers) return;
    wxProgressDialog progress(_("Progress"), _("Loading DOM..."), n, this, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    scene->sceneLayers->ReimportDom(g_context, &dom, ProductLayer(5), progress, n, tiles);
    RequestRender();
}

void VexFrame::ClearSceneLayer(int layer)
{
    if (!scene || !scene->sceneLayers) return;
    // A layer that belongs to a product kind is released through EndImport, as UnloadProductLayer
    // does. Layers without a product kind fall through to the plain clearing after the loop.
    for (int kind = 0; kind <= 5; ++kind)
        if (ProductLayer(kind) == layer) {
            scene->sceneLayers->EndImport(g_context, kind, layer);
            return;
        }
    scene->sceneLayers->ClearLayer(layer);
}

bool VexFrame::ViewMatrix(double view[16]) const
{
    // On false the caller's array is left untouched, so the result has to be checked before the
    // matrix is read.
    if (!scene || !scene->viewer) return false;
    const osg::Matrixd m = scene->viewer->getCamera()->getViewMatrix();
    // The sixteen doubles keep OSG's order, in which points are row vectors: the translation sits
    // in elements 12 to 14. A reader expecting column vectors in row order must transpose.
    std::memcpy(view, m.ptr(), 16 * sizeof(double));
    return true;
}

// ---- Scene reload ------------------------------------------------------------

void VexFrame::ReloadScene(bool resetView)
{
    // Without a view there are no layers to fill, but the project tree still has to follow the
    // project.
    if (!scene || !scene->sceneLayers) {
        PopulateProjectTree();
        RequestRender();
        return;
    }
    vexa_t *ctx = g_context;
    SceneLayerManager &layers = *scene->sceneLayers;
    osg::Switch *sw = scene->layerSwitch.get();
    // Switching a layer off hides its group and leaves the children in place, so showing it again
    // costs no rebuild.
    const auto show = [&](int layer, bool on) { sw->setChildValue(scene->layerGroups[layer].get(), on); };
    // This test makes the reload incremental: a layer that already has children is kept as it is.
    // To have changed records drawn, the caller must clear the layer before reloading.
    const auto empty = [&](int layer) { return scene->layerGroups[layer]->getNumChildren() == 0; };

    // 1. Marker size; the origin of the layers built below.
    cameraMarkerSize = CameraMarkerSize(ctx, cameraMarkerScale);
    // The layers built directly below store this origin in their own group matrix and hold
    // vertices relative to it. A layer kept from an earlier reload therefore stays in place even
    // if the origin comes out differently now.
    const osg::Vec3d origin = SceneOrigin(ctx);
    scene->origin = origin;
    const int nPhotos = ctx ? ctx->npht : 0;

    // 2. Recorded positions.
    const bool posOn = viewFlags[0] && ctx && ctx->poscfg.usepos;
    if (posOn && empty(0)) {
        osg::MatrixTransform *group = scene->layerGroups[0].get();
        group->setMatrix(osg::Matrixd::translate(origin));
        for (int i = 0; i < nPhotos; ++i) {
            // A copy, because transform_exori works on the pose it is given and the project's
            // record must stay as recorded.
            exori_t pose = ctx->pht[i].pos;
            // Three zeros stand for a photo without a recorded position; a pose at 0, 0, 120 is
            // still drawn. The test has to come before the alignment, which could move a zero pose
            // elsewhere and make it look recorded.
            if (pose.xs == 0 && pose.ys == 0 && pose.zs == 0) continue;
            if (ctx->nctrl >= 3) transform_exori(1.0, &ctx->ext_align, &pose);
            osg::ref_ptr<osg::Geode> marker = BuildPosMarker(ctx, i, cameraMarkerSize, kPosColour);
            if (!marker) continue;
            // The marker's pose is made relative to the origin, since the group's matrix adds the
            // origin back.
            osg::ref_ptr<osg::MatrixTransform> t = new osg::MatrixTransform(MarkerPose(pose, origin));
            t->addChild(marker);
            group->addChild(t);
        }
    }
    show(0, posOn);

    // 3. Oriented cameras.
    if (viewFlags[1] && ctx && empty(1)) {
        // The callback supplies the thumbnail of photo i. An empty image stands in when the list
        // does not exist or has fewer pictures than there are photos.
        AddCameraMarkers(ctx, scene->layerGroups[1].get(), origin, cameraMarkerSize, kOrientedColour, [this](int i) {
            return thumbnailList && i < thumbnailList->GetImageCount() ? thumbnailList->GetBitmap(i).ConvertToImage()
                                                                      : wxImage();
        });
    }
    show(1, viewFlags[1]);

    // 4. Tie points and scale bars.
    if (viewFlags[2] && ctx && empty(2)) {
        osg::MatrixTransform *group = scene->layerGroups[2].get();
        group->setMatrix(osg::Matrixd::translate(origin));
        if (ctx->nwpt > 0) {
            std::vector<osg::Vec3d> points;
            std::vector<osg::Vec4> colours;
            points.reserve(ctx->nwpt);
            colours.reserve(ctx->nwpt);
            for (int i = 0; i < ctx->nwpt; ++i) {
                const wpt_t &p = ctx->wpt[i];
                // Points without coordinates are skipped before either push, so the two vectors
                // stay equal in length, as VertexGeode needs. They may end up shorter than the
                // space reserved.
                if (!p.coord) continue;
                points.emplace_back(p.x, p.y, p.z);
                // Projects of type 2 show the points' own colours, with bytes scaled to the range
                // 0 to 1, so 128 becomes about 0.502. Others get one grey and, below, larger
                // points.
                colours.push_back(ctx->type == 2 ? osg::Vec4(p.red / 255.0f, p.green / 255.0f, p.blue / 255.0f, 1)
                                                 : kTiePointGrey);
            }
            osg::ref_ptr<osg::Geode> cloud = VertexGeode(points, origin, colours, GL_POINTS);
            cloud->getDrawable(0)->getOrCreateStateSet()->setAttribute(new osg::Point(ctx->type == 2 ? 4.0f : 6.0f));
            group->addChild(cloud);
        }
        for (int i = 0; i < ctx->nscale; ++i) {
            const wpt_t *a = vexa_get_wpt(ctx, ctx->scale[i].left);
            const wpt_t *b = vexa_get_wpt(ctx, ctx->scale[i].right);
            // A bar needs both end points; if either lookup fails, the bar is left out and the
            // loop goes on.
            if (!a || !b) continue;
            osg::ref_ptr<osg::Geode> bar = VertexGeode({{a->x, a->y, a->z}, {b->x, b->y, b->z}}, origin,
                                                       {osg::Vec4(1, 1, 0, 1)}, GL_LINE_LOOP);
            bar->getDrawable(0)->getOrCreateStateSet()->setAttribute(new osg::LineWidth(4));
            group->addChild(bar);
        }
    }
    show(2, viewFlags[2]);

    // 5. Paged products.
    const auto paged = [&](const PagedProduct &p, int range, const auto &import) {
        // Turning a product off ends its import instead of just hiding it, so turning it on again
        // loads it anew. Turning on one that is still loaded opens no dialog and simply shows the
        // layer.
        if (!viewFlags[p.flag]) {
            if (p.kind >= 0) layers.EndImport(ctx, p.kind, p.layer);
            show(p.layer, false);
            return;
        }
        if (ctx && empty(p.layer)) {
            // The range is raised to at least 1, so a product with no tiles still gives the dialog
            // a valid maximum.
            wxProgressDialog progress(_("Progress"), wxGetTranslation(p.message), std::max(range, 1), this,
                                      wxPD_APP_MODAL | wxPD_AUTO_HIDE);
            import(progress);
        }
        show(p.layer, true);
    };
    const int tiles = ctx ? ctx->ntile : 0;
    // Flag and layer numbers are separate series: they agree for the dense points but not for the
    // DSM, which has flag 6 and layer 4. Mixing them up would switch another layer.
    paged({3, 3, kKindDense, wxTRANSLATE("Loading dense points...")}, tiles,
          [&](wxProgressDialog &d) { layers.ImportDpt(ctx, 3, d); });
    paged({6, 4, kKindDsm, wxTRANSLATE("Loading DSM...")}, dsm.nx * dsm.ny,
          [&](wxProgressDialog &d) { layers.ImportDsm(ctx, &dsm, 4, d); });
    paged({7, 5, kKindDtm, wxTRANSLATE("Loading DTM...")}, dtm.nx * dtm.ny,
          [&](wxProgressDialog &d) { layers.ImportDem(ctx, &dtm, 5, d); });
    paged({8, 6, kKindDom, wxTRANSLATE("Loading DOM...")}, dom.nx * dom.ny,
          [&](wxProgressDialog &d) { layers.ImportDom(ctx, &dom, 6, d); });
    // Contours arrive with their own step; their layer follows its flag.
    show(7, viewFlags[9]);

    // 6. Measured objects.
    const auto objects = [&](int layer, int flag, int count, const geo_t *list, GLenum mode, int drop) {
        // The switch is set before the early return, so a layer whose flag is off gets hidden even
        // though nothing is built.
        show(layer, viewFlags[flag]);
        if (!viewFlags[flag] || !ctx || !empty(layer) || count <= 0 || !list) return;
        osg::MatrixTransform *group = scene->layerGroups[layer].get();
        group->setMatrix(osg::Matrixd::translate(origin));
        for (int i = 0; i < count; ++i) {
            std::vector<osg::Vec3d> points;
            // drop leaves out that many points at the end: with npt 5 and drop 1, k runs from 0 to
            // 3 and four points are taken. Points whose lookup fails are skipped, and the strip
            // joins their neighbours.
            for (int k = 0; k + drop < list[i].npt; ++k)
                if (const wpt_t *p = list[i].pts ? vexa_get_gpt(ctx, list[i].pts[k]) : nullptr)
                    points.emplace_back(p->x, p->y, p->z);
            osg::ref_ptr<osg::Geode> g = VertexGeode(points, origin, {kObjectColour}, mode);
            g->getDrawable(0)->getOrCreateStateSet()->setAttributeAndModes(new osg::LineWidth(2),
                                                                            osg::StateAttribute::ON);
            group->addChild(g);
        }
    };
    // Point objects, lines, polylines, surfaces and piles as the scene
    // changes rebuild them; curves as a strip without their last point.
    for (const auto &[layer, flag] : {std::pair{10, 15}, std::pair{11, 10}, std::pair{12, 11}, std::pair{14, 13},
                                      std::pair{15, 14}}) {
        // Visibility follows the flag on each reload, while the rebuild runs just for an empty
        // layer. These pairs must agree with ObjectLayerFlag.
        show(layer, viewFlags[flag]);
        if (viewFlags[flag] && ctx && empty(layer))
            RebuildObjectLayer(ctx, layer, scene->layerGroups[layer].get(), origin);
    }
    if (ctx) objects(13, 12, ctx->ncurve, ctx->curve, GL_LINE_STRIP, 1);

    // 7. Meshes in their display mode.
    paged({4, 8, kKindTin, wxTRANSLATE("Loading TIN...")}, tiles,
          [&](wxProgressDialog &d) { layers.ImportTin(ctx, 8, d, meshDisplayMode); });
    // meshDisplayMode reaches the import only while the layer is empty. After a change of mode,
    // the mesh layers must be emptied before a reload for it to take effect.
    paged({5, 9, kKindTex, wxTRANSLATE("Loading TEX...")}, tiles,
          [&](wxProgressDialog &d) { layers.ImportTex(ctx, 9, d, meshDisplayMode); });

    // 9. The camera fitted to the 2D or 3D content.
    if (resetView) {
        // The flags of the DOM, DSM and DTM, or the spectral mode, select the orthogonal view.
        // This comes after the imports, so the layers are already filled when the view is set.
        const bool ortho = viewFlags[8] || viewFlags[6] || viewFlags[7] || spectralMode;
        const wxSize size = modelView->GetClientSize();
        layers.SetViewMode(ortho, size.x, size.y);
    }
    // 10. A frame and the tree.
    RequestRender();
    PopulateProjectTree();
}

// ---- Orientation preview -----------------------------------------------------

void VexFrame::DrawOrientationPreview(const OrientationPreviewSnapshot &snapshot)
{
    if (!scene || !scene->sceneLayers) return;
    SceneLayerManager &layers = *scene->sceneLayers;
    // These are the layers that ReloadScene fills with cameras and tie points when it finds them
    // empty. Preview content left here would be kept by a reload, so they must be cleared before
    // the final result is drawn.
    layers.ClearLayer(1);
    layers.ClearLayer(2);
    // The origin stays the scene's while the block grows; without one yet,
    // the first camera of the snapshot in whole metres.
    if (scene->origin == osg::Vec3d() && !snapshot.cameras.empty()) {
        const PreviewCamera &c = snapshot.cameras.front();
        // An origin of zero means not set yet. Whole metres come from rounding down, so 500123.7
        // becomes 500123 and -3.2 becomes -4; the remainder stays in the small relative
        // coordinates.
        scene->origin = osg::Vec3d(std::floor(c.xs), std::floor(c.ys), std::floor(c.zs));
    }
    const osg::Vec3d origin = scene->origin;
    osg::MatrixTransform *cameras = scene->layerGroups[1].get();
    cameras->setMatrix(osg::Matrixd::translate(origin));
    for (const PreviewCamera &c : snapshot.cameras) {
        osg::ref_ptr<osg::Geode> marker = BuildCameraMarker(g_context, c.photo, cameraMarkerSize, kOrientedColour,
                                                            wxImage());
        // A camera without a marker is left out and the others are still drawn.
        if (!marker) continue;
        // Zeroed first, because the snapshot supplies just the position and the three angles.
        exori_t pose{};
        pose.xs = c.xs, pose.ys = c.ys, pose.zs = c.zs, pose.phi = c.phi, pose.omega = c.omega, pose.kapa = c.kapa;
        osg::ref_ptr<osg::MatrixTransform> t = new osg::MatrixTransform(MarkerPose(pose, origin));
        t->addChild(marker);
        cameras->addChild(t);
    }
    if (!snapshot.points.empty()) {
        std::vector<osg::Vec3d> points;
        std::vector<osg::Vec4> colours;
        points.reserve(snapshot.points.size());
        colours.reserve(snapshot.points.size());
        for (const PreviewPoint &p : snapshot.points) {
            points.emplace_back(p.x, p.y, p.z);
            colours.emplace_back(p.red / 255.0f, p.green / 255.0f, p.blue / 255.0f, 1.0f);
        }
        osg::ref_ptr<osg::Geode> cloud = VertexGeode(points, origin, colours, GL_POINTS);
        cloud->getDrawable(0)->getOrCreateStateSet()->setAttribute(new osg::Point(4.0f));
        scene->layerGroups[2]->setMatrix(osg::Matrixd::translate(origin));
        scene->layerGroups[2]->addChild(cloud);
    }
    // Both layers are shown whatever the view flags say. The flags are not changed, so the next
    // ReloadScene sets the visibility by them again.
    scene->layerSwitch->setChildValue(scene->layerGroups[1].get(), true);
    scene->layerSwitch->setChildValue(scene->layerGroups[2].get(), true);
    // The home view is recomputed while the block is small: with 3 oriented photos it still is,
    // from the 4th on it stays as it was.
    if (snapshot.orientedCount <= 3) layers.ComputeHome(true);
    RequestRender();
}

// ---- Scene changes -------------------------------------------------------------

namespace {

// The view flag (the project tree's switch) of a measured-object layer.
int ObjectLayerFlag(int layer)
{
    switch (layer) {
    case 10:
        return 15;
    case 11:
        return 10;
    case 12:
        return 11;
    case 14:
        return 13;
    // Reached by layer 15, whose flag is 14. Another layer number would also end here, so a new
    // object layer needs its own case as well as its pair in ReloadScene.
    default:
        return 14;
    }
}

}  // namespace

// Brings the view, the object lists and the selection in line after an edit. PlanSceneChange turns
// the change code into a layer, a list and a list operation, where a negative layer or list means
// that part is untouched. The project is marked as changed in every case, even without a scene.
void VexFrame::UpdateSceneObjects(const SceneChange &change)
{
    const SceneChangePlan plan = PlanSceneChange(change.code);
    if (plan.layer == 2) {
        if (scene && scene->sceneLayers) scene->sceneLayers->BuildSparsePoints(g_context, 2, scene->origin);
        // The selected points are dropped along with the old cloud, so the highlight rebuilt below
        // no longer gets them.
        sceneSelection.points.clear();
    } else if (plan.layer >= 0 && scene) {
        RebuildObjectLayer(g_context, plan.layer, scene->layerGroups[plan.layer].get(), scene->origin);
        // The project tree's switch of the kind: an object just added turns
        // it on, so that what the user drew is seen (and picked).
        const int flag = ObjectLayerFlag(plan.layer);
        // Operation 1 is an addition. The flag must be set before the next line reads it, or the
        // new object would stay hidden.
        if (plan.listOperation == 1) viewFlags[flag] = true;
        scene->layerSwitch->setChildValue(scene->layerGroups[plan.layer].get(), viewFlags[flag]);
    }
    // The order is the numbering of plan.list, from 0 for points to 4 for piles. A panel may be
    // null, which the test below allows for.
    ObjectListPanel *const lists[] = {pointList, lineList, plineList, surfaceList, pileList};
    if (plan.list >= 0 && lists[plan.list]) {
        ObjectListPanel *list = lists[plan.list];
        // A removal can cover several objects, so the list is refreshed once for each removed id;
        // the other operations concern the single objectId.
        if (plan.listOperation == 3)
            for (int id : change.removedIds) list->RefreshList(3, id);
        else
            list->RefreshList(plan.listOperation, change.objectId);
    }
    MarkProjectChanged();
    RequestRender();
    // The object selection is reset before BuildMeasurementGeometry, which would otherwise be
    // handed an object that the change may have removed.
    sceneSelection.objectId = -1;
    sceneSelection.subIndex = -1;
    BuildMeasurementGeometry();
    if (plan.recomputeHome && scene && scene->sceneLayers) scene->sceneLayers->ComputeHome(false);
}

// ---- Overlays ------------------------------------------------------------------

void VexFrame::BuildMeasurementGeometry()
{
    if (!scene) return;
    osg::MatrixTransform *group = scene->layerGroups[16].get();
    // The highlight is rebuilt from nothing on each call, so no trace of an earlier selection
    // remains.
    group->removeChildren(0, group->getNumChildren());
    HighlightInputs in;
    in.posShown = viewFlags[0];
    in.orientedShown = viewFlags[1];
    in.markerSize = cameraMarkerSize;
    in.origin = scene->origin;
    // Stays at -1 unless the highlight builder names a notebook page. The page is then checked
    // against the page count: with 3 pages, 0 to 2 are accepted.
    int page = -1;
    group->setMatrix(osg::Matrixd::translate(in.origin));
    group->addChild(BuildSelectionHighlight(g_context, sceneSelection, in, &page));
    if (page >= 0 && objectNotebook && static_cast<size_t>(page) < objectNotebook->GetPageCount())
        objectNotebook->SetSelection(static_cast<size_t>(page));
    scene->layerSwitch->setChildValue(group, true);
    RequestRender();
}

namespace {

// Replaces child 0 of the group, or adds the node when the group is empty.
void SetOnlyChild(osg::Group *group, osg::Node *node)
{
    if (group->getNumChildren() > 0)
        group->setChild(0, node);
    else
        group->addChild(node);
}

}  // namespace

void VexFrame::UpdateDrawingOverlay()
{
    if (!scene) return;
    osg::MatrixTransform *group = scene->layerGroups[17].get();
    const std::vector<ScenePoint> vertices = modelView->toolVertices;
    group->setMatrix(osg::Matrixd::translate(scene->origin));
    // Fewer than two vertices make no line, yet a strip drawn earlier still has to be replaced.
    // When the tool goes from two vertices back to one, the group is not empty and the old strip
    // is swapped out.
    if (vertices.size() >= 2 || group->getNumChildren() > 0)
        SetOnlyChild(group, BuildDrawingStrip(vertices, scene->origin).get());
    scene->layerSwitch->setChildValue(group, true);
    RequestRender();
}

void VexFrame::UpdateDrawingRubberBand(int x, int y)
{
    if (!scene) return;
    osg::MatrixTransform *group = scene->layerGroups[18].get();
    const std::vector<ScenePoint> &vertices = modelView->toolVertices;
    if (vertices.empty()) {
        // With no vertices left, an empty geode takes the place of the old band; a group that
        // never had one stays empty.
        if (group->getNumChildren() > 0) group->setChild(0, new osg::Geode);
    } else {
        osg::Camera *camera = scene->viewer->getCamera();
        const osg::Viewport *viewport = camera->getViewport();
        if (!viewport) return;
        // OSG multiplies row vectors from the left, so the product reads in order of use: world to
        // eye, eye to clip, clip to window pixels. The matrix is taken at the time of the call, so
        // after a camera move the band needs another call to fit its vertices.
        const osg::Matrixd window =
            camera->getViewMatrix() * camera->getProjectionMatrix() * viewport->computeWindowMatrix();
        SetOnlyChild(group, BuildScreenOverlay(RubberBandVertices(vertices, modelView->toolMode, window, x, y),
                                               GL_LINE_STRIP, *viewport)
                                .get());
    }
    scene->layerSwitch->setChildValue(group, true);
    RequestRender();
}

namespace {

// Replaces the content of layer 19, which the polygon outline, its rubber band and the selection
// rectangle share, so drawing one removes the other. A null vertex list just empties the layer.
void ShowOutline(FrameScene &scene, const std::vector<osg::Vec3d> *vertices)
{
    osg::MatrixTransform *group = scene.layerGroups[19].get();
    group->removeChildren(0, group->getNumChildren());
    const osg::Viewport *viewport = scene.viewer->getCamera()->getViewport();
    if (vertices && viewport) group->addChild(BuildScreenOverlay(*vertices, GL_LINE_LOOP, *viewport));
    scene.layerSwitch->setChildValue(group, true);
}

}  // namespace

void VexFrame::DrawPolygonOutline()
{
    if (!scene) return;
    // The null second argument stands for no mouse position, so the outline is made from the
    // picked vertices alone.
    const std::vector<osg::Vec3d> vertices = OutlineVertices(modelView->toolVertices, nullptr);
    ShowOutline(*scene, vertices.empty() ? nullptr : &vertices);
    RequestRender();
}

void VexFrame::DrawPolygonRubberBand(int x, int y)
{
    if (!scene) return;
    const osg::Vec3d mouse(x, y, 0.0);
    const std::vector<osg::Vec3d> vertices = OutlineVertices(modelView->toolVertices, &mouse);
    // The test looks at the tool's own vertices and not at the result, so the mouse position alone
    // draws nothing before the first pick.
    ShowOutline(*scene, modelView->toolVertices.empty() ? nullptr : &vertices);
    RequestRender();
}

void VexFrame::DrawSelectionRectangle(int x0, int y0, int x1, int y1)
{
    if (!scene) return;
    const std::vector<osg::Vec3d> corners = RectangleCorners(x0, y0, x1, y1);
    ShowOutline(*scene, &corners);
    RequestRender();
}

void VexFrame::ClearSelectionOverlay()
{
    if (!scene) return;
    osg::MatrixTransform *group = scene->layerGroups[19].get();
    group->removeChildren(0, group->getNumChildren());
    // Here the layer is also switched off, which ShowOutline does not do; the next outline
    // switches it on again.
    scene->layerSwitch->setChildValue(group, false);
    RequestRender();
}

void VexFrame::ClearPickOverlays(bool layer17, bool layer18)
{
    if (!scene) return;
    for (const auto &[layer, on] : {std::pair{17, layer17}, std::pair{18, layer18}}) {
        // A layer that was not asked for keeps both its content and its visibility. A cleared one
        // is switched on again by the next update of its overlay.
        if (!on) continue;
        osg::MatrixTransform *group = scene->layerGroups[layer].get();
        group->removeChildren(0, group->getNumChildren());
        scene->layerSwitch->setChildValue(group, false);
    }
    // The neighbour cells' markers follow once the multi-view tool redraws them.
    if (multiViewMeasure && layer17) Neighbours()->UpdateMarkers(false);
    RequestRender();
}
