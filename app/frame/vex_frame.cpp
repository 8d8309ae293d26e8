#include "frame/vex_frame.h"

#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include <vexa.h>

#include "frame/engine_callbacks.h"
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
    Bind(EVT_PROG_THREAD, &VexFrame::OnProgThreadEvent, this);
}

VexFrame::~VexFrame()
{
    if (g_mainFrame == this) g_mainFrame = nullptr;
}

void VexFrame::OnClose(wxCloseEvent &event)
{
    if (g_context && g_context->thread) {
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
    if (!g_context || !g_context->thread || vexa_prog_cancelled(g_context)) return;
    wxMessageDialog ask(this, _("Are you sure to cancel progressing?"), _("Warning"),
                        wxYES_NO | wxNO_DEFAULT | wxICON_EXCLAMATION | wxCENTRE);
    if (ask.ShowModal() == wxID_YES) vexa_cancel_prog(g_context);
}

bool VexFrame::OpenProject(const wxString &path)
{
    if (!wxFileName::FileExists(path)) {
        wxMessageBox(_("The project file does not exist:\n") + path, _("Warning"), wxOK | wxICON_WARNING | wxCENTRE,
                     this);
        return false;
    }
    if (!g_context || g_context->thread) return false;
    vexa_final(g_context);
    vexa_init(g_context);
    if (!vexa_import(g_context, path.utf8_str(), 0)) {
        wxMessageBox(_("The project file cannot be read:\n") + path, _("Warning"), wxOK | wxICON_WARNING | wxCENTRE,
                     this);
        vexa_final(g_context);
        vexa_init(g_context);
        return false;
    }
    wxGetApp().AddRecentProject(path, wxEmptyString, g_context->npht);
    SetTitle(_("Varelto Lite") + " - " + wxFileName(path).GetName());
    return true;
}

void VexFrame::OnProgThreadEvent(wxThreadEvent &event)
{
    const auto snap = event.GetPayload<ProgSnapshot>();
    switch (event.GetInt()) {
    case kProgBegin:
        statusView_->SetProgress(0, event.GetString());
        break;
    case kProgStep:
        if (snap.total > 0) {
            const int percent = static_cast<int>(100.0 * snap.step / snap.total);
            if (percent > static_cast<int>(statusView_->GetProgress() * 100.0 + 0.5))
                statusView_->SetProgress(percent, event.GetString());
        }
        break;
    case kProgEnd:
    case kJobFinished:
        statusView_->SetProgress(0, wxEmptyString);
        break;
    default:
        break;
    }
}

void ResizeWindowBy(wxWindow *window, int dx, int dy)
{
    if (!window) return;
    const wxSize size = window->GetSize();
    window->SetSize(size.x + dx, size.y + dy);
}
