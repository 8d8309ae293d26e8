/*
 * Builds the main window, lays it out by hand, keeps the ribbon in step with the program and
 * decides when the window may close. Size changes travel downwards: the frame places the ribbon
 * panel and status view, the ribbon panel places the ribbon and docking area, and the docking
 * area's own size event updates the pane manager. Idle events drive both the ribbon state and the
 * rendering. The question whether a job runs is put to the shared g_context, and closing the
 * window, cancelling and leaving multispectral mode all depend on the answer.
 */
#include "frame/vex_frame.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <wx/aui/auibook.h>
#include <wx/filename.h>
#include <wx/html/htmlwin.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/propgrid/propgrid.h>
#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/ribbon/page.h>
#include <wx/ribbon/panel.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/timer.h>

#include "commands/command_dispatch.h"
#include "dialogs/elevation_request.h"
#include "frame/ribbon/ribbon_table.h"
#include "frame/theme/frame_theme.h"
#include "frame/view_flags.h"
#include "frame/welcome/welcome_page.h"
#include "measure/image_view.h"
#include "measure/measure_panel.h"
#include "measure/measure_pile_panel.h"
#include "measure/object_lists.h"
#include "dialogs/band_maps/ndvi_panel.h"
#include "measure/profiles/profile_panel.h"
#include "photos/neibor_image_panel.h"
#include "photos/navi_panel.h"
#include "photos/photo_list_panel.h"
#include "shell/art/art_vexa.h"
#include "shell/palette.h"
#include "shell/resources.h"
#include "shell/status_view.h"
#include "shell/theme/vexa_dialogs.h"
#include "shell/vex_app.h"
#include "view/canvas/model_view.h"
#include "view/palette/model_tool_panel.h"

namespace {

namespace p = varelto::palette;

// Foreground and background of the theme on a window.
void DarkColours(wxWindow *window)
{
    window->SetForegroundColour(p::kText.colour());
    window->SetBackgroundColour(p::kBackground.colour());
}

// The ribbon's picture of a command; a missing file leaves the button
// without a picture (a transparent square of the same size).
wxBitmap RibbonIcon(const RibbonButtonSpec &button)
{
    const wxString file = varelto::app::ResourceFile(wxString::FromUTF8(button.icon));
    wxImage image;
    if (!wxFileName::FileExists(file) || !image.LoadFile(file, wxBITMAP_TYPE_ANY)) {
        // Stands in when no picture can be loaded. InitAlpha makes the pixels opaque, so the alpha
        // bytes, one for each of the 32 x 32 pixels, are then set to 0 to make the square
        // transparent.
        image.Create(32, 32);
        image.InitAlpha();
        memset(image.GetAlpha(), 0, 32 * 32);
    }
    return wxBitmap(image, -1, 1.0);
}

}  // namespace

// The numbered steps depend on one another: windows exist before AddPanes hands them to the
// manager, the layout handlers are bound once the windows they move exist, and the ribbon is built
// before its state is applied. Keep that order when adding a step.
VexFrame::VexFrame(wxWindow *parent)
    : wxFrame(parent, wxID_ANY, _("Varelto"), wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE,
              "wxID_ANY")
{
    const FrameControlIds &ids = FrameIds();

    // 1. Font, size, place.
    SetFont(p::ThemeFont());
    // Maximize at the end of the constructor overrides this size on screen; it remains the size
    // the window can be restored to.
    SetClientSize(FromDIP(wxSize(1280, 800)));
    SetPosition(wxPoint(0, 0));

    // 2-3. Sizer, ribbon panel with the ribbon and the docking area.
    mainSizer = new wxFlexGridSizer(0, 1, 0, 0);
    ribbonPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxSize(600, 136), wxTAB_TRAVERSAL, "ID_PANEL4");
    ribbonBar = new wxRibbonBar(ribbonPanel, ids.ribbonBar, wxDefaultPosition, wxSize(600, 136),
                                wxRIBBON_BAR_SHOW_PAGE_LABELS | wxRIBBON_BAR_SHOW_PANEL_EXT_BUTTONS |
                                    wxRIBBON_BAR_SHOW_TOGGLE_BUTTON | wxRIBBON_BAR_SHOW_HELP_BUTTON);
    dockPanel = new wxPanel(ribbonPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "ID_PANEL6");
    // The manager arranges children of this panel, which is why the notebooks and tool panes below
    // are created with dockPanel as their parent and not with the frame.
    auiManager.SetManagedWindow(dockPanel);
    auiManager.SetFlags(wxAUI_MGR_ALLOW_FLOATING | wxAUI_MGR_TRANSPARENT_HINT | wxAUI_MGR_LIVE_RESIZE);

    // 4. Navigation: project tree, thumbnails, properties.
    projectNotebook = new wxAuiNotebook(dockPanel, ids.projectNotebook, wxDefaultPosition, wxDefaultSize, wxAUI_NB_TOP);
    DarkColours(projectNotebook);
    projectTree = new wxTreeListCtrl(projectNotebook, ids.projectTree, wxDefaultPosition, wxDefaultSize,
                                     wxTL_CHECKBOX | wxTL_NO_HEADER, "ID_CUSTOM1");
    // navigator and naviPanel point at the same panel, as do the paired list members below. The
    // window tree owns it, so neither pointer is to be deleted.
    navigator = new NaviPanel(projectNotebook, wxID_ANY);
    naviPanel = navigator;
    propertyGrid = new wxPropertyGrid(projectNotebook, ids.propertyGrid, wxDefaultPosition, wxDefaultSize,
                                      wxPG_SPLITTER_AUTO_CENTER | wxPG_TOOLTIPS | wxBORDER_NONE, "ID_GRID1");
    projectNotebook->AddPage(projectTree, _("Project"), false);
    projectNotebook->AddPage(naviPanel, _("Thumb"), false);
    projectNotebook->AddPage(propertyGrid, _("Property"), false);

    // 5. Details: the object lists.
    objectNotebook = new wxAuiNotebook(dockPanel, ids.objectNotebook, wxDefaultPosition, wxDefaultSize,
                                       wxAUI_NB_TOP | wxAUI_NB_TAB_SPLIT | wxAUI_NB_TAB_MOVE | wxAUI_NB_SCROLL_BUTTONS);
    DarkColours(objectNotebook);
    photoList = new PhotoListPanel(objectNotebook, wxID_ANY);
    photoListPanel = photoList;
    wpointPanel = wpointList = new WPointPanel(objectNotebook, wxID_ANY);
    pointPanel = pointList = new ObjectListPanel(objectNotebook, wxID_ANY, PointObjectList());
    linePanel = lineList = new ObjectListPanel(objectNotebook, wxID_ANY, LineList());
    plinePanel = plineList = new ObjectListPanel(objectNotebook, wxID_ANY, PolylineList());
    surPanel = surfaceList = new ObjectListPanel(objectNotebook, wxID_ANY, SurfaceList());
    pilePanel = pileList = new ObjectListPanel(objectNotebook, wxID_ANY, PileList());
    objectNotebook->AddPage(photoListPanel, _("Photo"), false);
    objectNotebook->AddPage(wpointPanel, _("Reference"), false);
    objectNotebook->AddPage(pointPanel, _("Point"), false);
    objectNotebook->AddPage(linePanel, _("Line"), false);
    objectNotebook->AddPage(plinePanel, _("PolyLine"), false);
    objectNotebook->AddPage(surPanel, _("Surface"), false);
    objectNotebook->AddPage(pilePanel, _("Pile"), false);
    profilePanel = profileList = new ProfilePanel(objectNotebook);
    objectNotebook->AddPage(profilePanel, _("Profiles"), false);

    // 6. Content: model, image, welcome.
    centreNotebook = new wxAuiNotebook(dockPanel, ids.centreNotebook, wxDefaultPosition, wxDefaultSize, wxAUI_NB_TOP);
    DarkColours(centreNotebook);
    modelPage = new wxPanel(centreNotebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "ID_PANEL10");
    viewSplitter = new wxSplitterWindow(modelPage, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_3D,
                                        "ID_SPLITTERWINDOW2");
    viewSplitter->SetSashGravity(0.5);
    modelView = new ModelView(viewSplitter, wxID_ANY, "TestGLCanvas");
    toolPanel = new ModelToolPanel(modelView, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "ID_PANEL11");
    // The tool panel is a child of the canvas and is not moved by a sizer, so its buttons are laid
    // out again whenever the canvas changes size. Skip passes the event on to the canvas's other
    // handlers.
    modelView->Bind(wxEVT_SIZE, [this](wxSizeEvent &event) {
        if (toolPanel) toolPanel->LayoutButtons();
        event.Skip();
    });
    // Initialises the splitter with one child, so it starts unsplit and the model view fills it.
    viewSplitter->Initialize(modelView);
    imageView = new ImageView(centreNotebook, wxID_ANY);
    welcomePage = new WelcomeHtmlWindow(centreNotebook, ids.welcomePage, wxDefaultPosition, wxDefaultSize,
                                   wxHW_SCROLLBAR_AUTO, "ID_CUSTOM3");
    // The order of these pages fixes their numbers: EnterSpectralMode selects page 0 to bring up
    // the model, so the model page has to stay first.
    centreNotebook->AddPage(modelPage, _("Model"), false);
    centreNotebook->AddPage(imageView, _("Image"), false);
    centreNotebook->AddPage(welcomePage, _("Welcome"), false);
    // A link runs its command once the page's click has been handled (the
    // command may rebuild the page).
    welcomePage->Bind(wxEVT_HTML_LINK_CLICKED, [this](wxHtmlLinkEvent &event) {
        // The address is copied out of the event because the event is gone by the time the
        // deferred call runs.
        const wxString href = event.GetLinkInfo().GetHref();
        CallAfter([this, href] { OnWelcomeLink(href); });
    });

    // 7. The tool panes, hidden.
    measure = new MeasurePanel(dockPanel, "ID_PANEL16");
    measurePanel = measure;
    measurePile = new MeasurePilePanel(dockPanel, "ID_PANEL17");
    measurePilePanel = measurePile;
    neiborImagePanel = new NeiborImagePanel(dockPanel, wxID_ANY);
    neiborImagePanel->SetName("ID_PANEL18");
    // Comes before the panel is created so that the workspace is already initialised when the
    // panel or a service function looks at it. It also gives the destructor's ndvi_destroy
    // something valid to free.
    ndvi_init(&ndvi);
    bandMaps = new NdviPanel(dockPanel, wxID_ANY);
    bandMaps->SetName("ID_PANEL1");
    ndviPanel = bandMaps;
    AddPanes();
    auiManager.Update();

    // 8. Ribbon panel over the status view.
    mainSizer->Add(ribbonPanel, 1, wxALL | wxEXPAND, 0);
    statusView = new StatusView(this, wxID_ANY, wxDefaultPosition, wxSize(600, 40), wxTAB_TRAVERSAL, "ID_PANEL_STATUS");
    DarkColours(statusView);
    mainSizer->Add(statusView, 1, wxALL | wxEXPAND, 0);
    SetSizer(mainSizer);
    mainSizer->Layout();

    // 9. The manual layout from here on.
    viewSplitter->Bind(wxEVT_SPLITTER_SASH_POS_CHANGED, [](wxSplitterEvent &event) { event.Skip(); });
    // From here on sizes are set by the handlers bound below, not by the sizer, whose last use is
    // the Layout call above.
    modelPage->Bind(wxEVT_SIZE, &VexFrame::OnModelPageSize, this);
    auiManager.Bind(wxEVT_AUI_PANE_CLOSE, &VexFrame::OnAuiMgrPaneClose, this);
    dockPanel->Bind(wxEVT_SIZE, &VexFrame::OnDockPanelSize, this);
    ribbonPanel->Bind(wxEVT_SIZE, &VexFrame::OnRibbonPanelSize, this);
    Bind(wxEVT_CLOSE_WINDOW, &VexFrame::OnClose, this);
    Bind(wxEVT_SIZE, &VexFrame::OnFrameSize, this);
    // The tag gives Bind the event class that belongs to an event type number, so the compiler can
    // check that the handler takes that class.
    Bind(wxEventTypeTag<ProgThreadEvent>(ProgThreadEventType), &VexFrame::OnProgThreadEvent, this);
    Bind(wxEventTypeTag<wxThreadEvent>(UpdateCheckedEventType), &VexFrame::OnUpdateChecked, this);
    Bind(wxEVT_IDLE, &VexFrame::OnIdle, this);
    Bind(wxEVT_SHOW, &VexFrame::OnShow, this);
    Bind(wxEVT_ICONIZE, &VexFrame::OnIconize, this);
    ribbonBar->Bind(wxEVT_RIBBONBAR_TOGGLED, &VexFrame::OnRibbonToggled, this);

    // 10. The viewer on the model view, the scene layers.
    BuildScene();

    // 11. Display defaults.
    cameraMarkerScale = 1.0;
    pointSize = 2.0f;
    meshDisplayMode = 3;
    ResetView();

    // 12. The ribbon.
    BuildRibbon();

    // 13. Backgrounds; the splitter shows the view alone.
    for (wxWindow *w : {static_cast<wxWindow *>(ribbonPanel), static_cast<wxWindow *>(dockPanel),
                        static_cast<wxWindow *>(modelPage), static_cast<wxWindow *>(viewSplitter)})
        w->SetBackgroundColour(p::kBackground.colour());
    viewSplitter->SetSashInvisible(true);

    // 14. Window icons.
    {
        wxImage icon;
        const wxString file = varelto::app::ResourceFile("icons/varelto.png");
        // If the picture is not there or does not load, the window simply keeps its default icon.
        // Otherwise five sizes are scaled from it, so the system can pick one that fits the title
        // bar or the task switcher.
        if (wxFileName::FileExists(file) && icon.LoadFile(file, wxBITMAP_TYPE_PNG)) {
            wxIconBundle icons;
            for (int side : {16, 24, 32, 48, 256}) {
                wxIcon one;
                one.CopyFromBitmap(wxBitmap(icon.Scale(side, side, wxIMAGE_QUALITY_HIGH)));
                icons.AddIcon(one);
            }
            SetIcons(icons);
        }
    }

    // 15. Theme of the docking area, the notebooks and the tool panes.
    auiManager.SetArtProvider(VexaTheme::CreateDockArt(dockPanel));
    ApplyNotebookTheme(projectNotebook);
    ApplyNotebookTheme(centreNotebook);
    ApplyNotebookTheme(objectNotebook);
    for (wxWindow *pane : {measurePanel, measurePilePanel, ndviPanel, neiborImagePanel})
        VexaDialogs::ApplyWindowTheme(pane);

    // 16. Pages.
    BuildWelcomePage();
    InitPrjTree();
    InitPropertyGrid();

    // 17, 19. Requests and tool state.
    batchParams = vexa_batch_param_t{};
    productJob = prd_job_t{};
    updateInfo = UpdateInfo{};
    // Null means that no multi-view measurement is open, and ReleaseMultiViewMeasure relies on
    // that to do nothing.
    multiViewMeasure = nullptr;
    spectralTools = SpectralToolSettings{};
    ndviCurrentLayer = -1;
    ResetPreview();

    // 20. Title, drop targets, maximised.
    SetTitle(_("Varelto Lite"));
    InstallDropTargets(this, this);
    BindCommands();
    auiManager.Update();
    // The manager's update leaves the ribbon's panels collapsed until it is
    // realised again.
    ribbonBar->Realize();
    // Comes last because the size events it causes run the layout handlers, which need the
    // windows, panes and ribbon built above.
    Maximize();
}

VexFrame::~VexFrame()
{
    // Paged displays end before anything they read from is freed.
    EndProductDisplays();
    // The manager hooks into the docking panel's event handling and must let go while that panel
    // still exists. Child windows are destroyed by the base class after this body ends.
    auiManager.UnInit();
    ReleaseMultiViewMeasure();
    delete productTimer_;
    // Deleting a wxTimer stops it, so no further tick can reach SyncRibbonState. The pointer is
    // null if no job was ever noticed, and deleting null does nothing.
    delete ribbonTimer_;
    FreeProducts();
    FreeElevationRequest(elevationRequest);
    elevationRequest = nullptr;
    ndvi_destroy(&ndvi);
    treeItemFlags.clear();
    DestroyScene();
    delete thumbnailList;
    thumbnailList = nullptr;
    // Cleared only if it still refers to this window, so a newer frame would keep its
    // registration. Afterwards the service functions find null and do nothing.
    if (g_mainFrame == this) g_mainFrame = nullptr;
}

void VexFrame::AddPanes()
{
    const auto dip = [this](int w, int h) { return FromDIP(wxSize(w, h)); };
    // Higher layers lie farther from the centre. With navigation and the tool panes in layer 2 and
    // the details in layer 1, the side panes take the full height and the details fit between them
    // below the content.
    auiManager.AddPane(projectNotebook, wxAuiPaneInfo()
                                            .Name("Navigation")
                                            .Caption(_("Navigation"))
                                            .Left()
                                            .Layer(2)
                                            .BestSize(dip(280, 500))
                                            .CaptionVisible(false)
                                            .MaximizeButton(true)
                                            .CloseButton(false));
    auiManager.AddPane(objectNotebook, wxAuiPaneInfo()
                                           .Name("Details")
                                           .Caption(_("Details"))
                                           .Bottom()
                                           .Layer(1)
                                           .BestSize(dip(700, 190))
                                           .CaptionVisible(false)
                                           .MaximizeButton(true)
                                           .CloseButton(false));
    auiManager.AddPane(centreNotebook, wxAuiPaneInfo()
                                           .Name("Content")
                                           .Caption(_("Content"))
                                           .CenterPane()
                                           .CaptionVisible(false)
                                           .MaximizeButton(true)
                                           .CloseButton(false));
    struct ToolPane {
        wxWindow *window;
        const char *name;
        wxString caption;
        int width;
    };
    const ToolPane tools[] = {
        {measurePanel, "PointMeasurement", _("Point measurement"), 360},
        {measurePilePanel, "PileMeasurement", _("Pile measurement"), 360},
        {neiborImagePanel, "MultiViewMeasurement", _("Multi-view measurement"), 440},
        {ndviPanel, "Multispectral", _("Multispectral analysis"), 380},
    };
    int position = 0;
    // The row order on the right follows the array, with positions 0 to 3. All four start hidden,
    // and showing one later is a matter of changing its pane info and updating the manager.
    for (const ToolPane &tool : tools)
        auiManager.AddPane(tool.window, wxAuiPaneInfo()
                                            .Name(tool.name)
                                            .Caption(tool.caption)
                                            .Right()
                                            .Layer(2)
                                            .Position(position++)
                                            .BestSize(dip(tool.width, 580))
                                            .MinSize(dip(240, 180))
                                            .CaptionVisible(true)
                                            .CloseButton(true)
                                            .Floatable(true)
                                            .Hide());
}

// Walks the button table once and opens a new page or panel whenever the name differs from the
// previous row. Rows of one page, and of one panel within it, must therefore stand together; a
// name that returns later would produce a second tab or panel.
void VexFrame::BuildRibbon()
{
    wxRibbonPage *page = nullptr;
    wxRibbonButtonBar *bar = nullptr;
    const char *pageName = nullptr;
    const char *panelName = nullptr;
    std::vector<wxRibbonButtonBar *> bars;
    // Finishes a page with a stretching flag panel. The first call comes before any page exists
    // and does nothing, and the call after the loop closes the last page.
    const auto endPage = [&] {
        if (page) new wxRibbonFlag(page, wxID_ANY, wxEmptyString, wxNullBitmap, wxDefaultPosition, wxDefaultSize,
                                   wxRIBBON_PANEL_STRETCH);
    };
    for (const RibbonButtonSpec &button : RibbonButtons()) {
        if (!pageName || strcmp(pageName, button.page) != 0) {
            endPage();
            page = new wxRibbonPage(ribbonBar, wxID_ANY, wxGetTranslation(button.page));
            pageName = button.page;
            // Forgetting the panel name makes the first button of a page open a new panel, even if
            // the previous page ended with a panel of the same name.
            panelName = nullptr;
        }
        if (!panelName || strcmp(panelName, button.panel) != 0) {
            auto *panel = new wxRibbonPanel(page, wxID_ANY, wxGetTranslation(button.panel), wxNullBitmap,
                                            wxDefaultPosition, wxDefaultSize, 0);
            bar = new wxRibbonButtonBar(panel, wxID_ANY);
            bars.push_back(bar);
            panelName = button.panel;
        }
        bar->AddButton(FrameIds().ribbonButton[button.command], wxGetTranslation(button.label), RibbonIcon(button),
                       RibbonCommandHelp(button), button.dropDown ? wxRIBBON_BUTTON_DROPDOWN : wxRIBBON_BUTTON_NORMAL);
    }
    endPage();
    // Must be set before ApplyRibbonState, which walks this list to enable or grey the buttons.
    ribbonBars_ = bars;
    ApplyRibbonState(CurrentRibbonState());

    // The bar shows no tooltip over a greyed button; the help that says why
    // it is greyed is set here once the bar has handled the motion.
    for (wxRibbonButtonBar *b : bars)
        b->Bind(wxEVT_MOTION, [this, b](wxMouseEvent &event) {
            event.Skip();
            const wxPoint at = event.GetPosition();
            // Runs after the bar has dealt with the motion, since the bar would otherwise replace
            // the tooltip. Buttons of other bars are passed over, an enabled button keeps the
            // bar's own help, and an unchanged text is not set again.
            b->CallAfter([this, b, at] {
                for (const RibbonButtonSpec &button : RibbonButtons()) {
                    const int id = FrameIds().ribbonButton[button.command];
                    if (!b->GetItemById(id) || !b->GetItemRect(id).Contains(at)) continue;
                    if (RibbonCommandRefusal(button.command, ribbonState_).empty()) return;
                    const wxString help = RibbonCommandHelp(button, ribbonState_);
                    if (b->GetToolTipText() != help) b->SetToolTip(help);
                    return;
                }
            });
        });
    // The ribbon bar takes ownership of the art. It is set once the pages exist and before
    // Realize, so that the layout is computed with the new font and colours.
    ribbonBar->SetArtProvider(CreateRibbonArt());
    for (wxRibbonButtonBar *b : bars)
        for (size_t i = 0; i < b->GetButtonCount(); ++i)
            b->SetButtonMaxSizeClass(b->GetItemId(b->GetItem(i)), wxRIBBON_BUTTONBAR_BUTTON_MEDIUM);
    ribbonBar->Realize();
}

// Stores the state first, because the tooltip handler and the comparison in SyncRibbonState read
// it. A command is enabled when its refusal text is empty; buttons a bar does not hold are
// skipped.
void VexFrame::ApplyRibbonState(const RibbonState &state)
{
    ribbonState_ = state;
    for (wxRibbonButtonBar *b : ribbonBars_)
        for (const RibbonButtonSpec &button : RibbonButtons()) {
            const int id = FrameIds().ribbonButton[button.command];
            if (b->GetItemById(id)) b->EnableButton(id, RibbonCommandRefusal(button.command, state).empty());
        }
}

void VexFrame::SyncRibbonState()
{
    const RibbonState state = CurrentRibbonState();
    // Buttons are touched only when the state has changed, which keeps this cheap enough to call
    // on every idle event.
    if (state != ribbonState_) ApplyRibbonState(state);
    // A job gives the context back after its end notice, with no event to
    // follow: while one runs, the state is looked at again on a timer.
    if (state.jobRunning && !ribbonTimer_) {
        ribbonTimer_ = new wxTimer(this);
        Bind(wxEVT_TIMER, [this](wxTimerEvent &) { SyncRibbonState(); }, ribbonTimer_->GetId());
    }
    // Acts only when the timer and the job disagree. A job starting with the timer idle gives
    // Start(200), five looks a second; the first look after the job ends stops it. The timer
    // object is kept for the next job, so its handler is bound once.
    if (ribbonTimer_ && state.jobRunning != ribbonTimer_->IsRunning()) {
        if (state.jobRunning)
            ribbonTimer_->Start(200);
        else
            ribbonTimer_->Stop();
    }
}

// ---- Layout -------------------------------------------------------------------

int VexFrame::RibbonHeight() const
{
    // A minimum height that is not set comes back as a value below zero, and the best size is used
    // in its place.
    const int height = ribbonBar->GetMinSize().GetHeight();
    return height > 0 ? height : ribbonBar->GetBestSize().GetHeight();
}

// Puts the ribbon on top and gives the docking area what is left. A panel 766 high with a ribbon
// of 136 leaves 630; a panel lower than the ribbon leaves 0, not a negative height.
void VexFrame::PlaceRibbon(const wxSize &size)
{
    const int ribbonHeight = RibbonHeight();
    ribbonBar->SetSize(0, 0, size.GetWidth(), ribbonHeight);
    dockPanel->SetSize(0, ribbonHeight, size.GetWidth(), std::max(size.GetHeight() - ribbonHeight, 0));
}

// Does not skip the event, so the frame's default sizer layout does not run and undo these sizes.
// At a scale of 1, a client height of 800 gives the status view the lowest 34 pixels and the
// ribbon panel the other 766.
void VexFrame::OnFrameSize(wxSizeEvent &)
{
    if (!ribbonPanel || !statusView) return;
    const wxSize client = GetClientSize();
    const int statusHeight = FromDIP(34);
    const int top = std::max(client.GetHeight() - statusHeight, 0);
    ribbonPanel->SetSize(0, 0, client.GetWidth(), top);
    statusView->SetSize(0, top, client.GetWidth(), statusHeight);
}

void VexFrame::OnRibbonPanelSize(wxSizeEvent &)
{
    PlaceRibbon(ribbonPanel->GetClientSize());
}

// Folding or unfolding changes the ribbon's height, so both areas are placed again and the docking
// area gains or gives up the difference.
void VexFrame::OnRibbonToggled(wxRibbonBarEvent &)
{
    PlaceRibbon(ribbonPanel->GetClientSize());
    ribbonBar->Realize();
}

void VexFrame::OnDockPanelSize(wxSizeEvent &event)
{
    const auto dip = [this](int w, int h) { return FromDIP(wxSize(w, h)); };
    auiManager.GetPane(centreNotebook).MinSize(dip(240, 180));
    auiManager.GetPane(objectNotebook).MinSize(dip(240, 100));
    auiManager.GetPane(projectNotebook).MinSize(dip(200, 160));
    // The first layout happens while the window is still small, so the
    // manager squeezes the navigation pane to its minimum. Once the docking
    // area has room, the pane is widened so that no tree label is cut; from
    // then on its width is the user's.
    const int labels = NavigationWidthForLabels();
    // What navigation may take at most: the width without the content pane's 240 DIP minimum and
    // 12 DIP more. At a scale of 1, a docking area 1280 wide leaves 1028.
    const int room = dockPanel->GetClientSize().GetWidth() - FromDIP(240) - FromDIP(12);
    if (!navigationFitted && projectTree->GetFirstItem().IsOk() && labels <= room &&
        auiManager.GetPane(projectNotebook).IsShown()) {
        // Set even when the pane is already wide enough, so that a later resize does not undo a
        // width the user has chosen. Until the tree has an item, the fitting waits.
        navigationFitted = true;
        if (projectNotebook->GetSize().GetWidth() < labels) {
            // Raising the minimum makes the manager widen the pane at the update. The usual
            // minimum then returns, so the user can still drag the pane narrower.
            auiManager.GetPane(projectNotebook).MinSize(labels, dip(200, 160).y);
            auiManager.Update();
            auiManager.GetPane(projectNotebook).MinSize(dip(200, 160));
        }
    }
    auiManager.Update();
    modelPage->Refresh(true);
    objectNotebook->Refresh(true);
    event.Skip();
}

void VexFrame::OnModelPageSize(wxSizeEvent &event)
{
    // The splitter is not in a sizer, so it is stretched over the page by hand.
    viewSplitter->SetSize(modelPage->GetClientSize());
    event.Skip();
}

// Unsaved measurements are asked about before anything is cleared, and a veto leaves the pane open
// with its data. The pane in the event can be null, in which case no branch applies.
void VexFrame::OnAuiMgrPaneClose(wxAuiManagerEvent &event)
{
    wxWindow *window = event.GetPane() ? event.GetPane()->window : nullptr;
    if (window == measurePanel) {
        if (!measure->QuerySaveChanges()) {
            event.Veto();
            return;
        }
        measure->Clear();
        ResetImageViewTool();
    } else if (window == measurePilePanel) {
        if (!measurePile->QuerySaveChanges()) {
            event.Veto();
            return;
        }
        EndPilePicking();
    } else if (window == neiborImagePanel) {
        // The measurement is ended before the neighbour images are loaded again, so the reload
        // finds no measurement open.
        ReleaseMultiViewMeasure();
        Neighbours()->LoadNeighbours();
    } else if (window == ndviPanel) {
        // The pane stays while multispectral analysis is on: closing it
        // leaves the analysis once this event is done (not while a job runs).
        event.Veto();
        // ExitSpectralMode hides the pane and updates the manager, which must not happen while the
        // manager is still handling this close. It tests again for a running job when the deferred
        // call arrives.
        if (g_context && !vexa_thread_finish(g_context)) CallAfter([this] { ExitSpectralMode(); });
    }
}

void VexFrame::ReleaseMultiViewMeasure()
{
    // May be called repeatedly: the pointer is reset after the delete, so the pane's close and the
    // destructor can both come here.
    if (!multiViewMeasure) return;
    meas2d_end(multiViewMeasure);
    delete multiViewMeasure;
    multiViewMeasure = nullptr;
}

void VexFrame::ApplyNotebookTheme(wxAuiNotebook *notebook)
{
    ThemeNotebook(notebook);
}

// ---- Rendering -------------------------------------------------------------

void VexFrame::RequestRender()
{
    // The frame is drawn within this call, not queued. Nothing happens while the canvas cannot be
    // realised.
    if (!modelView || !modelView->Realise()) return;
    modelView->UpdateHud();
    modelView->RenderFrame();
}

void VexFrame::OnIdle(wxIdleEvent &)
{
    // The ribbon follows project open and close and job start and end.
    SyncRibbonState();
    // Continuous rendering at the display's rate: the canvas wakes the loop
    // when its next frame is due, so no further idle events are asked for.
    if (IsIconized() || !modelView || !modelView->Realise()) return;
    // Uses the state that SyncRibbonState has just brought up to date.
    modelView->SetBusy(ribbonState_.jobRunning);
    modelView->UpdateHud();
    // The status view is repainted only when a frame was really rendered, so idle events between
    // frames cost no repaint.
    if (modelView->RenderIdleFrame()) statusView->Refresh(false);
}

void VexFrame::OnShow(wxShowEvent &event)
{
    if (event.IsShown()) RequestRender();
    event.Skip();
}

void VexFrame::OnIconize(wxIconizeEvent &event)
{
    // Idle rendering pauses while the window is iconised, so a frame is drawn as soon as it comes
    // back.
    if (!event.IsIconized()) RequestRender();
    event.Skip();
}

// ---- Closing, jobs, projects -------------------------------------------------

void VexFrame::OnClose(wxCloseEvent &event)
{
    // A running job blocks closing before any question is asked, since the destructor frees the
    // scene and the products.
    if (g_context && vexa_thread_finish(g_context)) {
        wxMessageBox(_("Thread is running..."), _("Warning"), wxOK | wxCENTRE, nullptr);
        event.Veto();
        return;
    }
    // A close that cannot be vetoed skips the question and goes straight to Destroy. The default
    // button is No, so a stray Enter does not quit.
    if (event.CanVeto() &&
        wxMessageBox(_("Are you sure to quit Varelto?"), _("Warning"),
                     wxYES_NO | wxNO_DEFAULT | wxICON_WARNING | wxCENTRE, this) != wxYES) {
        event.Veto();
        return;
    }
    // The toolkit deletes a top-level window later, after pending events, so this handler can
    // still return normally.
    Destroy();
}

void VexFrame::OnCancelJob()
{
    // Without a running job, or when cancelling has already been asked for, there is nothing to
    // confirm.
    if (!g_context || !vexa_thread_finish(g_context) || vexa_prog_cancelled(g_context)) return;
    wxMessageDialog ask(this, _("Are you sure to cancel progressing?"), _("Warning"),
                        wxYES_NO | wxNO_DEFAULT | wxICON_EXCLAMATION | wxCENTRE);
    if (ask.ShowModal() == wxID_YES) {
        // Both flags are set before the job is told to stop, so code that handles its end already
        // finds them set.
        productCancelRequested = true;
        cancelRequested_ = true;
        vexa_cancel_prog(g_context);
    }
}

void VexFrame::OnProgThreadEvent(ProgThreadEvent &event) { HandleProgThreadEvent(*this, event); }

void VexFrame::ShowProgress(int percent, const wxString &message) { statusView->SetProgress(percent, message); }

// The status view is where the progress is kept; the frame holds no copy that could differ from
// it.
double VexFrame::ShownProgress() const { return statusView->GetProgress(); }

// Negative amounts shrink the window: a size of 300 x 200 with (20, -10) becomes 320 x 190. A null
// window is ignored.
void ResizeWindowBy(wxWindow *window, int dx, int dy)
{
    if (!window) return;
    const wxSize size = window->GetSize();
    window->SetSize(size.x + dx, size.y + dy);
}
