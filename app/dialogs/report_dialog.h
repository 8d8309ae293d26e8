// "Report": the project's precision report (the HTML page the products
// library writes) in an embedded web view, with Export (the same report as
// a PDF file the user chooses), Print and Close.
#pragma once

#include <wx/dialog.h>

class DarkCaption;
class wxButton;
class wxWebView;
class wxWebViewEvent;

class ReportDialog : public wxDialog {
public:
    ReportDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                 const wxSize &size = wxDefaultSize);
    ~ReportDialog() override;

    // Loads a local report page (a file path) into the web view as its
    // file:// address; the view goes nowhere else (links are vetoed).
    void LoadReport(const wxString &path);

    wxWebView *webView = nullptr;
    wxButton *exportButton = nullptr;
    wxButton *printButton = nullptr;
    wxButton *closeButton = nullptr;
    DarkCaption *caption = nullptr;

private:
    void OnExport(wxCommandEvent &event);
    void OnPrint(wxCommandEvent &event);
    void OnNavigating(wxWebViewEvent &event);
    wxString pageUrl_;
    wxDECLARE_EVENT_TABLE();
};
