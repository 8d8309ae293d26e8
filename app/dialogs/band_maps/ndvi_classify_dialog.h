// The classification's class count (typed or with the spin button, 2 to 32)
// and method (0 "EquiDist", 1 "EauiArea", 2 "AutoCluster").
#pragma once

#include <wx/dialog.h>

class wxChoice;
class wxSpinButton;
class wxSpinEvent;
class wxStaticText;
class wxTextCtrl;

class NdviClassifyDialog : public wxDialog {
public:
    NdviClassifyDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                       const wxSize &size = wxDefaultSize);
    ~NdviClassifyDialog() override;

    wxTextCtrl *countField = nullptr;
    wxSpinButton *countSpin = nullptr;  // the count the panel uses
    wxStaticText *countLabel = nullptr;
    wxChoice *methodChoice = nullptr;

private:
    void OnCountText(wxCommandEvent &event);
    void OnSpinTrack(wxSpinEvent &event);

    wxDECLARE_EVENT_TABLE();
};
