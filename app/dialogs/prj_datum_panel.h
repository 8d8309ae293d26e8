// The datum and projection panel: a datum, one of its projected systems, an
// optional seven-parameter local transformation and the altitude correction,
// preset from the area the photos cover.
#pragma once

#include <wx/panel.h>

#include <vexa.h>

#include "dialogs/datum_controls.h"

class wxCheckBox;
class wxChoice;
class wxTextCtrl;

class PrjDatumPanel : public wxPanel {
public:
    PrjDatumPanel(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                  const wxSize &size = wxDefaultSize);
    ~PrjDatumPanel() override;

    // Enables the panel for geographic positions and preselects datum and
    // system for the photos' box; disables it otherwise.
    void SelectByPhotoBound();
    // The chosen system's PROJ definition, with the local transformation when
    // ticked; empty without a datum or system. Valid until the next call.
    const char *GetProjString();

    wxChoice *datumChoice = nullptr;
    wxChoice *systemChoice = nullptr;
    wxCheckBox *localCheck = nullptr;
    wxTextCtrl *sevenFields[7] = {};  // translation X, Y, Z; rotation X, Y, Z; scale
    wxChoice *altitudeChoice = nullptr;
    wxTextCtrl *altitudeField = nullptr;

private:
    void OnDatumSelect(wxCommandEvent &event);
    void OnLocalTransformClick(wxCommandEvent &event);
    void OnAltitudeSelect(wxCommandEvent &event);

    DatumControls controls_;
    char projString_[1024] = {};

    wxDECLARE_EVENT_TABLE();
};
