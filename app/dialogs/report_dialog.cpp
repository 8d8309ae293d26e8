/*
 * Shows a local report page in a web view and offers export, print and close. LoadReport records
 * the page's address, and OnNavigating compares every navigation with it, so the address must be
 * set before loading starts. Export does not use the displayed page: it asks the products library
 * to write the report from g_context.
 */
#include "dialogs/report_dialog.h"

#include <string>

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/webview.h>

#include <dem.h>

#include "dialogs/save_path.h"
#include "shell/dark_caption.h"
#include "shell/vex_app.h"

wxBEGIN_EVENT_TABLE(ReportDialog, wxDialog)
wxEND_EVENT_TABLE()

ReportDialog::ReportDialog(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size)
    : wxDialog(parent, id, _("Report"), pos, size, 0)
{
    SetBackgroundColour(wxColour(64, 64, 64));
    caption = new DarkCaption(this);
    caption->SetMinSize(wxSize(-1, 32));
    exportButton = new wxButton(this, wxID_ANY, _("Export"));
    printButton = new wxButton(this, wxID_ANY, _("Print"));
    // wxID_CANCEL lets the standard dialog handling close the window, so this button needs no
    // handler of its own.
    closeButton = new wxButton(this, wxID_CANCEL, _("Close"));
    webView = wxWebView::New(this, wxID_ANY, wxWebViewDefaultURLStr, wxDefaultPosition, wxSize(832, 600),
                             wxWebViewBackendDefault);

    // The first layout sizes the dialog around the page's initial size.
    auto *first = new wxBoxSizer(wxVERTICAL);
    first->Add(caption, 0, wxEXPAND);
    first->Add(webView, 1, wxEXPAND);
    auto *firstButtons = new wxBoxSizer(wxHORIZONTAL);
    firstButtons->Add(exportButton);
    firstButtons->Add(printButton);
    firstButtons->Add(closeButton);
    first->Add(firstButtons, 0, wxEXPAND);
    SetSizer(first);
    first->Fit(this);
    Centre();
    exportButton->Bind(wxEVT_BUTTON, &ReportDialog::OnExport, this);
    printButton->Bind(wxEVT_BUTTON, &ReportDialog::OnPrint, this);
    // Bound before LoadReport can be called, so the report's own first load passes through the
    // check too.
    webView->Bind(wxEVT_WEBVIEW_NAVIGATING, &ReportDialog::OnNavigating, this);

    // The report's own layout: the page over the button row, no caption.
    caption->Hide();
    auto *top = new wxBoxSizer(wxVERTICAL);
    webView->SetMinSize(FromDIP(wxSize(280, 200)));
    top->Add(webView, 1, wxEXPAND | wxALL, FromDIP(12));
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(exportButton, 0, wxRIGHT, FromDIP(8));
    buttons->Add(printButton, 0, wxRIGHT, FromDIP(8));
    buttons->AddStretchSpacer(1);
    buttons->Add(closeButton, 0);
    top->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(12));
    // The second argument deletes the first sizer. The windows belong to the dialog, not to the
    // sizer, and stay alive.
    SetSizer(top, true);
    SetMinSize(wxDefaultSize);
    // Replaces the size that the earlier Fit gave the dialog. FromDIP adapts the figures to the
    // display's density where the platform requires it.
    SetClientSize(FromDIP(wxSize(900, 620)));
    Layout();
}

ReportDialog::~ReportDialog() = default;

void ReportDialog::LoadReport(const wxString &path)
{
    // The page's picture lies beside it: a file address keeps it reachable.
    pageUrl_ = wxFileName::FileNameToURL(wxFileName(path));
    // pageUrl_ is already set at this point; otherwise OnNavigating would veto the report itself.
    webView->LoadURL(pageUrl_);
}

void ReportDialog::OnNavigating(wxWebViewEvent &event)
{
    // The page is generated from project data: its links and scripts take
    // the view nowhere but the page itself (and the blank start page).
    const wxString url = event.GetURL();
    // BeforeFirst returns the whole string when there is no '#', so both the page and its anchors
    // match: "page.html#s2" is compared as "page.html". The empty test stops an empty address from
    // matching before a report is loaded.
    if (url == wxWebViewDefaultURLStr || (!pageUrl_.empty() && url.BeforeFirst('#') == pageUrl_)) return;
    event.Veto();
}

void ReportDialog::OnExport(wxCommandEvent &)
{
    wxFileDialog chooser(this, _("Choose export file"), wxEmptyString, wxEmptyString, _("(PDF File)*.pdf|*.pdf"),
                         wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (chooser.ShowModal() != wxID_OK) return;
    // A name typed without an extension gets ".pdf" here, from the chooser's only file type.
    const std::string path = ChosenSavePath(chooser);
    // Without a context the result is 0, which reports the same failure as an export that returns
    // 0.
    const int written = g_context ? vexa_export_report(g_context, path.c_str()) : 0;
    wxMessageBox(written ? _("Export completes!") : _("Export failed!"));
}

// Prints what the view currently shows, through the web view's own printing.
void ReportDialog::OnPrint(wxCommandEvent &) { webView->Print(); }
