// "Modify Height": one height, and whether the selected POS rows take it or
// add it to their heights. The dialog changes nothing; its caller applies
// the mode and the value after OK.
#pragma once

#include <wx/dialog.h>

class wxRadioBox;
class wxTextCtrl;

// The field's text for a height: three decimals.
wxString HeightFieldText(double value);

class ModifyHeightDlg : public wxDialog {
public:
    ModifyHeightDlg(wxWindow *parent, double value);
    ~ModifyHeightDlg() override;

    // 0 "Set all selected to value", 1 "Add offset to all selected".
    int GetMode() const;
    // The field's number; the number check on OK makes the whole text one.
    double GetValue() const;

    wxRadioBox *operationBox = nullptr;
    wxTextCtrl *valueField = nullptr;
};
