/*
 * Collects the settings of an orthophoto job and copies them into a product request. The dialog
 * builds its controls, Fields takes a snapshot of them, and ApplyDomFields converts that snapshot
 * without needing the window.
 */
#include "dialogs/dom_config_dialog.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "dialogs/dialog_fields.h"
#include "shell/theme/number_field.h"

wxBEGIN_EVENT_TABLE(DOMConfigDialog, wxDialog)
wxEND_EVENT_TABLE()

wxString DomPrefill(double g) { return FormatNumber("%.6f", 1.5 * g); }

// A source other than 1, including -1 for no selection, is stored as 0. Ground text without a
// leading number gives a dom_cell of 0.
void ApplyDomFields(const DomFields &f, prd_job_t &r)
{
    r.dom_cell = LeadingNumber(f.ground);
    r.dom_source = f.source == 1 ? 1 : 0;
    r.dom_gain = f.exposure ? 1 : 0;
}

DOMConfigDialog::DOMConfigDialog(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size)
    : wxDialog(parent, id, _("DOM Config"), pos, size, 0)
{
    auto *rows = new wxFlexGridSizer(0, 2, 0, 0);
    rows->AddGrowableCol(1);
    // The grid has two columns, so each call fills exactly one row.
    const auto row = [&](const wxString &label, wxWindow *control) {
        rows->Add(RowLabel(this, label), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
        rows->Add(control, 1, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, 5);
    };
    // The order matters: the position in this list is the source number that ApplyDomFields reads.
    const wxString sources[] = {_("DSM"), _("DEM")};
    sourceChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 2, sources);
    sourceChoice->SetSelection(0);
    groundField = new wxTextCtrl(this, wxID_ANY, wxEmptyString);
    exposureBox = new wxCheckBox(this, wxID_ANY, wxEmptyString);
    row(_("Data source"), sourceChoice);
    row(_("Ground resolution(m)"), groundField);
    row(_("Exposure compensation"), exposureBox);
    LayOutProductDialog(this, rows, nullptr, _("Generate"));
    VexaDialogs::AttachNumberValidator(groundField, Positive);
}

DOMConfigDialog::~DOMConfigDialog() = default;

DomFields DOMConfigDialog::Fields() const
{
    // The values are matched to the members of DomFields by position, so their order must follow
    // the struct.
    return {sourceChoice->GetSelection(), groundField->GetValue(), exposureBox->GetValue()};
}
