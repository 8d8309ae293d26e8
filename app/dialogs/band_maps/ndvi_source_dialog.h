// "Multi spectral source data": the band a new source stands for, the
// project whose orthophoto supplies it and the channel read from it. OK is
// refused until a band is chosen and while the path is longer than a
// source's field.
#pragma once

#include <wx/dialog.h>

class wxChoice;
class wxTextCtrl;

class NdviSourceDialog : public wxDialog {
public:
    NdviSourceDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                     const wxSize &size = wxDefaultSize);
    ~NdviSourceDialog() override;

    wxChoice *bandChoice = nullptr;     // 0 red ... 5 thm, none chosen at first
    wxTextCtrl *pathField = nullptr;
    wxChoice *channelChoice = nullptr;  // "0", "1", "2"

private:
    void OnBrowse(wxCommandEvent &event);
    void OnOk(wxCommandEvent &event);

    wxDECLARE_EVENT_TABLE();
};
