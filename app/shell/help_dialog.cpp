/*
 * Opens the manual in an embedded web view: the file's path becomes a wxfs address, a handler for
 * that scheme is registered on the view, and the address is loaded.
 */
#include "shell/help_dialog.h"

#include <wx/filename.h>
#include <wx/filesys.h>
#include <wx/fs_arc.h>
#include <wx/sizer.h>
#include <wx/webview.h>
#include <wx/webviewarchivehandler.h>

#include "shell/control_ids.h"
#include "shell/resources.h"

wxBEGIN_EVENT_TABLE(HelpDialog, wxDialog)
wxEND_EVENT_TABLE()

wxString HelpDialog::ManualAddress()
{
    // The manual ships beside the program, so the dialog finds it from any
    // working folder.
    wxFileName manual(varelto::app::ResourceFile("doc/manual.html"));
    manual.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_TILDE);
    wxString address = "wxfs:///" + manual.GetFullPath();
    address.Replace("\\", "/");
    // An absolute Unix path brings its own leading slash, which would make four; a Windows path
    // such as C:/doc does not.
    address.Replace("wxfs:////", "wxfs:///");
    return address;
}

HelpDialog::HelpDialog(wxWindow *parent, wxWindowID id, const wxPoint &, const wxSize &)
    : wxDialog(parent, id, _("Varelto manual"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX)
{
    auto *sizer = new wxBoxSizer(wxHORIZONTAL);
    web_ = wxWebView::New(this, varelto::app::ShellIds().helpWebView, wxWebViewDefaultURLStr, wxDefaultPosition,
                          wxSize(1024, 768), wxWebViewBackendDefault, 0);
    sizer->Add(web_, 1, wxALL | wxEXPAND, 5);
    SetSizer(sizer);
    sizer->Fit(this);
    sizer->SetSizeHints(this);
    Centre();
    // Lowers the minimum only after Fit, which needed the view's 1024 by 768.
    web_->SetMinSize(FromDIP(wxSize(280, 200)));
    // Lifts the limit set by SetSizeHints, so the smaller client size below can apply.
    SetMinSize(wxDefaultSize);
    SetClientSize(FromDIP(wxSize(900, 620)));

    // A static, so the handler is added once however many dialogs open.
    static const bool archiveHandler = [] {
        wxFileSystem::AddHandler(new wxArchiveFSHandler);
        return true;
    }();
    (void)archiveHandler;
    // Must precede LoadURL, or the view could not resolve the scheme.
    web_->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new wxWebViewArchiveHandler("wxfs")));
    web_->LoadURL(ManualAddress());
}
