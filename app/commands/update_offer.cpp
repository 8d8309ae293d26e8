// The main window's side of the update check: the offer and the download.
#include <wx/msgdlg.h>

#include "commands/update_check.h"
#include "frame/vex_frame.h"
#include "shell/vex_app.h"

void VexFrame::OnUpdateChecked(wxThreadEvent &)
{
    // Only a version of three numbers names a file of ours.
    if (updateInfo.result == 0 || !IsPlainVersion(updateInfo.version)) return;
    wxMessageDialog ask(this, UpdateQuestion(updateInfo), _("Update"), wxYES_NO | wxNO_DEFAULT | wxCENTRE);
    if (ask.ShowModal() != wxID_YES || !g_context) return;
    const wxString file = UpdateFilePath(updateInfo.version);
    switch (DownloadUpdate(g_context, updateInfo, file, this)) {
    case UpdateDownload::Kept:
        wxMessageBox(_("Download finished. The checked setup file is at:\n") + file, _("Update"),
                     wxOK | wxICON_INFORMATION | wxCENTRE, this);
        break;
    case UpdateDownload::Failed:
        wxMessageBox(_("Download failed."), _("Update"), wxOK | wxICON_ERROR | wxCENTRE, this);
        break;
    case UpdateDownload::NotStarted:
        break;
    }
}
