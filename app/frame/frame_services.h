// What commands and dialogs use of the main window, without its class: its
// window, its product records and requests, the 3D view's camera, the
// display of products and the start of product jobs. Everything here runs on
// the GUI thread and does nothing (or answers null or false) while there is
// no main window.
#pragma once

#include <vector>

#include <dem.h>
#include <vexa.h>

#include "frame/spectral_tool_settings.h"

class wxString;
class wxWindow;

// The main window, parent of the commands' dialogs.
wxWindow *MainWindow();

// The product request of batch runs; its flags say which products follow.
prd_job_t *MainProductRequest();
// The stages of the batch request.
vexa_batch_param_t *MainBatchStages();

// The main window's product records; null members without a main window.
struct MainProducts {
    dsm_t *dsm = nullptr;
    dsm_t *dtm = nullptr;
    dom_t *dom = nullptr;
    contour_block_t *contour = nullptr;
};
MainProducts MainProductRecords();

// The 3D view's view matrix (row-major, row vectors); false while there is
// no 3D view with a camera.
bool MainViewMatrix(double view[16]);

// The pending elevation-point request of the Elevation command, or null.
elevation_point_t *MainElevationRequest();
// Makes `request` the pending one (the window owns it from then on) and
// frees the one before; null frees it.
void SetMainElevationRequest(elevation_point_t *request);
// Reads orthophoto tiles again into the 3D view after a DOM edit.
void ReimportMainDomTiles(int n, int *tiles);
// The region tools' hand-overs (map coordinates): the DOM edit of the
// polygon, and the pending elevation request's region (VexFrame's
// EditDomRegion and SetElevationRegion).
struct GroundPoint;
void EditMainDomRegion(const std::vector<GroundPoint> &polygon);
void SetMainElevationRegion(const std::vector<GroundPoint> &polygon);
// Queues a click of a ribbon button (a RibbonCommand) to the main window:
// its handler runs after the caller has returned.
void PostMainRibbonCommand(int command);

// Renders one frame of the 3D view now.
void RequestMainRender();

// Ends the paged display of a product kind (0 dense points, 1 TIN,
// 2 textured model, 3 DSM, 4 DTM, 5 orthophoto, 6 contours).
void EndProductDisplay(int kind);
// Clears what an earlier orientation left in the 3D view.
void ResetMainOrientationScene();
// Brings the main window back from the task bar, to the front, focused.
void RaiseMainWindow();

// Starts a product job with the processing host; its end notice re-reads the
// window's records. false when the products library refused it, or the
// project is open read-only.
bool StartProductJob(const prd_job_t &request);
// Starts one of the engine's jobs as the window's own commands do (its end
// notice, the read-only refusal). false when it did not start.
bool StartEngineJob(int code, const vexa_batch_param_t *params = nullptr);
// true, after telling the user, when the open project is open read-only:
// commands that write the project stop there.
bool RefuseReadOnlyProject();

// ---- Ground control ---------------------------------------------------------
// Refills the window's control-point list from the context's definitions.
void RefreshMainControlPoints();
// Loads an object into the measurement panel and shows its pane (kind 2
// control points, the world point `subIndex` selected; kind 8 the scale bar
// at `index`).
void ShowMainMeasurePanelFor(int kind, int index, int subIndex);
// Refreshes every view of the window; `resetView` also resets the 3D view,
// `tree` also refills the project tree (after photos were added or removed).
void RefreshMainProjectViews(bool resetView, bool tree = false);

// ---- Multi-view measurement ---------------------------------------------------
class wxImageList;
// The point being measured in several photos, or null.
meas2d_t *MainMultiViewMeasure();
// The window's thumbnails, image i for photo i (160 x 120), or null.
wxImageList *MainThumbnails();
// The measured point taken over after it changed (VexFrame::ApplyMultiViewPoint).
void ApplyMainMultiViewPoint(bool reloadNeighbours);

// ---- Photos ---------------------------------------------------------------
// The measured point's observation in a photo: -1 while no point is being
// measured, 0 when it has none in that photo, 1 with its position and label.
int MainMeasureObject(int photoId, double *x, double *y, wxString *label);
// A click of the photo view's marking: the measured point observed there.
void AddMainImageMeasurement(int photoId, double x, double y);
// The pointer's photo position in the status bar.
void ShowMainImageCoordinates(double x, double y);
// Shows the photo at that index of the photo array in the image view.
void ShowPhotoInMainImageView(int photoIndex);
// After the selection changed: the property grid and the navigator (no
// change of the project).
void RefreshMainSelection();
// Hands the thumbnail list to the navigator again.
void RefreshMainNavigatorThumbnails();
// Empties the 3D view's layer of POS markers (layer 0); the next reload
// builds it again from the photos' corrected positions.
void ClearMainPosMarkers();
// Switches the POS markers' display on (the project tree's POS entry).
void ShowMainPosMarkers();

// ---- Measured objects -------------------------------------------------------
struct SceneChange;
// Applies a change of measured objects: the kind's list follows, the
// selection's object and point go, the 3D view is drawn again.
void UpdateMainSceneObjects(const SceneChange &change);
// Loads a pile into the pile measurement panel and shows its pane.
void ShowMainPileMeasurePanelFor(int pileId);
void HideMainMeasurePanel();
void HideMainPileMeasurePanel();
// The image view back to its tool 0; into marking (tool 1).
void ResetMainImageViewTool();
void ShowMainImageViewSelect();
// The 3D view into pile picking and back to select mode.
void BeginMainPilePicking();
void EndMainPilePicking();
// After a measured object or the selection changed: property grid, 3D
// measurement geometry, navigator and image view.
void RefreshMainAfterEdit();

// ---- The 3D view's tools ------------------------------------------------------
struct FrameScene;
// The viewer, layers and origin of the 3D view; null without a main window.
FrameScene *MainScene();
// Enters a tool mode of the 3D view and shows the model page (the ribbon's
// drawing commands).
void BeginMainDrawing(int mode);
// The tool palette follows the view's mode.
void SyncMainToolPanel(int mode);
// Status values and counts of the project tree brought up to date.
void PopulateMainProjectTree();
void ShowMainSceneCoordinates(double x, double y, double z);
// A picked stockpile base point handed to the pile measurement panel.
void RefreshMainPileMeasure(double x, double y, double z);
// Layer 17: the vertices placed so far; layer 18: the line from them to the
// mouse at (x, y) (origin lower left).
void UpdateMainDrawingOverlay();
void UpdateMainDrawingRubberBand(int x, int y);
// Empties the chosen pick overlays (layers 17 and 18).
void ClearMainPickOverlays(bool layer17, bool layer18);
// The region outlines of layer 19 (window pixels, origin lower left).
void DrawMainPolygonOutline();
void DrawMainPolygonRubberBand(int x, int y);
void DrawMainSelectionRectangle(int x0, int y0, int x1, int y1);
void ClearMainSelectionOverlay();

// ---- Multispectral mode -------------------------------------------------------
// The band-map workspace of the main window (fresh on each entry to and exit
// from multispectral mode); null without a main window.
ndvi_t *MainBandWorkspace();
// The band-map layer shown and worked on (-1 none).
int MainSpectralLayer();
// Enters multispectral mode, or shows its pane again when it is on.
void EnterMainSpectralMode();
// Leaves multispectral mode: the workspace emptied, the pane hidden.
void ExitMainSpectralMode();
// The layer at that index becomes the one shown and current.
void ShowMainSpectralLayer(int index);
// The class map becomes the one shown.
void ShowMainSpectralMap();
// The selection mask drawn over its layer.
void ShowMainSpectralMask();
// The spectral tools' settings; null without a main window.
SpectralToolSettings *MainSpectralTools();
// The magic stick at map point (x, y) of the current layer.
void MainMagicStickAt(double x, double y, bool newSelection);

// ---- Profiles -------------------------------------------------------------------
// The 3D view's line drawing (tool mode 16): the vertices placed so far, and
// the finished line, which becomes a profile.
void SetMainProfileDraftLine(const std::vector<vexa_profile::Vertex> &vertices);
void CreateMainProfileFromLine(const std::vector<vexa_profile::Vertex> &vertices);
// A click of the 3D view's select mode on a profile's line: true when one was
// picked (window coordinates, origin lower left).
bool PickMainProfile(double x, double y);
// The 3D view's Delete key and its menu on a selected profile.
void DeleteMainSelectedProfile();
void EditMainSelectedProfile();
// Shows the layers of the sources (bits: 1 dense points, 2 DSM) and starts
// drawing the profile's line.
void BeginMainProfileDrawing(int bits);

// ---- Selection and deletion -------------------------------------------------
// Reloads the scene's layers that are empty (after a product was detached
// with EndProductDisplay and rewritten).
void ReloadMainSceneLayers();
// Redraws the selection highlight and the measured objects' overlay.
void BuildMainMeasurementGeometry();

// ---- View commands of the 3D view's keys ------------------------------------------
// Point size one step up or down (1 to 16).
void ResizeMainPoints(bool enlarge);
// Camera markers twice or half the size.
void ResizeMainCameraMarkers(bool enlarge);
// The camera back home (a new 2D manipulator over a 2D product).
void ResetMainCamera();
