// The 3D view's outline selection, its inversion and the delete command.
#include <wx/msgdlg.h>

#include <osg/Matrixd>
#include <osgViewer/Viewer>

#include "frame/frame_services.h"
#include "frame/view_flags.h"
#include "shell/vex_app.h"
#include "view/canvas/model_view.h"
#include "view/scene/frame_scene.h"
#include "view/selection/scene_change.h"
#include "view/selection/scene_selection.h"

namespace {

// A null scene still yields the context, with the three layer groups left at their defaults. Group
// indexes differ from the view flags tested below: the TIN is flag 4 but group 8, the textured
// model flag 5 but group 9.
SelectionSources SourcesOf(FrameScene *scene)
{
    SelectionSources sources;
    sources.ctx = g_context;
    if (scene) {
        sources.dense = scene->layerGroups[3].get();
        sources.tin = scene->layerGroups[8].get();
        sources.textured = scene->layerGroups[9].get();
    }
    return sources;
}

// No is the default button, and any result other than Yes counts as a refusal.
bool Confirmed(wxWindow *parent, const wxString &message)
{
    wxMessageDialog dialog(parent, message, _("Warning"), wxYES_NO | wxNO_DEFAULT | wxICON_INFORMATION);
    return dialog.ShowModal() == wxID_YES;
}

void ApplySceneChange(int code, int removedId = -1)
{
    SceneChange change;
    change.code = code;
    if (removedId > 0) change.removedIds.push_back(removedId);
    UpdateMainSceneObjects(change);
}

// The single measured objects: remove from memory, then from the database.
struct ObjectDeletion {
    int kind;
    const char *message;  // untranslated
    int (*remove)(vexa_t *, int);
    int (*saveRemove)(vexa_t *, int);
    int code;
};
const ObjectDeletion kObjectDeletions[] = {
    {kSelectLine, wxTRANSLATE("\nAre you sure to delete the line?\n"), vexa_remove_line, vexa_save_remove_line,
     kChangeLineRemoved},
    {kSelectCurve, wxTRANSLATE("\nAre you sure to delete the curve?\n"), vexa_remove_curve, vexa_save_remove_curve,
     kChangeCurveRemoved},
    {kSelectPolyline, wxTRANSLATE("\nAre you sure to delete the poly line?\n"), vexa_remove_pline, vexa_save_remove_pline,
     kChangePolylineRemoved},
    {kSelectSurface, wxTRANSLATE("\nAre you sure to delete the surface?\n"), vexa_remove_surface, vexa_save_remove_surface,
     kChangeSurfaceRemoved},
    {kSelectPile, wxTRANSLATE("\nAre you sure to delete the pile?\n"), vexa_remove_pile, vexa_save_remove_pile,
     kChangePileRemoved},
    {kSelectPointObject, wxTRANSLATE("\nAre you sure to delete the point?\n"), vexa_remove_point, vexa_save_remove_point,
     kChangePointRemoved},
};

}  // namespace

// Only one kind is selected per outline, and the caller's selection stays untouched on each early
// return.
void ModelView::SelectInsideOutline()
{
    FrameScene *scene = MainScene();
    if (!scene || !scene->viewer) return;
    const int count = static_cast<int>(toolVertices.size());
    // Interleaved x and y: vertex 2 sits in slots 4 and 5.
    std::unique_ptr<double[]> polygon(new double[2 * static_cast<size_t>(count)]);
    for (int i = 0; i < count; ++i) {
        polygon[2 * i] = toolVertices[i].x;
        polygon[2 * i + 1] = toolVertices[i].y;
    }
    const osg::Camera *camera = scene->viewer->getCamera();
    if (!camera->getViewport()) return;
    // OSG multiplies row vectors from the left, so this order takes a world point through view and
    // projection to window pixels.
    const osg::Matrixd window =
        camera->getViewMatrix() * camera->getProjectionMatrix() * camera->getViewport()->computeWindowMatrix();
    int kind = 0;
    // The first flag set in this order wins: with flags 5 and 2 both on, kind becomes 13 and tie
    // points are ignored.
    if (viewFlags[5])
        kind = kSelectTexTriangles;
    else if (viewFlags[4])
        kind = kSelectTinTriangles;
    else if (viewFlags[3])
        kind = kSelectDensePoints;
    else if (viewFlags[2])
        kind = kSelectTiePoints;
    else
        return;
    Select(selectionOutline, sceneSelection, SourcesOf(scene), kind, window.ptr(), count, std::move(polygon));
}

// Accepts just the four kinds an outline can produce; single objects have no inverse.
void ModelView::InvertSelection()
{
    const int kind = sceneSelection.kind;
    if (kind != kSelectTiePoints && kind != kSelectDensePoints && kind != kSelectTinTriangles &&
        kind != kSelectTexTriangles)
        return;
    Reselect(selectionOutline, sceneSelection, SourcesOf(MainScene()), true);
    RefreshMainAfterEdit();
}

// The switch handles tie points and outline selections; other kinds fall through to the table,
// where a kind without a row, such as a photo, deletes nothing.
void ModelView::DeleteSelection(wxCommandEvent &)
{
    // A job thread may be reading or rewriting what would be deleted.
    if (!g_context || vexa_thread_finish(g_context)) return;
    vexa_t *ctx = g_context;
    SceneSelection &s = sceneSelection;
    switch (s.kind) {
    case kSelectTiePoint: {
        if (s.objectId < 1 || !Confirmed(this, _("\nAre you sure to delete the point?\n"))) return;
        const wpt_t *p = vexa_get_wpt(ctx, s.objectId);
        if (!p) return;
        // Types 3 and 4 also have a control entry, removed while the point's record can still be
        // read through p.
        if (p->type == 3 || p->type == 4) {
            vexa_remove_ctrl(ctx, p->id);
            vexa_export_ctrl(ctx);
        }
        vexa_save_remove_wpt(ctx, s.objectId);
        vexa_remove_wpt(ctx, s.objectId);
        // Ids below 1 mean none, so repeating the command stops at the check above although the
        // kind is unchanged.
        s.objectId = s.subIndex = -1;
        ApplySceneChange(kChangeTiePointDeleted);
        return;
    }
    case kSelectTiePoints:
        if (s.points.empty() || !Confirmed(this, _("\nAre you sure to delete the points?\n"))) return;
        RemoveSelected(selectionOutline, s, ctx);
        ApplySceneChange(kChangeTiePointsDeleted);
        return;
    case kSelectDensePoints:
    case kSelectTinTriangles:
    case kSelectTexTriangles: {
        const bool points = s.kind == kSelectDensePoints;
        // Dense points fill points, triangles fill tileOutlines; an empty list returns before the
        // question is asked.
        if (points ? s.points.empty() : s.tileOutlines.empty()) return;
        if (!Confirmed(this, points ? _("\nAre you sure to delete the points?\n")
                                    : _("\nAre you sure to delete the triangles?\n")))
            return;
        // No change code covers these layers, so the display is ended, the selection removed and
        // the layers reloaded here directly.
        EndProductDisplay(s.kind == kSelectDensePoints ? 0 : s.kind == kSelectTinTriangles ? 1 : 2);
        RemoveSelected(selectionOutline, s, ctx);
        ReloadMainSceneLayers();
        s.kind = kSelectNone;
        s.tileOutlines.clear();
        BuildMainMeasurementGeometry();
        return;
    }
    default:
        break;
    }
    for (const ObjectDeletion &d : kObjectDeletions) {
        if (d.kind != s.kind) continue;
        if (s.objectId < 1 || !Confirmed(this, wxGetTranslation(d.message))) return;
        // Copied so that all three calls use the same id even if the selection changes meanwhile.
        const int id = s.objectId;
        d.remove(ctx, id);
        d.saveRemove(ctx, id);
        ApplySceneChange(d.code, id);
        return;
    }
}
