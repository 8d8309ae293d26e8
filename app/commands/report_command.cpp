// The Report command: the page is written again on every opening while no
// job runs; while one runs, the page an earlier opening wrote is shown.
#include "commands/report_command.h"

#include <wx/filename.h>

#include <dem.h>
#include <vexa.h>

#include "dialogs/report_dialog.h"
#include "frame/frame_services.h"
#include "shell/vex_app.h"

void RunReportCommand()
{
    if (!g_context) return;
    if (!vexa_thread_finish(g_context) && !vexa_generate_report(g_context)) return;
    char buffer[VEXA_DAT_PATH_MAX];
    vexa_get_report_path(g_context, buffer);
    const wxString page = wxString::FromUTF8(buffer);
    if (page.empty() || !wxFileName::FileExists(page)) return;
    ReportDialog dialog(MainWindow(), wxID_ANY);
    dialog.LoadReport(page);
    dialog.ShowModal();
}
