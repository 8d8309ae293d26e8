#include "frame/vex_frame.h"

#include <wx/accel.h>
#include <wx/imaglist.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include <vexa.h>

#include "commands/command_ids.h"
#include "commands/project_drop.h"
#include "shell/palette.h"
#include "shell/status_view.h"
#include "shell/vex_app.h"

VexFrame::VexFrame(wxWindow *parent, wxWindowID id)
    : wxFrame(parent, id, _("Varelto Lite"), wxDefaultPosition, wxSize(1280, 800))
{
    SetBackgroundColour(varelto::palette::kBackground.colour());
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    auto *body = new wxPanel(this, wxID_ANY);
    body->SetBackgroundColour(varelto::palette::kBackground.colour());
    sizer->Add(body, 1, wxEXPAND);
    statusView_ = new StatusView(this, wxID_ANY);
    statusView_->SetMinSize(wxSize(-1, FromDIP(28)));
    sizer->Add(statusView_, 0, wxEXPAND);
    SetSizer(sizer);
    Layout();
    Centre();

    Bind(wxEVT_CLOSE_WINDOW, &VexFrame::OnClose, this);
    Bind(wxEventTypeTag<ProgThreadEvent>(ProgThreadEventType), &VexFrame::OnProgThreadEvent, this);
    Bind(wxEventTypeTag<wxThreadEvent>(UpdateCheckedEventType), &VexFrame::OnUpdateChecked, this);
    Bind(wxEVT_MENU, &VexFrame::OnSave, this, ID_SAVE_PROJECT);
    wxAcceleratorEntry keys[] = {{wxACCEL_CTRL, 'S', ID_SAVE_PROJECT}};
    SetAcceleratorTable(wxAcceleratorTable(1, keys));
    SetDropTarget(new ProjectFileDropTarget(this));

    if (ConfigureUpdateHosts()) {
        auto *check = new VexaUpdateThread(this, &updateInfo);
        if (check->Run() != wxTHREAD_NO_ERROR) delete check;
    }
}

VexFrame::~VexFrame()
{
    if (g_mainFrame == this) g_mainFrame = nullptr;
}

void VexFrame::OnClose(wxCloseEvent &event)
{
    if (g_context && vexa_thread_finish(g_context)) {
        wxMessageBox(_("Thread is running..."), _("Warning"), wxOK | wxCENTRE, nullptr);
        event.Veto();
        return;
    }
    if (event.CanVeto() &&
        wxMessageBox(_("Are you sure to quit Varelto?"), _("Warning"),
                     wxYES_NO | wxNO_DEFAULT | wxICON_WARNING | wxCENTRE, this) != wxYES) {
        event.Veto();
        return;
    }
    Destroy();
}

void VexFrame::OnCancelJob()
{
    if (!g_context || !vexa_thread_finish(g_context) || vexa_prog_cancelled(g_context)) return;
    wxMessageDialog ask(this, _("Are you sure to cancel progressing?"), _("Warning"),
                        wxYES_NO | wxNO_DEFAULT | wxICON_EXCLAMATION | wxCENTRE);
    if (ask.ShowModal() == wxID_YES) vexa_cancel_prog(g_context);
}

void VexFrame::OnProgThreadEvent(ProgThreadEvent &event) { HandleProgThreadEvent(*this, event); }

void VexFrame::ShowProgress(int percent, const wxString &message) { statusView_->SetProgress(percent, message); }

double VexFrame::ShownProgress() const { return statusView_->GetProgress(); }

void ResizeWindowBy(wxWindow *window, int dx, int dy)
{
    if (!window) return;
    const wxSize size = window->GetSize();
    window->SetSize(size.x + dx, size.y + dy);
}
