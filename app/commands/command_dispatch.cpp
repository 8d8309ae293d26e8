// The main window's command table: ribbon buttons, the ribbon's help button
// and the accelerators reach their handlers.
#include "commands/command_dispatch.h"

#include <wx/accel.h>
#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>

#include "commands/command_ids.h"
#include "commands/dialog_commands.h"
#include "commands/export_menu.h"
#include "commands/georeference_commands.h"
#include "commands/region_commands.h"
#include "commands/report_command.h"
#include "commands/spectral_commands.h"
#include "frame/frame_services.h"
#include "frame/vex_frame.h"
#include "measure/profiles/profile_panel.h"
#include "photos/calib_board.h"
#include "photos/camera_param_dialog.h"
#include "photos/pairs_dialog.h"
#include "shell/vex_app.h"

// The one place that says when a command may run; availability, refusal and help text are all
// derived from it. It is independent of BindCommands, so a new command needs an entry in both.
CommandNeeds RibbonCommandNeeds(RibbonCommand command)
{
    switch (command) {
    case kCmdLanguage:
    case kCmdHelp:
    case kCmdAbout:
    case kCmdBoard:
        return CommandNeeds::kNothing;
    case kCmdOpen:
    case kCmdNew:
    case kCmdSpectral:  // its sources are other projects
        return CommandNeeds::kNoJob;
    case kCmdReport:
    case kCmdPos:  // opened while a job runs, its changing buttons greyed
    case kCmdPoint:
    case kCmdLine:
    case kCmdPolyline:
    case kCmdSurface:
    case kCmdPile:
    case kCmdMultiview:
        return CommandNeeds::kProject;
    case kCmdExport:
    case kCmdCamera:
    case kCmdConfig:
    case kCmdCode:
    case kCmdCalib:
    case kCmdAerialTriangulation:
    case kCmdDense:
    case kCmdTin:
    case kCmdTex:
    case kCmdBatch:
    case kCmdControls:
    case kCmdScalebar:
    case kCmdAdjust:
    case kCmdDsm:
    case kCmdDtm:
    case kCmdDom:
    case kCmdContour:
    case kCmdElevation:
    case kCmdProfile:
        return CommandNeeds::kProjectNoJob;
    // A command without a case above lands here and stays greyed, even when a handler is bound to
    // its button.
    default:
        return CommandNeeds::kLaterVersion;
    }
}

bool RibbonCommandAvailable(RibbonCommand command) { return RibbonCommandNeeds(command) != CommandNeeds::kLaterVersion; }

// A project counts as open when the context's path is not empty, and a job as running when
// vexa_thread_finish returns non-zero. Without a context both stay false, and the null test comes
// first so that the context is not read.
RibbonState CurrentRibbonState()
{
    RibbonState state;
    state.projectOpen = g_context && g_context->path[0];
    state.jobRunning = g_context && vexa_thread_finish(g_context);
    return state;
}

// Only the first reason that applies is returned, in the order version, project, job. With no
// project open and a job running, kCmdDense asks for a project first. kCmdPos with a project open
// gives an empty text even during a job, because kProject does not ask for idleness.
wxString RibbonCommandRefusal(RibbonCommand command, const RibbonState &state)
{
    const CommandNeeds needs = RibbonCommandNeeds(command);
    if (needs == CommandNeeds::kLaterVersion) return _("Not available in this version.");
    // The two conditions are independent, and kProjectNoJob sets both.
    const bool project = needs == CommandNeeds::kProject || needs == CommandNeeds::kProjectNoJob;
    const bool idle = needs == CommandNeeds::kNoJob || needs == CommandNeeds::kProjectNoJob;
    if (project && !state.projectOpen) return _("Open or create a project first.");
    if (idle && state.jobRunning) return _("A job is running; wait until it ends.");
    return wxString();
}

// These members only forward to free functions, which gives the commands the signature that the
// handler table in BindCommands requires.
void VexFrame::OnConfig(wxCommandEvent &) { RunConfigCommand(); }
void VexFrame::OnDense(wxCommandEvent &) { RunDenseCommand(); }
void VexFrame::OnBatch(wxCommandEvent &) { RunBatchCommand(); }
void VexFrame::OnDsm(wxCommandEvent &) { RunDsmCommand(); }
void VexFrame::OnDtm(wxCommandEvent &) { RunDtmCommand(); }
void VexFrame::OnDom(wxCommandEvent &) { RunDomCommand(); }
void VexFrame::OnToolHisto(wxCommandEvent &) { RunHistoCommand(); }

// The text is translated at each call, so it follows the language in use at that moment. A greyed
// button shows its help, a line break and the reason; an enabled one shows the help alone.
wxString RibbonCommandHelp(const RibbonButtonSpec &button, const RibbonState &state)
{
    const wxString help = wxGetTranslation(button.help);
    const wxString why = RibbonCommandRefusal(button.command, state);
    return why.empty() ? help : help + "\n" + why;
}

// Connects each command to its handler by the button's identifier. Ribbon clicks are command
// events and travel up from the button bar, so binding on the frame is enough. No binding here
// tests RibbonCommandNeeds; that state is applied to the buttons elsewhere. The ribbon bar has to
// exist already, because its help event is bound on it directly.
void VexFrame::BindCommands()
{
    const FrameControlIds &ids = FrameIds();
    using Handler = void (VexFrame::*)(wxCommandEvent &);
    // Commands handled by a member of the frame. Those that run a free function are bound one by
    // one below.
    const std::pair<RibbonCommand, Handler> table[] = {
        {kCmdOpen, &VexFrame::OnOpen},
        {kCmdNew, &VexFrame::OnNew},
        {kCmdLanguage, &VexFrame::OnLanguage},
        {kCmdHelp, &VexFrame::OnHelp},
        {kCmdAbout, &VexFrame::OnAbout},
        {kCmdCode, &VexFrame::OnCode},
        {kCmdCalib, &VexFrame::OnCalib},
        {kCmdAerialTriangulation, &VexFrame::OnAT},
        {kCmdTin, &VexFrame::OnTin},
        {kCmdTex, &VexFrame::OnTex},
        {kCmdAdjust, &VexFrame::OnAdjust},
        {kCmdConfig, &VexFrame::OnConfig},
        {kCmdDense, &VexFrame::OnDense},
        {kCmdBatch, &VexFrame::OnBatch},
        {kCmdDsm, &VexFrame::OnDsm},
        {kCmdDtm, &VexFrame::OnDtm},
        {kCmdDom, &VexFrame::OnDom},
    };
    // ribbonButton is indexed by the command's enum value.
    for (const auto &[command, handler] : table)
        Bind(wxEVT_RIBBONBUTTONBAR_CLICKED, handler, this, ids.ribbonButton[command]);
    // Ground control: the dialogs reach the window through its services.
    Bind(wxEVT_RIBBONBUTTONBAR_CLICKED, [](wxCommandEvent &) { RunControlsCommand(); }, ids.ribbonButton[kCmdControls]);
    Bind(wxEVT_RIBBONBUTTONBAR_CLICKED, [](wxCommandEvent &) { RunScalebarCommand(); }, ids.ribbonButton[kCmdScalebar]);
    // The photo and camera commands (app/photos).
    Bind(wxEVT_RIBBONBUTTONBAR_CLICKED, [](wxRibbonButtonBarEvent &) { RunBoardCommand(); },
         ids.ribbonButton[kCmdBoard]);
    Bind(wxEVT_RIBBONBUTTONBAR_CLICKED, [](wxRibbonButtonBarEvent &) { RunCameraCommand(); },
         ids.ribbonButton[kCmdCamera]);
    Bind(wxEVT_RIBBONBUTTONBAR_CLICKED, [](wxCommandEvent &) { RunPosCommand(); }, ids.ribbonButton[kCmdPos]);
    // The drawing tools of the 3D view: the mode on the model page.
    for (const auto &[command, mode] : {std::pair{kCmdPoint, 4}, std::pair{kCmdLine, 5}, std::pair{kCmdPolyline, 6},
                                        std::pair{kCmdSurface, 8}, std::pair{kCmdPile, 9}})
        Bind(wxEVT_RIBBONBUTTONBAR_CLICKED, [mode](wxCommandEvent &) { BeginMainDrawing(mode); },
             ids.ribbonButton[command]);
    // Profiles: the dialog, then the line drawn in the 3D view.
    Bind(wxEVT_RIBBONBUTTONBAR_CLICKED, [this](wxCommandEvent &) {
        // Tested at the click and not when binding, so the panel may be created after this call;
        // until it exists the button does nothing.
        if (profileList) profileList->CreateProfile();
    }, ids.ribbonButton[kCmdProfile]);
    // The precision report.
    Bind(wxEVT_RIBBONBUTTONBAR_CLICKED, [](wxCommandEvent &) { RunReportCommand(); }, ids.ribbonButton[kCmdReport]);
    // Elevation points of the DSM or DEM (app/commands/region_commands.cpp).
    Bind(wxEVT_RIBBONBUTTONBAR_CLICKED, [](wxCommandEvent &) { RunElevationCommand(); },
         ids.ribbonButton[kCmdElevation]);
    // Contour lines of the DSM or DEM (app/commands/product_commands.cpp).
    Bind(wxEVT_RIBBONBUTTONBAR_CLICKED, [](wxCommandEvent &) { RunContourCommand(); }, ids.ribbonButton[kCmdContour]);
    // Multispectral mode, in and out.
    Bind(wxEVT_RIBBONBUTTONBAR_CLICKED, [](wxCommandEvent &) { RunSpectralCommand(); }, ids.ribbonButton[kCmdSpectral]);
    // Project > File > Export: the drop-down of export commands.
    Bind(wxEVT_RIBBONBUTTONBAR_DROPDOWN_CLICKED, &RunExportMenu, ids.ribbonButton[kCmdExport]);
    // The drop-down only shows the menu. The chosen entry comes back as a menu event with its own
    // identifier, and these bindings receive it on the frame.
    BindExportMenu(this);
    // The view commands (app/commands/view_commands.cpp).
    BindViewCommands();
    // OnAbout receives an empty event on this path, so it must not depend on the event's
    // identifier or source.
    ribbonBar->Bind(wxEVT_RIBBONBAR_HELP_CLICK, [this](wxRibbonBarEvent &) {
        wxCommandEvent none;
        OnAbout(none);
    });

    // Save has no button: Ctrl+S.
    Bind(wxEVT_MENU, &VexFrame::OnSave, this, ID_SAVE_PROJECT);
    // The key arrives as a menu event with this identifier, which the binding above handles. The
    // count passed to the table must match the array: a second key needs a 2 there.
    wxAcceleratorEntry keys[] = {{wxACCEL_CTRL, 'S', ID_SAVE_PROJECT}};
    SetAcceleratorTable(wxAcceleratorTable(1, keys));

    // The update check runs on its own thread and is skipped when no hosts are configured. The
    // object is deleted here only when Run fails; once it has started, this function does not
    // touch it again. The thread is handed the address of updateInfo, a member of this window.
    if (ConfigureUpdateHosts()) {
        auto *check = new VexaUpdateThread(this, &updateInfo);
        if (check->Run() != wxTHREAD_NO_ERROR) delete check;
    }
}
