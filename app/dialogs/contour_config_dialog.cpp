/*
 * Gathers the contour settings as plain values and converts them into a product request in a
 * separate step. Fields takes a snapshot of the controls, with the interval still as text, and
 * ApplyContourFields parses it, so the conversion works without a dialog.
 */
#include "dialogs/contour_config_dialog.h"

#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "dialogs/dialog_fields.h"
#include "shell/theme/number_field.h"

wxBEGIN_EVENT_TABLE(ContourConfigDialog, wxDialog)
wxEND_EVENT_TABLE()

void ApplyContourFields(const ContourFields &f, prd_job_t &r)
{
    // Anything but 1 becomes 0, so the -1 of a choice with no selection falls back to DSM.
    r.contour_source = f.source == 1 ? 1 : 0;
    r.interval = LeadingNumber(f.interval);
}

ContourConfigDialog::ContourConfigDialog(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size)
    : wxDialog(parent, id, _("Contour Config"), pos, size, 0)
{
    auto *rows = new wxFlexGridSizer(0, 2, 0, 0);
    rows->AddGrowableCol(1);
    // The order gives the source its number: index 0 is DSM and 1 is DEM, as ApplyContourFields
    // expects.
    const wxString sources[] = {_("DSM"), _("DEM")};
    sourceChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 2, sources);
    sourceChoice->SetSelection(0);
    intervalField = new wxTextCtrl(this, wxID_ANY, "1.0");
    rows->Add(RowLabel(this, _("Data source")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    rows->Add(sourceChoice, 1, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, 5);
    rows->Add(RowLabel(this, _("Height interval(m)")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    rows->Add(intervalField, 1, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, 5);
    LayOutProductDialog(this, rows, nullptr, _("Generate"));
    VexaDialogs::AttachNumberValidator(intervalField, Positive);
}

ContourConfigDialog::~ContourConfigDialog() = default;

ContourFields ContourConfigDialog::Fields() const { return {sourceChoice->GetSelection(), intervalField->GetValue()}; }
