// "Control Points": one control point entered or edited. The caller fills
// the fields before ShowModal and reads them after OK; switching CoordSys
// converts the three control coordinates between project X, Y, Z and
// latitude, longitude, height (degrees).
#pragma once

#include <wx/dialog.h>

class wxChoice;
class wxStaticText;
class wxTextCtrl;

class AddRefrenceDlg : public wxDialog {
public:
    AddRefrenceDlg(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition);
    ~AddRefrenceDlg() override;

    // Object Point Information: the world point (read-only but Code).
    wxTextCtrl *idField = nullptr;
    wxTextCtrl *codeField = nullptr;
    wxTextCtrl *pointX = nullptr, *pointY = nullptr, *pointZ = nullptr;
    // Control Point Information: the definition.
    wxTextCtrl *nameField = nullptr;
    wxChoice *typeChoice = nullptr;
    wxChoice *coordSysChoice = nullptr;  // 0 "XYZ", 1 "LBH"
    wxTextCtrl *ctrlX = nullptr, *ctrlY = nullptr, *ctrlZ = nullptr;
    wxStaticText *ctrlLabels[3] = {};

    void OnCoordSysChoice(wxCommandEvent &event);

private:
    void OnOK(wxCommandEvent &event);
    wxDECLARE_EVENT_TABLE();
};

// The three control coordinates of a filled dialog in project coordinates:
// read as atof reads them, converted from latitude, longitude and height
// when CoordSys shows "LBH". false when that conversion fails.
bool ReadControlCoordinates(const AddRefrenceDlg &dialog, double xyz[3]);
