// "About": the program picture and the version.
#pragma once

#include <wx/dialog.h>

// Declares a dialog that keeps a pointer to its version text.
class wxStaticText;

class AboutDialog : public wxDialog {
public:
    AboutDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                const wxSize &size = wxDefaultSize);

    // The control belongs to the dialog's window tree; do not delete it.
    wxStaticText *VersionText() const { return version_; }

private:
    wxStaticText *version_ = nullptr;
    wxDECLARE_EVENT_TABLE();
};
