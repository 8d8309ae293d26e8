// Controls and Scalebar: the control-point and scale-bar dialogs, run modally
// over the main window.
#include "commands/georeference_commands.h"

#include "frame/frame_services.h"
#include "photos/auto_bar_dialog.h"
#include "photos/ctrl_points_dialog.h"
#include "shell/vex_app.h"

void RunControlsCommand()
{
    // The dialogs write the project at once: not while it is open read-only.
    if (!g_context || RefuseReadOnlyProject()) return;
    CtrlPointsDlg dialog(MainWindow(), wxID_ANY);
    dialog.ShowModal();
}

void RunScalebarCommand()
{
    if (!g_context || RefuseReadOnlyProject()) return;
    AutoBarDlg dialog(MainWindow(), wxID_ANY);
    dialog.CentreOnParent(wxBOTH);
    dialog.ShowModal();
}
