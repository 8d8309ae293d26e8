// The 3D view's tools: entering and leaving tool modes, keys, the context
// menu and its commands, and what a left click, mouse motion and "Finish" do
// in each mode. The view reaches the main window through its services.
#include <algorithm>

#include <wx/filename.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>

#include <osg/Matrixd>
#include <osgViewer/Viewer>

#include "frame/frame_services.h"
#include "frame/view_flags.h"
#include "shell/resources.h"
#include "shell/vex_app.h"
#include "view/canvas/graphics_window_wx.h"
#include "view/canvas/model_view.h"
#include "view/picking/scene_pick.h"
#include "view/scene/frame_scene.h"
#include "view/selection/scene_change.h"
#include "view/selection/scene_selection.h"
#include "view/tools/drawing_store.h"
#include "view/tools/region_points.h"
#include "view/tools/tool_modes.h"

// The ids tie two places together: OnRightUp puts them into the menu and BindTools routes them to
// the handlers. A new command needs its id in both.
const int ModelView::ID_MENUITEM_FINISH = wxNewId();
const int ModelView::ID_MENUITEM_CLOSING = wxNewId();
const int ModelView::ID_MENUITEM_BACK = wxNewId();
const int ModelView::ID_MENUITEM_CANCEL = wxNewId();
const int ModelView::ID_MENUITEM_EDIT = wxNewId();
const int ModelView::ID_MENUITEM_EDITPILE = wxNewId();
const int ModelView::ID_MENUITEM_DELETE = wxNewId();

namespace {

// The menu offers "Del" (the view's delete command).
constexpr bool kDeleteAvailable = true;

// Without an open context no job counts as running, so callers still have to cope with a null
// g_context themselves.
bool JobRunning() { return g_context && vexa_thread_finish(g_context); }

// The box is modal. OnMenuFinish and OnMenuClosing clear the vertices and overlays before calling
// this, so no half-finished drawing stands behind it.
void ShowSaveFailure()
{
    wxMessageBox(_("The measurement could not be saved."), _("Warning"), wxOK | wxICON_WARNING, MainWindow());
}

// The open multi-view measurement follows a picked point.
void MoveMultiViewMeasure(const ScenePoint &p)
{
    // With no multi-view measurement open this does nothing, so the click handlers call it after a
    // pick without asking first.
    if (meas2d_t *measure = MainMultiViewMeasure()) {
        const double at[3] = {p.x, p.y, p.z};
        meas2d_set_positon(measure, at);
        ApplyMainMultiViewPoint(true);
    }
}

// Only copies the pick into the shared selection; bringing the display up to date is left to the
// caller.
void SelectScenePoint(const ScenePoint &p)
{
    sceneSelection.kind = p.source;
    sceneSelection.objectId = p.id;
    sceneSelection.pickedPosition[0] = p.x;
    sceneSelection.pickedPosition[1] = p.y;
    sceneSelection.pickedPosition[2] = p.z;
}

// The value of the current band layer at map point (x, y); `otherwise`
// outside it or without one.
double SpectralValueAt(double x, double y, double otherwise)
{
    const ndvi_t *ws = MainBandWorkspace();
    const int index = MainSpectralLayer();
    // The layer index can be negative or past the end when no layer is current, so it is checked
    // before the array is read.
    if (!ws || index < 0 || index >= ws->nlayer || !ws->layers[index]) return otherwise;
    const ndvi_layer_t &layer = *ws->layers[index];
    if (layer.cell <= 0 || !layer.raster.data) return otherwise;
    // The cell is counted from the corner (x0, y0), rows growing with y. With x0 = 100 and cell =
    // 0.5, x = 101.2 falls into column 2.
    const int col = static_cast<int>((x - layer.x0) / layer.cell);
    const int row = static_cast<int>((y - layer.y0) / layer.cell);
    if (col < 0 || col >= layer.width || row < 0 || row >= layer.height) return otherwise;
    // The row is widened before the multiplication so that a large raster does not overflow int.
    return layer.raster.data[size_t(row) * layer.width + col];
}

// The finished polygon (window points, origin lower left, in a view h
// pixels high) as map points bounds the current band layer's selection.
void BoundSpectralMask(FrameScene *scene, const std::vector<ScenePoint> &vertices, int h)
{
    // All or nothing: the pairs are gathered first, and one vertex that hits nothing in the scene
    // returns before the layer's bound is touched.
    ndvi_t *ws = MainBandWorkspace();
    const int index = MainSpectralLayer();
    if (!scene || !ws || index < 0 || index >= ws->nlayer || !ws->layers[index]) return;
    std::vector<double> xy;
    xy.reserve(vertices.size() * 2);
    for (const ScenePoint &v : vertices) {
        ScenePoint hit{};
        // The picker counts y from the top, the vertices from the bottom, so y is turned back: in
        // a view 600 high, a vertex at 450 is picked at 150.
        if (PickScenePoint(*scene, g_context, v.x, h - v.y, &hit) <= 0) return;
        xy.push_back(hit.x);
        xy.push_back(hit.y);
    }
    // The count is in vertices, while xy holds two numbers for each, x before y.
    ndvi_mask_set_bound(ws, ws->layers[index], static_cast<int32_t>(vertices.size()), xy.data());
    ShowMainSpectralMask();
}

}  // namespace

// Keys and menu commands only; the mouse handlers are not bound here. PopupMenu sends its commands
// to this window, which is why the view itself handles the ids.
void ModelView::BindTools()
{
    Bind(wxEVT_CHAR, &ModelView::OnChar, this);
    Bind(wxEVT_MENU, &ModelView::OnMenuFinish, this, ID_MENUITEM_FINISH);
    Bind(wxEVT_MENU, &ModelView::OnMenuClosing, this, ID_MENUITEM_CLOSING);
    Bind(wxEVT_MENU, &ModelView::OnMenuBack, this, ID_MENUITEM_BACK);
    Bind(wxEVT_MENU, &ModelView::OnMenuCancel, this, ID_MENUITEM_CANCEL);
    Bind(wxEVT_MENU, &ModelView::OnMenuEdit, this, ID_MENUITEM_EDIT);
    Bind(wxEVT_MENU, &ModelView::OnMenuEditPile, this, ID_MENUITEM_EDITPILE);
    Bind(wxEVT_MENU, &ModelView::DeleteSelection, this, ID_MENUITEM_DELETE);
}

// A missing or unreadable icon gives an empty cursor, with which SetCursor falls back to the
// default, so the tool still works. Reading the files needs wxWidgets' PNG handler to be
// registered before this runs.
void ModelView::LoadToolCursors()
{
    const auto load = [](const char *name) {
        const wxString path = varelto::app::ResourceFolder() + "/icons/" + name;
        if (!wxFileName::FileExists(path)) return wxCursor();
        wxImage image(path, wxBITMAP_TYPE_PNG);
        return image.IsOk() ? wxCursor(image) : wxCursor();
    };
    lineCursor_ = load("linecursor.png");
    rectCursor_ = load("rectcursor.png");
    polyCursor_ = load("polycursor.png");
    loftCursor_ = load("loftcursor.png");
}

// The four image cursors are empty until LoadToolCursors has run; the cross and the arrow are
// stock cursors and do not depend on it.
void ModelView::ApplyModeCursor(int mode)
{
    switch (CursorOfMode(mode)) {
    case ToolCursor::kCross:
        SetCursor(wxCursor(wxCURSOR_CROSS));
        break;
    case ToolCursor::kRectangle:
        SetCursor(rectCursor_);
        break;
    case ToolCursor::kPolygon:
        SetCursor(polyCursor_);
        break;
    case ToolCursor::kLine:
        SetCursor(lineCursor_);
        break;
    case ToolCursor::kLoft:
        SetCursor(loftCursor_);
        break;
    case ToolCursor::kArrow:
        SetCursor(wxCursor(wxCURSOR_ARROW));
        break;
    }
}

// ---- Modes ------------------------------------------------------------------

void ModelView::EnterMode(int mode)
{
    if (IsPickingMode(toolMode) && !IsPickingMode(mode)) EndPicking();
    // What a tool left on the screen goes with its vertices.
    if (IsDrawingMode(toolMode) && !toolVertices.empty()) ClearMainPickOverlays(true, true);
    // Entering the same region mode again keeps its overlay, though the vertices are still dropped
    // below.
    if (IsRegionMode(toolMode) && mode != toolMode) ClearMainSelectionOverlay();
    SyncMainToolPanel(mode);
    previousToolMode = toolMode;
    toolMode = mode;
    ApplyModeCursor(mode);
    toolVertices.clear();
}

// In spectral mode a tool that is not allowed is refused without a message, and the current tool
// goes on with its vertices.
void ModelView::SetToolMode(int mode)
{
    if (spectralMode && !SpectralAllows(mode)) return;
    EnterMode(mode);
}

// These three go straight to EnterMode, so the spectral mode's filter in SetToolMode does not
// apply to them.
void ModelView::SetSelectMode() { EnterMode(kToolSelect); }
void ModelView::SetRectangleSelectMode() { EnterMode(kToolRectangle); }
void ModelView::SetPolygonSelectMode() { EnterMode(kToolPolygon); }

// Back to the select mode. Unlike EnterMode this clears no overlays, so OnMenuFinish removes what
// its tools have drawn before it comes here.
void ModelView::EndTool()
{
    if (IsPickingMode(toolMode)) EndPicking();
    SyncMainToolPanel(kToolSelect);
    previousToolMode = toolMode;
    toolMode = kToolSelect;
    SetCursor(wxCursor(wxCURSOR_ARROW));
    toolVertices.clear();
}

// ---- Keys -------------------------------------------------------------------

void ModelView::OnChar(wxKeyEvent &event)
{
    // Shift does not count as a modifier. KeyCommandFor decides from the mode, the selected kind
    // and the key; only kPassOn lets the event travel on to other handlers, while the other
    // commands use the key up.
    const bool modified = event.ControlDown() || event.AltDown() || event.MetaDown();
    switch (KeyCommandFor(toolMode, sceneSelection.kind, event.GetKeyCode(), modified)) {
    case KeyCommand::kPassOn:
        event.Skip();
        return;
    case KeyCommand::kFinishLinePick:
        FinishLinePick();
        return;
    case KeyCommand::kSelectMode:
        SetSelectMode();
        return;
    case KeyCommand::kResetAndSelect:
        ResetMainCamera();
        SetSelectMode();
        return;
    case KeyCommand::kDistanceMeasure:
        BeginDistanceMeasure();
        return;
    case KeyCommand::kDropLinePick:
        DropLastLinePick();
        return;
    case KeyCommand::kDeleteProfile:
        DeleteMainSelectedProfile();
        return;
    case KeyCommand::kEnlargePoints:
    case KeyCommand::kShrinkPoints:
        // Both commands share this branch, so the same question is put again to tell them apart:
        // true enlarges, false shrinks.
        ResizeMainPoints(KeyCommandFor(toolMode, sceneSelection.kind, event.GetKeyCode(), modified) ==
                         KeyCommand::kEnlargePoints);
        return;
    case KeyCommand::kEnlargeMarkers:
    case KeyCommand::kShrinkMarkers:
        // As above: true enlarges the camera markers, false shrinks them.
        ResizeMainCameraMarkers(KeyCommandFor(toolMode, sceneSelection.kind, event.GetKeyCode(), modified) ==
                                KeyCommand::kEnlargeMarkers);
        return;
    case KeyCommand::kPolygonMode:
    case KeyCommand::kRectangleMode: {
        // Straight into the region tool: the previous mode stays what it was.
        const int next = event.GetKeyCode() == 'p' || event.GetKeyCode() == 'P' ? kToolPolygon : kToolRectangle;
        if (IsDrawingMode(toolMode) && !toolVertices.empty()) ClearMainPickOverlays(true, true);
        SyncMainToolPanel(next);
        toolMode = next;
        ApplyModeCursor(next);
        toolVertices.clear();
        return;
    }
    case KeyCommand::kInvertSelection:
        InvertSelection();
        return;
    case KeyCommand::kDeleteSelection: {
        // DeleteSelection is a menu handler and wants an event; an empty one stands in when the
        // key calls it.
        wxCommandEvent none;
        DeleteSelection(none);
        return;
    }
    default:
        // The key is taken.
        return;
    }
}

// ---- Context menu -------------------------------------------------------------

void ModelView::OnRightUp(wxMouseEvent &event)
{
    // wxWidgets asserts when a window releases a mouse it has not captured, hence the test.
    if (HasCapture()) ReleaseMouse();
    // In this mode the right button means "finish the line", so it opens no menu.
    if (toolMode == kToolProfileLine) {
        FinishLinePick();
        return;
    }
    if (toolMode == kToolSelect && sceneSelection.kind == kSelectProfile) {
        ShowProfileMenu(event);
        return;
    }
    if (toolMode == kToolDistance) return;
    // The release is passed on before any of the returns below: the manipulator needs it after a
    // drag too, and PopupMenu would hold it back for as long as the menu is open.
    ForwardButton(event, 2, false);
    event.Skip();
    // A drag moved the camera: no menu.
    if (event.GetPosition() != lastPress_) return;
    const std::vector<MenuEntry> entries =
        ComposeContextMenu(toolMode, static_cast<int>(toolVertices.size()), sceneSelection, JobRunning(),
                           kDeleteAvailable);
    if (entries.empty()) return;
    wxMenu menu;
    // Each command becomes the id that BindTools has bound. A new MenuCommand needs a case here,
    // otherwise its entry would act as Finish.
    for (const MenuEntry &entry : entries) {
        int id = ID_MENUITEM_FINISH;
        switch (entry.command) {
        case MenuCommand::kFinish:
            id = ID_MENUITEM_FINISH;
            break;
        case MenuCommand::kClosing:
            id = ID_MENUITEM_CLOSING;
            break;
        case MenuCommand::kBack:
            id = ID_MENUITEM_BACK;
            break;
        case MenuCommand::kCancel:
            id = ID_MENUITEM_CANCEL;
            break;
        case MenuCommand::kEdit:
            id = ID_MENUITEM_EDIT;
            break;
        case MenuCommand::kEditPile:
            id = ID_MENUITEM_EDITPILE;
            break;
        case MenuCommand::kDelete:
            id = ID_MENUITEM_DELETE;
            break;
        }
        menu.Append(id, entry.label);
        menu.Enable(id, entry.enabled);
    }
    // Counted before the menu opens, because PopupMenu returns only once the user has dismissed
    // it. For the same reason the menu can live on the stack.
    ++menusShown_;
    PopupMenu(&menu, event.GetPosition());
}

// A selected profile's own menu, its choice read back at once. The press
// went to the manipulator, so its release goes too: otherwise the camera
// would follow the mouse as if the button were still held.
void ModelView::ShowProfileMenu(wxMouseEvent &event)
{
    ForwardButton(event, 2, false);
    wxMenu menu;
    menu.Append(wxID_EDIT, _("Edit profile"));
    menu.Append(wxID_DELETE, _("Delete"));
    ++menusShown_;
    // The choice comes back as a return value, so these stock ids need no handler in BindTools. A
    // menu dismissed without a choice ends in the default branch.
    switch (GetPopupMenuSelectionFromUser(menu, event.GetPosition())) {
    case wxID_EDIT:
        EditMainSelectedProfile();
        break;
    case wxID_DELETE:
        DeleteMainSelectedProfile();
        break;
    default:
        break;
    }
}

// Takes back the last vertex. In a drawing mode the selection and the multi-view measurement step
// back as well: after A, B, C they go to B.
void ModelView::OnMenuBack(wxCommandEvent &)
{
    if (!toolVertices.empty()) toolVertices.pop_back();
    // Taking back the only vertex leaves nothing to step back to, and back() on an empty vector is
    // undefined.
    if (!IsDrawingMode(toolMode) || toolVertices.empty()) return;
    const ScenePoint &last = toolVertices.back();
    sceneSelection.kind = last.source;
    sceneSelection.objectId = last.id;
    RefreshMainAfterEdit();
    UpdateMainDrawingOverlay();
    MoveMultiViewMeasure(last);
}

// Drops the vertices but keeps the tool: neither EndTool nor a mode change follows, so the next
// click starts a new shape. Which overlay goes depends on the kind of tool that drew it.
void ModelView::OnMenuCancel(wxCommandEvent &)
{
    toolVertices.clear();
    if (IsDrawingMode(toolMode)) {
        // Valid object ids start at 1, so -1 means no object, and OnMenuEdit does nothing for it.
        sceneSelection.objectId = -1;
        RefreshMainAfterEdit();
        ClearMainPickOverlays(true, true);
    } else if (toolMode == kToolPolygon || toolMode == kToolElevation) {
        ClearMainSelectionOverlay();
    }
}

// Finish for a closed polyline or curve: the same steps as in OnMenuFinish, with the closing flag
// set. In other modes it only ends the tool.
void ModelView::OnMenuClosing(wxCommandEvent &)
{
    if (toolMode == kToolPolyline || toolMode == kToolCurve) {
        // A job may be reading the measurements: nothing is stored and the
        // vertices stay for a later try.
        if (JobRunning()) return;
        SceneChange change;
        const StoreOutcome outcome = StoreDrawnObject(g_context, toolMode, toolVertices, true, &change);
        // The change describes something only after a successful store. With too few vertices the
        // outcome is kNothing: the drawing is dropped and no message appears.
        if (outcome == StoreOutcome::kStored) UpdateMainSceneObjects(change);
        toolVertices.clear();
        ClearMainPickOverlays(true, true);
        if (outcome == StoreOutcome::kStored) PopulateMainProjectTree();
        if (outcome == StoreOutcome::kWriteFailed) ShowSaveFailure();
    }
    EndTool();
}

// Profiles come first because the main window knows which one is selected; the id test below would
// otherwise turn them away when objectId holds no valid id.
void ModelView::OnMenuEdit(wxCommandEvent &)
{
    if (sceneSelection.kind == kSelectProfile) {
        EditMainSelectedProfile();
        return;
    }
    const int id = sceneSelection.objectId;
    if (id < 1) return;
    switch (sceneSelection.kind) {
    case kSelectTiePoint:
        // A tie point's id goes into the last argument and the second stays -1; for the measured
        // objects below it is the other way round.
        ShowMainMeasurePanelFor(0, -1, id);
        break;
    case kSelectPointObject:
        ShowMainMeasurePanelFor(1, id, -1);
        break;
    case kSelectLine:
        ShowMainMeasurePanelFor(3, id, -1);
        break;
    case kSelectCurve:
        ShowMainMeasurePanelFor(4, id, -1);
        break;
    case kSelectPolyline:
        ShowMainMeasurePanelFor(5, id, -1);
        break;
    case kSelectSurface:
        ShowMainMeasurePanelFor(6, id, -1);
        break;
    case kSelectPile:
        ShowMainMeasurePanelFor(7, id, -1);
        break;
    default:
        break;
    }
}

void ModelView::OnMenuEditPile(wxCommandEvent &)
{
    if (sceneSelection.kind == kSelectPile && sceneSelection.objectId >= 1)
        ShowMainPileMeasurePanelFor(sceneSelection.objectId);
}

// ---- Clicks, motion and Finish -------------------------------------------------

void ModelView::OnLeftUp(wxMouseEvent &event)
{
    if (HasCapture()) ReleaseMouse();
    const int x = event.GetX(), y = event.GetY();
    const int h = GetClientSize().y;
    if (IsPickingMode(toolMode)) {
        OnDistanceClick(x, y);
        return;
    }
    if (toolMode == kToolRectangle) {
        // The rectangle ends where the button comes up, also when the last
        // motion before it never arrived (motion events are merged).
        lastPress_ = event.GetPosition();
        toolVertices.clear();
        // The corners run around the rectangle, so its outline does not cross itself whichever way
        // the mouse was dragged. Pressed at (100, 50) and released at (300, 200) in a view 600
        // high, they are (100, 550), (100, 400), (300, 400) and (300, 550), with y counted from
        // the bottom.
        for (const auto &[cx, cy] : {std::pair{leftPress_.x, leftPress_.y}, std::pair{leftPress_.x, lastPress_.y},
                                     std::pair{lastPress_.x, lastPress_.y}, std::pair{lastPress_.x, leftPress_.y}}) {
            ScenePoint corner;
            corner.x = cx;
            corner.y = h - cy;
            toolVertices.push_back(corner);
        }
        // Letting go of the button finishes the rectangle through the menu's own handler, which
        // reads the four corners, clears them and ends the tool.
        wxCommandEvent none;
        OnMenuFinish(none);
        event.Skip();
        return;
    }
    // Each release adds a corner where the mouse is, without comparing it with the press. The
    // polygon stays open until Finish.
    if (toolMode == kToolPolygon || toolMode == kToolElevation) {
        ScenePoint corner;
        corner.x = x;
        corner.y = h - y;
        toolVertices.push_back(corner);
        DrawMainPolygonOutline();
        event.Skip();
        return;
    }
    // Only a release at the press's own pixel is a click; others end a
    // camera gesture.
    FrameScene *scene = MainScene();
    if (event.GetPosition() == lastPress_ && scene && g_context) {
        ScenePoint hit;
        if (toolMode == kToolSelect) {
            // Emptied before picking, so a click on nothing deselects. objectId keeps its old
            // value until something is hit; the kind is what says that nothing is selected.
            sceneSelection.kind = kSelectNone;
            sceneSelection.points.clear();
            // A profile line under the click takes it; the highlight of
            // what was selected before goes. The release still reaches the
            // manipulator, which saw the press: without it the next motion
            // would drag the camera.
            const osg::Viewport *viewport = scene->viewer ? scene->viewer->getCamera()->getViewport() : nullptr;
            // The viewport can have more pixels than the client area, as on a scaled display. With
            // a client width of 800 and a viewport width of 1600, x = 100 becomes 200. The size
            // test keeps a collapsed window from dividing by zero.
            const wxSize client = GetClientSize();
            if (viewport && client.x > 0 && client.y > 0 &&
                PickMainProfile(x * viewport->width() / client.x + viewport->x(),
                                (h - y) * viewport->height() / h + viewport->y())) {
                RefreshMainAfterEdit();
                ForwardButton(event, 1, false);
                return;
            }
            int kind = 0;
            double position[3] = {0, 0, 0};
            const int id = PickMeasuredObject(*scene, g_context, x, y, &kind, position);
            if (id > 0) {
                sceneSelection.kind = kind;
                sceneSelection.objectId = id;
                std::copy(position, position + 3, sceneSelection.pickedPosition);
            }
            RefreshMainAfterEdit();
        } else if (toolMode == kToolPoint) {
            if (PickScenePoint(*scene, g_context, x, y, &hit) > 0) {
                SceneChange change;
                const StoreOutcome outcome = StorePointObject(g_context, hit, &change);
                if (outcome == StoreOutcome::kStored) {
                    // Replaces the list instead of adding to it: only the latest point is kept.
                    toolVertices.assign(1, hit);
                    SelectScenePoint(hit);
                    UpdateMainSceneObjects(change);
                    PopulateMainProjectTree();
                    MoveMultiViewMeasure(hit);
                } else if (outcome == StoreOutcome::kWriteFailed) {
                    ShowSaveFailure();
                }
            }
        } else if (IsDrawingMode(toolMode)) {
            if (PickScenePoint(*scene, g_context, x, y, &hit) > 0) {
                toolVertices.push_back(hit);
                SelectScenePoint(hit);
                RefreshMainAfterEdit();
                UpdateMainDrawingOverlay();
                MoveMultiViewMeasure(hit);
            }
        } else if (toolMode == kToolPileBase) {
            if (PickScenePoint(*scene, g_context, x, y, &hit) > 0) {
                // The tool stays active, so a further click sets the base again.
                RefreshMainPileMeasure(hit.x, hit.y, hit.z);
                SelectScenePoint(hit);
                RefreshMainAfterEdit();
            }
        } else if (toolMode == kToolMagicStick) {
            // A hit grows the selection from the map cell under it (a new
            // selection, added to the old one with Ctrl or Shift) and ends
            // the one-click tool in mode 0.
            if (PickScenePoint(*scene, g_context, x, y, &hit) > 0) {
                MainMagicStickAt(hit.x, hit.y, !(event.ControlDown() || event.ShiftDown()));
                // The mode is set by hand because EndTool would lead to the select mode instead of
                // kToolNone.
                SyncMainToolPanel(kToolNone);
                previousToolMode = kToolMagicStick;
                toolMode = kToolNone;
                SetCursor(wxCursor(wxCURSOR_ARROW));
                toolVertices.clear();
            }
        }
    }
    ForwardButton(event, 1, false);
    event.Skip();
}

// The early returns keep the camera still while a picking or region tool is in use: only the last
// part hands the motion to the manipulator.
void ModelView::OnMotion(wxMouseEvent &event)
{
    const int x = event.GetX(), y = event.GetY();
    const int h = GetClientSize().y;
    if (IsPickingMode(toolMode)) {
        // Of the picking modes only the profile line has a band that follows the mouse; the others
        // ignore motion.
        if (toolMode == kToolProfileLine) {
            UpdateRubberBand(event.GetPosition());
            RequestMainRender();
        }
        return;
    }
    if (toolMode == kToolPolygon || toolMode == kToolElevation) {
        lastPress_ = event.GetPosition();
        DrawMainPolygonRubberBand(x, h - y);
        return;
    }
    if (toolMode == kToolRectangle) {
        // Without the button held there is no rectangle yet, and leftPress_ would still be the
        // corner of an earlier press.
        if (event.LeftIsDown()) {
            lastPress_ = event.GetPosition();
            DrawMainSelectionRectangle(leftPress_.x, h - leftPress_.y, x, h - y);
        }
        return;
    }
    if (window_) {
        // This is what lets the manipulator move the camera, so a drag still turns the view while
        // an object is being drawn.
        window_->getEventQueue()->mouseMotion(static_cast<float>(x), static_cast<float>(y));
        RequestMainRender();
        if (StoresObject(toolMode)) UpdateMainDrawingRubberBand(x, h - y);
    }
    event.Skip();

    // The map position under the mouse in the 2D products.
    FrameScene *scene = MainScene();
    // The position is shown only where the view is a map; elsewhere a pixel stands for a whole ray
    // and has no single map point.
    const bool map = viewFlags[6] || viewFlags[7] || viewFlags[8] || spectralMode;
    if (!map || !scene || !scene->viewer) return;
    const osg::Camera *camera = scene->viewer->getCamera();
    if (!camera->getViewport()) return;
    // OSG multiplies row vectors from the left, so the view matrix comes first and the window
    // matrix last. The inverse takes a window point back to the scene.
    const osg::Matrixd window =
        camera->getViewMatrix() * camera->getProjectionMatrix() * camera->getViewport()->computeWindowMatrix();
    // Depth 0 is the near plane. Looking straight down without perspective, x and y are the same
    // at any depth, so this point already is the map position.
    const osg::Vec3d at = osg::Vec3d(x, h - y, 0.0) * osg::Matrixd::inverse(window);
    double z = 0.0;
    if (spectralMode) {
        // Outside the layer the value shown is 0, because z goes in as the fallback.
        z = SpectralValueAt(at.x(), at.y(), z);
    } else {
        // The terrain model wins when both flags are set. The height stays 0 when neither model is
        // shown and loaded, as over the orthophoto alone.
        if (viewFlags[7] && scene->dtm)
            HeightFromColorRamp(*scene->dtm, scene->layerGroups[5].get(), at.x(), at.y(), &z);
        else if (viewFlags[6] && scene->dsm)
            HeightFromColorRamp(*scene->dsm, scene->layerGroups[4].get(), at.x(), at.y(), &z);
    }
    ShowMainSceneCoordinates(at.x(), at.y(), z);
}

// Finish for whichever tool is active; OnLeftUp calls it too when a rectangle is complete. A drawn
// object is stored, a region is applied or handed to a dialog, and other modes simply end.
void ModelView::OnMenuFinish(wxCommandEvent &)
{
    if (StoresObject(toolMode)) {
        // A job may be reading the measurements: nothing is stored and the
        // vertices stay for a later try.
        if (JobRunning()) return;
        SceneChange change;
        const StoreOutcome outcome = StoreDrawnObject(g_context, toolMode, toolVertices, false, &change);
        // The scene and the project tree change only for an object that was really stored. A
        // failed write still clears the drawing and ends the tool, after the message.
        if (outcome == StoreOutcome::kStored) UpdateMainSceneObjects(change);
        toolVertices.clear();
        ClearMainPickOverlays(true, true);
        if (outcome == StoreOutcome::kStored) PopulateMainProjectTree();
        if (outcome == StoreOutcome::kWriteFailed) ShowSaveFailure();
    } else if (toolMode == kToolRectangle || toolMode == kToolPolygon) {
        // A region finished while a job runs is dropped. Over the orthophoto
        // it is the region of a DOM edit; in spectral mode it bounds the mask.
        const bool domEdit = !JobRunning() && viewFlags[8] && !spectralMode;
        if (!JobRunning() && !viewFlags[8] && !spectralMode) {
            // Works on toolVertices, as the mask and the DOM region below do, so all three have to
            // run before the vertices are cleared.
            SelectInsideOutline();
            RefreshMainAfterEdit();
        }
        if (!JobRunning() && !viewFlags[8] && spectralMode) BoundSpectralMask(MainScene(), toolVertices, GetClientSize().y);
        std::vector<GroundPoint> region;
        // A copy in map coordinates, which stays valid after EndTool has emptied the vertices.
        if (domEdit) region = MapPointsOfVertices();
        toolVertices.clear();
        ClearMainSelectionOverlay();
        EndTool();
        // The edit's dialog is modal: the tool has ended before it opens.
        if (region.size() >= 3) {
            handedRegion = region;
            EditMainDomRegion(region);
        }
        return;
    } else if (toolMode == kToolElevation) {
        // Mapped first, because the vertices are gone after the next line and the camera may move
        // before the dialog is done.
        const std::vector<GroundPoint> region = MapPointsOfVertices();
        toolVertices.clear();
        ClearMainSelectionOverlay();
        EndTool();
        // The request's dialog opens again from the event queue.
        if (region.size() >= 3) {
            handedRegion = region;
            SetMainElevationRegion(region);
        }
        return;
    }
    EndTool();
}

// The outline's window points as map points, through the camera as it stands now. An empty result
// means there is no usable region: fewer than three vertices, or no scene, viewer or viewport.
std::vector<GroundPoint> ModelView::MapPointsOfVertices() const
{
    FrameScene *scene = MainScene();
    if (toolVertices.size() < 3 || !scene || !scene->viewer) return {};
    const osg::Camera *camera = scene->viewer->getCamera();
    if (!camera->getViewport()) return {};
    const osg::Matrixd window =
        camera->getViewMatrix() * camera->getProjectionMatrix() * camera->getViewport()->computeWindowMatrix();
    // The DOM, DSM and DTM views look straight down with an orthographic
    // camera; in the 3D view the region lies on a plane at the ground's
    // height, where the plane Z = 0 would lie far below it.
    const bool planView = viewFlags[6] || viewFlags[7] || viewFlags[8];
    // Only the 3D view needs a height; in a plan view RegionMapPoints does not look at planeZ.
    const double planeZ = planView ? 0.0 : ElevationPlaneHeight(g_context, MainProductRecords().dsm);
    return RegionMapPoints(window, toolVertices, planView, planeZ);
}
