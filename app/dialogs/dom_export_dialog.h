// "DOM Export": where to write the orthophoto and the colour of its empty
// pixels. The Export menu's "Export DOM" reads the two controls after OK.
#pragma once

#include <wx/dialog.h>

class DarkCaption;
class wxButton;
class wxChoice;
class wxTextCtrl;

class DomExportDialog : public wxDialog {
public:
    DomExportDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                    const wxSize &size = wxDefaultSize);
    ~DomExportDialog() override;

    DarkCaption *caption = nullptr;
    wxTextCtrl *pathField = nullptr;
    wxButton *browseButton = nullptr;
    // 0 "Transparency", 1 "White", 2 "Black".
    wxChoice *backgroundChoice = nullptr;

private:
    void OnBrowse(wxCommandEvent &event);
    wxDECLARE_EVENT_TABLE();
};
