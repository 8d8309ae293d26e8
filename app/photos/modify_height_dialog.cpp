/*
 * Asks for a height and for the way to apply it. The constructor builds the controls and attaches
 * the number check to the field; after OK the caller reads GetMode and GetValue, which look
 * straight into the controls, so the dialog must still exist then.
 */
#include "photos/modify_height_dialog.h"

#include <wx/button.h>
#include <wx/radiobox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "shell/theme/number_field.h"

// Rounds to the third decimal: 12.34567 gives "12.346".
wxString HeightFieldText(double value) { return wxString::Format("%.3f", value); }

ModifyHeightDlg::ModifyHeightDlg(wxWindow *parent, double value)
    : wxDialog(parent, wxID_ANY, _("Modify Height"), wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
{
    SetBackgroundColour(wxColour(128, 128, 128));
    SetForegroundColour(*wxBLACK);
    // The order here is the number GetMode returns, so swapping the two entries would swap what
    // the caller does.
    const wxString choices[] = {_("Set all selected to value"), _("Add offset to all selected")};
    operationBox = new wxRadioBox(this, wxID_ANY, _("Operation"), wxDefaultPosition, wxDefaultSize, 2, choices, 1,
                                  wxRA_SPECIFY_COLS);
    operationBox->SetSelection(0);
    valueField = new wxTextCtrl(this, wxID_ANY, HeightFieldText(value));
    valueField->SetBackgroundColour(*wxWHITE);
    valueField->SetForegroundColour(*wxBLACK);
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticText(this, wxID_ANY, _("Value:")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    row->Add(valueField, 1, wxEXPAND | wxALL, 5);
    auto *top = new wxBoxSizer(wxVERTICAL);
    top->Add(operationBox, 0, wxEXPAND | wxALL, 10);
    top->Add(row, 0, wxEXPAND | wxALL, 5);
    top->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 10);
    top->SetMinSize(wxSize(400, -1));
    SetSizerAndFit(top);
    CentreOnParent(wxBOTH);
    VexaDialogs::AttachNumberValidator(valueField, Finite);
}

ModifyHeightDlg::~ModifyHeightDlg() = default;

int ModifyHeightDlg::GetMode() const { return operationBox->GetSelection(); }

double ModifyHeightDlg::GetValue() const
{
    // An empty field leaves the result at 0.
    double v = 0;
    valueField->GetValue().ToDouble(&v);
    return v;
}
