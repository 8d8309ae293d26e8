// Services of the main window to its panels and views: refreshes after
// edits, the tool panes, product display, the multi-view hand-over, the
// coordinate texts and the forwarders to the measurement panels.
#include <wx/aui/auibook.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/ribbon/buttonbar.h>

#include "frame/frame_services.h"
#include "commands/region_commands.h"
#include "dialogs/elevation_request.h"
#include "frame/ribbon/ribbon_table.h"
#include "frame/vex_frame.h"
#include "frame/view_flags.h"
#include "measure/image_view.h"
#include "measure/measure_panel.h"
#include "measure/measure_pile_panel.h"
#include "measure/object_lists.h"
#include "measure/profiles/profile_panel.h"
#include "photos/control_point_rows.h"
#include "photos/neibor_image_panel.h"
#include "photos/navi_panel.h"
#include "photos/photo_list_panel.h"
#include "shell/status_view.h"
#include "shell/vex_app.h"
#include "view/canvas/model_view.h"
#include "view/palette/model_tool_panel.h"
#include "view/selection/scene_change.h"
#include "view/selection/scene_selection.h"
#include "view/tools/tool_modes.h"

namespace {

// The scene layer of each product kind: dense points, TIN, textured model,
// DSM, DTM, orthophoto.
constexpr int kProductLayers[] = {3, 8, 9, 4, 5, 6};

}  // namespace

// The kind is an index into kProductLayers: kind 3 (DSM) gives layer 4. Contours, kind 6, lie past
// the six entries and give -1 like a negative kind, so a caller has to test for -1 before it uses
// the result as a layer.
int VexFrame::ProductLayer(int kind)
{
    if (kind < 0 || kind >= static_cast<int>(std::size(kProductLayers))) return -1;
    return kProductLayers[kind];
}

// With false only layers that are empty are filled. A product whose file was rewritten therefore
// has to be detached with EndProductDisplay first, or its old layer stays on screen.
void VexFrame::ReloadSceneLayers()
{
    ReloadScene(false);
}

// Brings lists, grid, scene and photo panels up to date without marking the project changed. The
// project tree is not filled here; RefreshMainProjectViews does that on request.
void VexFrame::RefreshProjectViews(bool resetView)
{
    // Runs before ResetView, which clears the selection: with `resetView` the grid still shows the
    // object that was selected when the call came in.
    RefreshPropertyGrid();
    wpointList->RefreshList();
    photoList->RefreshList();
    for (ObjectListPanel *list : {lineList, plineList, surfaceList, pileList}) list->RefreshList(0, -1);
    // Has to come before the scene reload, so that the reload already works with the default view
    // flags and not with the ones being dropped.
    if (resetView) ResetView();
    ReloadScene(true);
    RefreshNavigatorThumbnails();
    naviPanel->Update();
    imageView->Redraw();
    imageView->Update();
    pointList->RefreshList(0, -1);
}

// The narrower refresh after a single edit: it leaves the object lists and scene layers alone and
// rebuilds only the measurement geometry. It marks the project as changed, so for a mere change of
// selection RefreshMainSelection is the one that leaves the project unmodified.
void VexFrame::RefreshAfterEdit()
{
    MarkProjectChanged();  // an edit in the window, not yet saved
    RefreshPropertyGrid();
    BuildMeasurementGeometry();
    // Refresh only invalidates the panel, here without erasing its background; the Update that
    // follows paints it at once instead of at the next paint event.
    naviPanel->Refresh(false);
    naviPanel->Update();
    imageView->Redraw();
    imageView->Update();
}

void VexFrame::RefreshSurfaceList() {}

void VexFrame::RefreshControlPointList() { wpointList->RefreshList(); }

void VexFrame::RefreshNavigatorThumbnails() { navigator->SetThumbnails(thumbnailList); }

void VexFrame::ResetImageViewTool() { imageView->SetToolMode(0); }

void VexFrame::ShowImageViewSelect()
{
    if (spectralMode) return;
    imageView->SetToolMode(1);
}

// In spectral mode nothing happens at all, not even the tool reset. Otherwise the image view first
// drops its marking tool, so that clicks meant for the former object do not land on the new one,
// and the panel is loaded before its pane appears.
void VexFrame::ShowMeasurePanelFor(int kind, int index, int subIndex)
{
    if (spectralMode) return;
    ResetImageViewTool();
    measure->SetObject(kind, index, subIndex);
    auiManager.GetPane(measurePanel).Show();
    // wxAUI applies a pane's new Show or Hide state only when the manager is updated; without this
    // call the layout would stay as it was.
    auiManager.Update();
}

void VexFrame::HideMeasurePanel()
{
    auiManager.GetPane(measurePanel).Hide();
    auiManager.Update();
}

void VexFrame::ShowPileMeasurePanelFor(int pileId)
{
    if (spectralMode) return;
    ResetImageViewTool();
    measurePile->SetPile(pileId);
    auiManager.GetPane(measurePilePanel).Show();
    auiManager.Update();
}

// The page is switched even if there is no 3D view yet; only the tool mode depends on it. The mode
// set here is the one EndPilePicking looks for.
void VexFrame::BeginPilePicking()
{
    if (spectralMode) return;
    ResetImageViewTool();
    if (modelView) modelView->SetToolMode(kToolPileBase);
    // Page 0 is taken to be the model page, here and in BeginProfileDrawing, whereas
    // BeginMainDrawing looks the page up. Putting another page in front of it would send both to
    // the wrong tab.
    centreNotebook->SetSelection(0);
}

void VexFrame::EndPilePicking()
{
    // Leaves the mode only if it is still pile picking. A tool the user has chosen in the meantime
    // stays active when the pile pane is closed.
    if (modelView && modelView->toolMode == kToolPileBase) modelView->SetSelectMode();
}

void VexFrame::HidePileMeasurePanel()
{
    EndPilePicking();
    auiManager.GetPane(measurePilePanel).Hide();
    auiManager.Update();
}

// The member has a more general pointer type and the cast is unchecked, so neiborImagePanel must
// point to a NeiborImagePanel whenever this is used.
NeiborImagePanel *VexFrame::Neighbours() const { return static_cast<NeiborImagePanel *>(neiborImagePanel); }

void VexFrame::EndMultiViewMeasure()
{
    // The measurement is released before the neighbours are loaded, so the cells are filled for
    // the state without a measured point. All steps run even when none was active, which also
    // closes a pane left open.
    ReleaseMultiViewMeasure();
    Neighbours()->LoadNeighbours();
    auiManager.GetPane(neiborImagePanel).Hide();
    auiManager.Update();
}

void VexFrame::ApplyMultiViewPoint(bool reloadNeighbours)
{
    // Loading comes first so that the markers are then placed in the cells just loaded, not in the
    // ones they replace.
    if (reloadNeighbours) Neighbours()->LoadNeighbours();
    // The 3D view's vertex being placed takes the point over once the
    // multi-view tool exists; the neighbour cells follow the point now.
    if (multiViewMeasure) Neighbours()->UpdateMarkers(true);
}

void VexFrame::SyncToolPanel(int mode)
{
    if (toolPanel) toolPanel->SetActiveTool(mode);
}

void VexFrame::BeginProfileDrawing(int bits)
{
    // The bits are tested one by one and only switch display on: 3 shows both sources, 2 leaves
    // the dense points as they were. viewFlags has its own numbering, so the DSM is flag 6 here
    // although its scene layer is 4.
    if (bits & 1) viewFlags[3] = true;
    if (bits & 2) viewFlags[6] = true;
    // The flags have to be set by now: the reload fills the layers they ask for, and the tree
    // filled after it shows their check marks.
    ReloadScene(false);
    PopulateProjectTree();
    if (modelView) modelView->BeginLinePick(bits);
    centreNotebook->SetSelection(0);
}

void VexFrame::ShowPhotoInImageView(int photoIndex)
{
    // The index is checked before the array is read, because the photo's id, which the image view
    // works with, comes from that entry.
    if (!g_context || photoIndex < 0 || photoIndex >= g_context->npht) return;
    const int id = g_context->pht[photoIndex].id;
    // A photo already shown is not loaded again; the call then only brings its page to the front.
    if (imageView->PhotoId() != id) imageView->LoadPhoto(id);
    centreNotebook->SetSelection(static_cast<size_t>(centreNotebook->GetPageIndex(imageView)));
}

void VexFrame::ShowImageCoordinates(double x, double y)
{
    // Photo positions get two decimals: 1234.567 is shown as 1234.57.
    statusView->SetCoordinateText(wxString::Format("X: %.2f    Y: %.2f", x, y));
}

void VexFrame::ShowSceneCoordinates(double x, double y, double z)
{
    // Scene coordinates get three decimals: 500123.4567 becomes 500123.457, and a tiny negative
    // value such as -0.0004 keeps its sign as -0.000.
    statusView->SetCoordinateText(wxString::Format("X: %.3f    Y: %.3f    Z: %.3f", x, y, z));
}

void VexFrame::AddImageMeasurement(int photoId, double x, double y) { measure->AddImagePoint(photoId, x, y); }

int VexFrame::GetMeasureObject(int photoId, double *x, double *y, wxString *label)
{
    return measure->GetImageMark(photoId, x, y, label);
}

void VexFrame::RefreshPileMeasure(double x, double y, double z) { measurePile->SetPickedBasePoint(x, y, z); }

// ---- Services to commands and dialogs ------------------------------------------

wxWindow *MainWindow() { return g_mainFrame; }

// The pointer leads into the frame object itself, as do those of MainBatchStages and
// MainProductRecords. Fetch it anew when needed; it must not outlive the main window.
prd_job_t *MainProductRequest() { return g_mainFrame ? &g_mainFrame->productJob : nullptr; }

vexa_batch_param_t *MainBatchStages() { return g_mainFrame ? &g_mainFrame->batchParams : nullptr; }

MainProducts MainProductRecords()
{
    if (!g_mainFrame) return {};
    return {&g_mainFrame->dsm, &g_mainFrame->dtm, &g_mainFrame->dom, &g_mainFrame->contour};
}

void VexFrame::EditDomRegion(const std::vector<GroundPoint> &polygon) { RunDomEdit(polygon); }

void VexFrame::SetElevationRegion(const std::vector<GroundPoint> &polygon) { RunSetElevationRegion(polygon); }

elevation_point_t *MainElevationRequest() { return g_mainFrame ? g_mainFrame->elevationRequest : nullptr; }

// Ownership passes to this function in every case: without a main window to hold the request, it
// is freed right here, and the caller must not touch it afterwards.
void SetMainElevationRequest(elevation_point_t *request)
{
    if (!g_mainFrame) {
        FreeElevationRequest(request);
        return;
    }
    // Handing in the request that is already pending must not free it, or the window would be left
    // with a dangling pointer.
    if (g_mainFrame->elevationRequest != request) FreeElevationRequest(g_mainFrame->elevationRequest);
    g_mainFrame->elevationRequest = request;
}

void ReimportMainDomTiles(int n, int *tiles)
{
    if (g_mainFrame) g_mainFrame->ReimportDomTiles(n, tiles);
}

void EditMainDomRegion(const std::vector<GroundPoint> &polygon)
{
    if (g_mainFrame) g_mainFrame->EditDomRegion(polygon);
}

void SetMainElevationRegion(const std::vector<GroundPoint> &polygon)
{
    if (g_mainFrame) g_mainFrame->SetElevationRegion(polygon);
}

void PostMainRibbonCommand(int command)
{
    // The range check protects the ribbonButton lookup below; a command outside the table is
    // dropped silently.
    if (!g_mainFrame || command < 0 || command >= kRibbonCommands) return;
    // wxQueueEvent takes ownership of the event, so it has to be created with new and is not
    // deleted here.
    wxQueueEvent(g_mainFrame, new wxRibbonButtonBarEvent(wxEVT_RIBBONBUTTONBAR_CLICKED,
                                                         FrameIds().ribbonButton[command]));
}

bool MainViewMatrix(double view[16]) { return g_mainFrame && g_mainFrame->ViewMatrix(view); }

void RequestMainRender()
{
    if (g_mainFrame) g_mainFrame->RequestRender();
}

void EndProductDisplay(int kind)
{
    if (g_mainFrame) g_mainFrame->UnloadProductLayer(kind);
}

void ResetMainOrientationScene()
{
    if (g_mainFrame) g_mainFrame->ResetOrientationScene();
}

void RaiseMainWindow()
{
    if (!g_mainFrame) return;
    // A minimized window is restored first, since raising it alone would not bring it back from
    // the task bar.
    if (g_mainFrame->IsIconized()) g_mainFrame->Iconize(false);
    g_mainFrame->Raise();
    g_mainFrame->SetFocus();
}

// True means the caller must stop. Without a main window the answer is false and no message
// appears, so this does not stand in for a check that a project exists.
bool RefuseReadOnlyProject()
{
    if (!g_mainFrame || !g_mainFrame->ProjectReadOnly()) return false;
    wxMessageBox(_("The project is open read-only: another program has it open. It cannot be processed here."),
                 _("Warning"), wxOK | wxICON_WARNING, g_mainFrame);
    return true;
}

bool StartEngineJob(int code, const vexa_batch_param_t *params)
{
    return g_context && g_mainFrame && g_mainFrame->StartJob(code, params);
}

bool StartProductJob(const prd_job_t &request)
{
    // The context is tested first, so the read-only message is not shown when there is no context
    // to process.
    if (!g_context || RefuseReadOnlyProject()) return false;
    // Cleared before the thread starts: a cancel left from an earlier job would otherwise count
    // for this one, and clearing it afterwards could lose a cancel made just after the start.
    if (g_mainFrame) g_mainFrame->productCancelRequested = false;
    return vexa_start_prd_thread(g_context, &request, wxGetApp().GetHostName().utf8_str()) != 0;
}

void RefreshMainControlPoints()
{
    if (g_mainFrame) g_mainFrame->RefreshControlPointList();
}

void ShowMainMeasurePanelFor(int kind, int index, int subIndex)
{
    if (g_mainFrame) g_mainFrame->ShowMeasurePanelFor(kind, index, subIndex);
}

void RefreshMainProjectViews(bool resetView, bool tree)
{
    if (!g_mainFrame) return;
    g_mainFrame->RefreshProjectViews(resetView);
    // Filled last, so that after a view reset the tree shows the reset flags.
    if (tree) g_mainFrame->PopulateProjectTree();
}

meas2d_t *MainMultiViewMeasure() { return g_mainFrame ? g_mainFrame->multiViewMeasure : nullptr; }

wxImageList *MainThumbnails() { return g_mainFrame ? g_mainFrame->GetThumbnails() : nullptr; }

void ApplyMainMultiViewPoint(bool reloadNeighbours)
{
    if (g_mainFrame) g_mainFrame->ApplyMultiViewPoint(reloadNeighbours);
}

// ---- Photos -----------------------------------------------------------------

void ShowPhotoInMainImageView(int photoIndex)
{
    if (!g_mainFrame || !g_context || photoIndex < 0 || photoIndex >= g_context->npht) return;
    g_mainFrame->ShowPhotoInImageView(photoIndex);
}

int MainMeasureObject(int photoId, double *x, double *y, wxString *label)
{
    // The -1 for a missing window is the same answer as for no point being measured; x, y and
    // label are then left untouched.
    return g_mainFrame ? g_mainFrame->GetMeasureObject(photoId, x, y, label) : -1;
}

void AddMainImageMeasurement(int photoId, double x, double y)
{
    if (g_mainFrame) g_mainFrame->AddImageMeasurement(photoId, x, y);
}

void ShowMainImageCoordinates(double x, double y)
{
    if (g_mainFrame) g_mainFrame->ShowImageCoordinates(x, y);
}

void RefreshMainSelection()
{
    if (!g_mainFrame) return;
    g_mainFrame->RefreshPropertyGrid();
    // Only invalidated: the navigator repaints with the next paint event, which lets several quick
    // selection changes share one repaint.
    g_mainFrame->naviPanel->Refresh(false);
}

void RefreshMainNavigatorThumbnails()
{
    if (g_mainFrame) g_mainFrame->RefreshNavigatorThumbnails();
}

// ---- Measured objects -------------------------------------------------------

void UpdateMainSceneObjects(const SceneChange &change)
{
    if (g_mainFrame) g_mainFrame->UpdateSceneObjects(change);
}

void ShowMainPileMeasurePanelFor(int pileId)
{
    if (g_mainFrame) g_mainFrame->ShowPileMeasurePanelFor(pileId);
}

void HideMainMeasurePanel()
{
    if (g_mainFrame) g_mainFrame->HideMeasurePanel();
}

void HideMainPileMeasurePanel()
{
    if (g_mainFrame) g_mainFrame->HidePileMeasurePanel();
}

void ResetMainImageViewTool()
{
    if (g_mainFrame) g_mainFrame->ResetImageViewTool();
}

void ShowMainImageViewSelect()
{
    if (g_mainFrame) g_mainFrame->ShowImageViewSelect();
}

void BeginMainPilePicking()
{
    if (g_mainFrame) g_mainFrame->BeginPilePicking();
}

void EndMainPilePicking()
{
    if (g_mainFrame) g_mainFrame->EndPilePicking();
}

void RefreshMainAfterEdit()
{
    if (g_mainFrame) g_mainFrame->RefreshAfterEdit();
}

void ClearMainPosMarkers()
{
    // The display flag set by ShowMainPosMarkers is not changed here, so emptying the layer does
    // not switch the markers off.
    if (g_mainFrame) g_mainFrame->ClearSceneLayer(0);
}

// Sets the flag only, and does so even without a main window; the markers appear with the next
// scene reload.
void ShowMainPosMarkers() { viewFlags[0] = true; }
// ---- The 3D view's tools ------------------------------------------------------

FrameScene *MainScene() { return g_mainFrame ? g_mainFrame->scene : nullptr; }

void BeginMainDrawing(int mode)
{
    if (!g_mainFrame) return;
    g_mainFrame->centreNotebook->SetSelection(
        static_cast<size_t>(g_mainFrame->centreNotebook->GetPageIndex(g_mainFrame->modelPage)));
    g_mainFrame->modelView->SetToolMode(mode);
}

void SyncMainToolPanel(int mode)
{
    if (g_mainFrame) g_mainFrame->SyncToolPanel(mode);
}

void PopulateMainProjectTree()
{
    if (g_mainFrame) g_mainFrame->PopulateProjectTree();
}

void ShowMainSceneCoordinates(double x, double y, double z)
{
    if (g_mainFrame) g_mainFrame->ShowSceneCoordinates(x, y, z);
}

void RefreshMainPileMeasure(double x, double y, double z)
{
    if (g_mainFrame) g_mainFrame->RefreshPileMeasure(x, y, z);
}

void UpdateMainDrawingOverlay()
{
    if (g_mainFrame) g_mainFrame->UpdateDrawingOverlay();
}

void UpdateMainDrawingRubberBand(int x, int y)
{
    if (g_mainFrame) g_mainFrame->UpdateDrawingRubberBand(x, y);
}

// The two overlays are chosen separately: (false, true) removes the line to the mouse but keeps
// the vertices placed so far.
void ClearMainPickOverlays(bool layer17, bool layer18)
{
    if (g_mainFrame) g_mainFrame->ClearPickOverlays(layer17, layer18);
}

void DrawMainPolygonOutline()
{
    if (g_mainFrame) g_mainFrame->DrawPolygonOutline();
}

void DrawMainPolygonRubberBand(int x, int y)
{
    if (g_mainFrame) g_mainFrame->DrawPolygonRubberBand(x, y);
}

void DrawMainSelectionRectangle(int x0, int y0, int x1, int y1)
{
    if (g_mainFrame) g_mainFrame->DrawSelectionRectangle(x0, y0, x1, y1);
}

void ClearMainSelectionOverlay()
{
    if (g_mainFrame) g_mainFrame->ClearSelectionOverlay();
}

void SetMainProfileDraftLine(const std::vector<vexa_profile::Vertex> &vertices)
{
    // The profile list can be missing while the window exists, so it is tested as well; the draft
    // is then ignored. The other profile calls follow the same rule.
    if (g_mainFrame && g_mainFrame->profileList) g_mainFrame->profileList->SetDraftLine(vertices);
}

void CreateMainProfileFromLine(const std::vector<vexa_profile::Vertex> &vertices)
{
    if (g_mainFrame && g_mainFrame->profileList) g_mainFrame->profileList->CreateFromLine(vertices);
}

bool PickMainProfile(double x, double y)
{
    // The chain stops at the first null, so a missing window or list reads as a click that hit no
    // profile.
    return g_mainFrame && g_mainFrame->profileList && g_mainFrame->profileList->PickProfile(x, y);
}

void DeleteMainSelectedProfile()
{
    if (g_mainFrame && g_mainFrame->profileList) g_mainFrame->profileList->DeleteSelectedProfile();
}

void EditMainSelectedProfile()
{
    if (g_mainFrame && g_mainFrame->profileList) g_mainFrame->profileList->EditSelectedProfile();
}

void BeginMainProfileDrawing(int bits)
{
    if (g_mainFrame) g_mainFrame->BeginProfileDrawing(bits);
}

void ReloadMainSceneLayers()
{
    if (g_mainFrame) g_mainFrame->ReloadSceneLayers();
}

void BuildMainMeasurementGeometry()
{
    if (g_mainFrame) g_mainFrame->BuildMeasurementGeometry();
}

// ---- View commands of the 3D view's keys ------------------------------------------

void ResizeMainPoints(bool enlarge)
{
    if (!g_mainFrame) return;
    if (enlarge)
        g_mainFrame->EnlargePoints();
    else
        g_mainFrame->ShrinkPoints();
}

void ResizeMainCameraMarkers(bool enlarge)
{
    if (!g_mainFrame) return;
    if (enlarge)
        g_mainFrame->EnlargeCameraMarkers();
    else
        g_mainFrame->ShrinkCameraMarkers();
}

void ResetMainCamera()
{
    if (g_mainFrame) g_mainFrame->OnToolReset();
}
