// The main window "Varelto Lite": the ribbon, the docking area with its
// panes and notebooks (project tree, property grid, object lists, the model,
// image and welcome pages, the tool panes), the status view along the bottom,
// the manual layout, the close rules and the services that panels and views
// call.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <wx/aui/framemanager.h>
#include <wx/frame.h>
#include <wx/treelist.h>

#include <dem.h>
#include <vexa.h>

#include "commands/command_dispatch.h"
#include "commands/job_end_notice.h"
#include "commands/job_notices.h"
#include "commands/project_files.h"
#include "commands/project_lock.h"
#include "commands/update_check.h"
#include "dialogs/dom_edit_geometry.h"
#include "frame/spectral_tool_settings.h"

class ModelView;
class ModelToolPanel;
struct FrameScene;
class NeiborImagePanel;
class NaviPanel;
class PhotoListPanel;
class ImageView;
class MeasurePanel;
class MeasurePilePanel;
class NdviPanel;
class ObjectListPanel;
class ProfilePanel;
struct SavedViewState;
class WPointPanel;
struct SceneChange;
class StatusView;
class wxAuiManagerEvent;
class wxAuiNotebookEvent;
class wxAuiNotebook;
class wxFlexGridSizer;
class wxHtmlWindow;
class wxIconizeEvent;
class wxIdleEvent;
class wxImageList;
class wxPanel;
class wxPGProperty;
class wxPropertyGrid;
class wxRibbonBar;
class wxRibbonBarEvent;
class wxRibbonButtonBar;
class wxShowEvent;
class wxSplitterWindow;
class wxThreadEvent;
class wxTimer;
struct RecentProject;

class VexFrame : public wxFrame, public JobNoticeSink, public JobNoticeView {
public:
    explicit VexFrame(wxWindow *parent);
    ~VexFrame() override;

    // ---- Project ---------------------------------------------------------
    // Opens a project file: a missing file is reported, a readable one is
    // loaded into the engine context and added to the recent projects.
    // true when the project was loaded.
    bool OpenProject(const wxString &path);
    // Tells the user what the open found once the project is loaded: an
    // interrupted last save and what it rolled back, data files that could
    // not be read and what is lost (nothing after a clean open).
    void ShowOpenFindings();
    // Builds the new project the wizard's answers describe on the photos and
    // cameras the context holds; takes the thumbnails (one per photo, may be
    // null). False, with a message naming the path, when it was not written.
    bool CreateProject(const NewProjectAnswers &answers, wxImageList *thumbnails);
    // The status view's "Cancel": asks, then cancels the running engine job.
    void OnCancelJob();
    // Before the open project is closed: when it holds changes not saved,
    // asks whether to save them. False when the user cancelled (or the save
    // failed): the project stays as it is.
    bool AskToSaveChanges();
    // Saves the open project; false (with a message) when it was not written.
    bool SaveProject(bool quiet);
    // Whether the open project changed since it was opened or saved: edits
    // made in the window (jobs write what they change themselves).
    bool ProjectChanged() const { return projectChanged_; }
    void MarkProjectChanged() { projectChanged_ = true; }
    // Whether the open project was opened read-only (another program has it
    // open): it is neither saved nor processed.
    bool ProjectReadOnly() const { return readOnly_; }
    // Starts an engine job from the window and remembers it for its end notice.
    bool StartJob(int code, const vexa_batch_param_t *params = nullptr);
    // The welcome page's links: "createproject", "openproject" or a recent
    // project's path.
    void OnWelcomeLink(const wxString &href);

    StatusView *GetStatusView() const { return statusView; }
    // The state the ribbon's buttons show (greyed where a command cannot run).
    const RibbonState &ShownRibbonState() const { return ribbonState_; }

    // ---- Commands (app/commands) -------------------------------------------
    // Binds every ribbon button, the help button and the accelerators to their
    // handlers; commands of later versions stay bound but disabled.
    void BindCommands();
    void OnOpen(wxCommandEvent &event);
    void OnNew(wxCommandEvent &event);
    void OnSave(wxCommandEvent &event);
    void OnLanguage(wxCommandEvent &event);
    void OnAbout(wxCommandEvent &event);
    void OnHelp(wxCommandEvent &event);
    void OnCalib(wxCommandEvent &event);
    void OnCode(wxCommandEvent &event);
    void OnAT(wxCommandEvent &event);
    void OnAdjust(wxCommandEvent &event);
    void OnTin(wxCommandEvent &event);
    void OnTex(wxCommandEvent &event);
    void OnMatchFinished(wxCommandEvent &event);
    void OnConfig(wxCommandEvent &event);
    void OnDense(wxCommandEvent &event);
    void OnBatch(wxCommandEvent &event);
    void OnDsm(wxCommandEvent &event);
    void OnDtm(wxCommandEvent &event);
    void OnDom(wxCommandEvent &event);
    // The tool palette's Histo in multispectral mode (RunHistoCommand).
    void OnToolHisto(wxCommandEvent &event);
    // Clears what an earlier orientation left in the 3D view.
    void ResetOrientationScene();
    // Product job 4 of the batch's request.
    void StartProductJob();
    // Frees the product records (their displays ended first).
    void FreeProducts();
    // Reads the open project's product records afresh.
    void ReadProducts();
    // Whether a product job's end still waits for its records to be read.
    bool ProductsPending() const { return productsPending_; }
    // Oriented photos of the last orientation preview drawn.
    int PreviewOrientedCount() const { return previewOrientedCount_; }
    wxImageList *GetThumbnails() const { return thumbnailList; }

    // ---- View commands (app/commands/view_commands.cpp) ---------------------
    // The handlers of the view's keys, the tool palette and the display
    // popup, "Multiview" and the centre notebook's page change.
    void BindViewCommands();
    void OnToolMeasureDistance();
    void OnToolReset();
    void EnlargePoints();
    void ShrinkPoints();
    void EnlargeCameraMarkers();
    void ShrinkCameraMarkers();
    void OnToolDisplayMode();
    void OnDisplayFrame(wxCommandEvent &event);
    void OnDisplayFill(wxCommandEvent &event);
    void OnDisplayTexture(wxCommandEvent &event);
    void OnCentrePageChanged(wxAuiNotebookEvent &event);
    void OnMultiview(wxCommandEvent &event);
    // The display variant's layers loaded again (after the popup's choice).
    void ApplyMeshDisplayMode();

    // ---- Job notices (JobNoticeSink, JobNoticeView) -------------------------
    wxEvtHandler *NoticeTarget() override { return this; }
    wxWindow *ProgressParent() override { return this; }
    void ShowProgress(int percent, const wxString &message) override;
    double ShownProgress() const override;
    void ShowOrientationPreview(const std::shared_ptr<const OrientationPreviewSnapshot> &snapshot) override;
    void OnJobFinished(const vexa_prog_t &prog) override;
    void OnProductFinished(const vexa_prog_t &prog) override;

    // ---- Rendering -------------------------------------------------------
    // Renders one frame of the 3D view now, when its canvas is realised.
    void RequestRender();
    void OnIdle(wxIdleEvent &event);
    void OnShow(wxShowEvent &event);
    void OnIconize(wxIconizeEvent &event);

    // ---- Theme -----------------------------------------------------------
    void ApplyNotebookTheme(wxAuiNotebook *notebook);

    // ---- Project tree ----------------------------------------------------
    void InitPrjTree();
    // Check marks, status values and counts brought up to date.
    void PopulateProjectTree();
    void OnTreePrjChecked(wxTreeListEvent &event);
    // View flags, scene layers and the selection back to their defaults.
    void ResetView();
    // Empties the engine context in place, keeping its job callbacks.
    static void ResetEngineContext(vexa_t *ctx);
    // Reloads the scene from the project; resetView also resets the camera.
    void ReloadScene(bool resetView);

    // ---- 3D view (frame/scene_view.cpp) ------------------------------------
    // The viewer wired to the model view and the scene layers; their end.
    void BuildScene();
    void DestroyScene();
    // Draws an orientation snapshot into the camera and tie-point layers.
    void DrawOrientationPreview(const OrientationPreviewSnapshot &snapshot);
    // Empties a scene layer (its paged display ended first).
    void ClearSceneLayer(int layer);
    // Reads orthophoto tiles again into their layer after a DOM edit, behind
    // a progress dialog ("Loading DOM...").
    void ReimportDomTiles(int n, int *tiles);
    // The 3D view's view matrix (row vectors); false without a viewer.
    bool ViewMatrix(double view[16]) const;

    // ---- Property grid ---------------------------------------------------
    void InitPropertyGrid();
    // Rebuilds the grid for the current selection.
    void RefreshPropertyGrid();

    // ---- Welcome page and small services ---------------------------------
    void BuildWelcomePage();
    // Gives `window` and each of its descendants without a drop target a
    // project-file drop target bound to `frame`.
    static void InstallDropTargets(wxWindow *window, VexFrame *frame);
    void ShowImageCoordinates(double x, double y);
    // Loads the photo at that index into the image view (unless shown) and
    // brings the image page to the front.
    void ShowPhotoInImageView(int photoIndex);
    void ShowSceneCoordinates(double x, double y, double z);
    void AddImageMeasurement(int photoId, double x, double y);
    // -1 no point is being measured, 0 the photo has no observation of it,
    // 1 found (position and label filled).
    int GetMeasureObject(int photoId, double *x, double *y, wxString *label);
    void RefreshPileMeasure(double x, double y, double z);
    // The 3D view's region hand-overs, the polygon in ground coordinates
    // (x east, y north): the DOM edit of that region; the boundary of the
    // pending elevation-point request, whose dialog then opens again.
    void EditDomRegion(const std::vector<GroundPoint> &polygon);
    void SetElevationRegion(const std::vector<GroundPoint> &polygon);
    // A change of measured objects or tie points, after the engine's: the
    // kind's layer is rebuilt whole, its list follows row by row, the
    // selection loses its single object, the highlight is drawn again.
    void UpdateSceneObjects(const SceneChange &change);

    // ---- Overlays of the 3D view (frame/scene_view.cpp) ---------------------
    // Layer 16: the highlight of the selection (may turn the object notebook).
    void BuildMeasurementGeometry();
    // Layer 17: the drawing tool's vertices; layer 18: the rubber band to the
    // mouse at (x, y), origin lower left.
    void UpdateDrawingOverlay();
    void UpdateDrawingRubberBand(int x, int y);
    // Layer 19: the region outlines (window pixels, origin lower left).
    void DrawPolygonOutline();
    void DrawPolygonRubberBand(int x, int y);
    void DrawSelectionRectangle(int x0, int y0, int x1, int y1);
    void ClearSelectionOverlay();
    // Empties and hides layers 17 and/or 18.
    void ClearPickOverlays(bool layer17, bool layer18);

    // ---- Services to panels and views ------------------------------------
    void ReloadSceneLayers();
    // Ends the paged display of product kind 0..5; other kinds do nothing.
    void UnloadProductLayer(int kind);
    // Every product display ended: no tile read of the pager is left running
    // on the records and tiles about to be freed.
    void EndProductDisplays();
    void RefreshProjectViews(bool resetView);
    void RefreshAfterEdit();
    void RefreshSurfaceList();
    void RefreshControlPointList();
    void RefreshNavigatorThumbnails();
    void ResetImageViewTool();
    void ShowImageViewSelect();
    void ShowMeasurePanelFor(int kind, int index, int subIndex);
    void HideMeasurePanel();
    void ShowPileMeasurePanelFor(int pileIndex);
    void BeginPilePicking();
    void EndPilePicking();
    void HidePileMeasurePanel();
    void EndMultiViewMeasure();
    void ApplyMultiViewPoint(bool reloadNeighbours);
    // The neighbour-image panel of the pane `neiborImagePanel`.
    NeiborImagePanel *Neighbours() const;
    void SyncToolPanel(int toolMode);
    // bits: 1 shows the dense points, 2 the DSM.
    void BeginProfileDrawing(int bits);

    // ---- Multispectral mode (frame/spectral_mode.cpp) -----------------------
    // Enters the mode (a fresh band-map workspace, the multispectral pane,
    // every display switch off); shows the pane again when already on. Refused
    // while a job runs or when the measurement panel keeps its changes.
    void EnterSpectralMode();
    // Leaves the mode (the workspace emptied, the pane hidden, the display
    // switches and page of before); nothing while a job runs.
    void ExitSpectralMode();
    // A band-map layer in grey (it becomes the current layer), or the class
    // map in its colours, drawn on layer 20 with a fitted map camera.
    void ShowSpectralLayer(int index);
    void ShowSpectralMap();
    // The selection mask over its layer (the camera stays).
    void ShowSpectralMask();
    // The magic stick at map point (x, y) of the current layer: a new
    // selection, or added to the one there is.
    void MagicStickAt(double x, double y, bool newSelection);

    // ---- Layout handlers -------------------------------------------------
    void OnAuiMgrPaneClose(wxAuiManagerEvent &event);
    void OnRibbonToggled(wxRibbonBarEvent &event);

    // The scene layer that shows product kind 0..5, -1 for other kinds.
    static int ProductLayer(int kind);

    // ---- Windows -----------------------------------------------------------
    wxPanel *ribbonPanel = nullptr;
    wxRibbonBar *ribbonBar = nullptr;
    wxPanel *dockPanel = nullptr;
    wxAuiManager auiManager;
    wxAuiNotebook *projectNotebook = nullptr;
    wxTreeListCtrl *projectTree = nullptr;
    wxPanel *naviPanel = nullptr;
    wxImageList *thumbnailList = nullptr;
    wxPropertyGrid *propertyGrid = nullptr;
    wxAuiNotebook *objectNotebook = nullptr;
    wxPanel *photoListPanel = nullptr, *wpointPanel = nullptr, *pointPanel = nullptr, *linePanel = nullptr,
            *plinePanel = nullptr, *surPanel = nullptr, *pilePanel = nullptr, *profilePanel = nullptr;
    wxAuiNotebook *centreNotebook = nullptr;
    wxPanel *modelPage = nullptr;
    wxSplitterWindow *viewSplitter = nullptr;
    ModelView *modelView = nullptr;
    // The tool palette over the 3D view (a child of modelView).
    ModelToolPanel *toolPanel = nullptr;
    // The viewer, the scene root and its layers (view/scene/frame_scene.h).
    FrameScene *scene = nullptr;
    ImageView *imageView = nullptr;
    wxHtmlWindow *welcomePage = nullptr;
    wxPanel *measurePanel = nullptr, *measurePilePanel = nullptr, *neiborImagePanel = nullptr, *ndviPanel = nullptr;
    StatusView *statusView = nullptr;
    wxFlexGridSizer *mainSizer = nullptr;
    // The photo panels in the places of naviPanel and photoListPanel.
    NaviPanel *navigator = nullptr;
    PhotoListPanel *photoList = nullptr;
    // The measurement panels and the object lists in the places of
    // measurePanel, measurePilePanel, wpointPanel and the five list pages.
    MeasurePanel *measure = nullptr;
    MeasurePilePanel *measurePile = nullptr;
    WPointPanel *wpointList = nullptr;
    ObjectListPanel *pointList = nullptr, *lineList = nullptr, *plineList = nullptr, *surfaceList = nullptr,
                    *pileList = nullptr;
    // The profile list in the place of profilePanel; its profilesShown is the
    // project tree's "Profiles" switch.
    ProfilePanel *profileList = nullptr;

    // ---- State -------------------------------------------------------------
    double cameraMarkerScale = 1.0;
    float cameraMarkerSize = 0.0f;
    float pointSize = 2.0f;
    int meshDisplayMode = 3;  // 0 wire frame, 1 filled, 2 textured, 3 vertex colours
    prd_job_t productJob{};
    // The open project's products; the product jobs fill them, their end
    // notices read them again.
    dsm_t dsm{};
    dsm_t dtm{};
    dom_t dom{};
    // The contour set: its header and empty tiles (the lines stay in the
    // contour data file).
    contour_block_t contour{};
    // The pending elevation-point request: from the first "Elevation" until
    // its dialog ends with OK or Cancel, kept while its boundary is drawn.
    elevation_point_t *elevationRequest = nullptr;
    // Set when the user cancelled the running product job.
    bool productCancelRequested = false;
    vexa_batch_param_t batchParams{};
    int ndviCurrentLayer = -1;
    // The band-map workspace of multispectral mode, fresh on each entry and exit.
    ndvi_t ndvi{};
    // The multispectral pane in the place of ndviPanel.
    NdviPanel *bandMaps = nullptr;
    // What entering multispectral mode replaced (the display switches, the
    // centre notebook's page, the camera); null outside the mode.
    std::shared_ptr<SavedViewState> spectralSavedView;
    // The measurement, pile and neighbour panes that entering hid (bits 0..2).
    unsigned spectralHiddenPanes = 0;
    SpectralToolSettings spectralTools;
    // The sixteen switch rows of the project tree and the flag each mirrors.
    std::map<wxTreeListItem, bool *> treeItemFlags;
    // Whether the navigation pane has been widened to its labels (once, when
    // the docking area first has room for it).
    bool navigationFitted = false;
    meas2d_t *multiViewMeasure = nullptr;
    UpdateInfo updateInfo;

    // Rows of the property grid the last rebuild filled (valid until the next).
    wxPGProperty *typeRow = nullptr;
    wxPGProperty *countRow = nullptr;
    wxPGProperty *detailRows[7] = {};

private:
    void OnClose(wxCloseEvent &event);
    void OnProgThreadEvent(ProgThreadEvent &event);
    void OnUpdateChecked(wxThreadEvent &event);
    void LoadThumbnails();
    void ShowProjectTitle();
    void OnFrameSize(wxSizeEvent &event);
    void OnRibbonPanelSize(wxSizeEvent &event);
    void OnDockPanelSize(wxSizeEvent &event);
    void OnModelPageSize(wxSizeEvent &event);
    void OnTreeMotion(wxMouseEvent &event);
    void OnTreeLeave(wxMouseEvent &event);
    void OnTreeSize(wxSizeEvent &event);
    // The navigation pane's width at which no row of the project tree is cut,
    // with room for counts of four digits.
    int NavigationWidthForLabels() const;
    void BuildRibbon();
    // Greys the ribbon's buttons whose command cannot run in that state.
    void ApplyRibbonState(const RibbonState &state);
    // Brings the ribbon up to the window's state when it changed.
    void SyncRibbonState();
    void PlaceRibbon(const wxSize &size);
    void AddPanes();
    int RibbonHeight() const;
    // Ends and frees the open multi-view measurement, if any.
    void ReleaseMultiViewMeasure();

    // Product notices arrive while their job still holds the context: the
    // records are read again once it is idle.
    void ReadProductsWhenIdle();

    wxString treeTip_;  // the project tree's current hover help
    wxTimer *productTimer_ = nullptr;
    bool productsPending_ = false;
    bool reloadAfterRead_ = false;  // a product's layer loads again after the read
    bool readingProducts_ = false;
    int productsFailed_ = 0;  // bit per product kind 0..3 whose stage ended cancelled
    wxString productFailure_;  // the last failed product's message, until shown
    bool projectChanged_ = false;
    std::unique_ptr<ProjectLock> projectLock_;  // on the open project, unless read-only
    bool readOnly_ = false;
    wxString openReconciled_;  // what the open's first read reconciled, until told
    // The job started from the window: its code, the batch's request and the
    // stages that reported their end, and whether the user asked to cancel.
    int runningJob_ = 0;
    BatchRecord runningBatch_;
    bool cancelRequested_ = false;
    int previewOrientedCount_ = 0;
    // The ribbon's button bars and the state their buttons show.
    std::vector<wxRibbonButtonBar *> ribbonBars_;
    RibbonState ribbonState_;
    wxTimer *ribbonTimer_ = nullptr;  // runs while a job does
};

// Sets the window's size to its current size plus (dx, dy).
void ResizeWindowBy(wxWindow *window, int dx, int dy);
