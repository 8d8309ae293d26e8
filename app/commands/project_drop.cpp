/*
 * Vets a drop on the main window and hands the one accepted path to the frame.
 */
#include "frame/welcome/welcome_page.h"

#include <wx/filename.h>
#include <wx/msgdlg.h>

#include <vexa.h>

#include "frame/vex_frame.h"
#include "frame/view_flags.h"
#include "shell/vex_app.h"

bool ProjectFileDropTarget::OnDropFiles(wxCoord, wxCoord, const wxArrayString &files)
{
    // Refusals here are silent; only a wrong extension gets a message.
    if (files.size() != 1 || !g_context || vexa_thread_finish(g_context) || spectralMode) return false;
    const wxFileName file(files[0]);
    if (file.GetExt().Lower() != "qva") {
        wxMessageBox(_("Please drop one Varelto project file (*.qva)."), _("Open project"),
                     wxOK | wxICON_INFORMATION, frame_);
        return false;
    }
    const wxString path = file.GetFullPath();
    VexFrame *frame = frame_;
    // The lambda captures copies, because it runs after this handler has returned.
    frame->CallAfter([frame, path] { frame->OpenProject(path); });
    return true;
}
