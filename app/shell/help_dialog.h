// "Varelto manual": the user manual in an embedded web view.
#pragma once

#include <wx/dialog.h>

class wxWebView;

class HelpDialog : public wxDialog {
public:
    HelpDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
               const wxSize &size = wxDefaultSize);

    wxWebView *WebView() const { return web_; }
    // The address the manual is loaded from: "wxfs:///" and its absolute path.
    static wxString ManualAddress();

private:
    wxWebView *web_ = nullptr;
    wxDECLARE_EVENT_TABLE();
};
