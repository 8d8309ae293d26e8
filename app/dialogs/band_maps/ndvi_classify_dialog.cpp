/*
 * Lets the user choose a class count and a classification method. The count appears in a text
 * field, a spin button and a label, and two handlers keep these in step: spinning writes the field
 * and the label, typing updates the spin button and the label. Neither handler writes back to the
 * control that triggered it.
 */
#include "dialogs/band_maps/ndvi_classify_dialog.h"

#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/spinbutt.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dialogs/band_maps/band_map_rules.h"
#include "dialogs/dialog_fields.h"
#include "shell/theme/number_field.h"

wxBEGIN_EVENT_TABLE(NdviClassifyDialog, wxDialog)
wxEND_EVENT_TABLE()

NdviClassifyDialog::NdviClassifyDialog(wxWindow *parent, wxWindowID id, const wxPoint &, const wxSize &)
    : wxDialog(parent, id, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
{
    auto *rows = new wxFlexGridSizer(0, 4, 0, 0);
    rows->AddGrowableCol(1);
    countField = new wxTextCtrl(this, wxID_ANY, _("2"), wxDefaultPosition, wxSize(100, -1), 0, wxDefaultValidator,
                                "ID_TEXTCTRL1");
    countSpin = new wxSpinButton(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_VERTICAL | wxSP_ARROW_KEYS,
                                 "ID_SPINBUTTON1");
    countSpin->SetRange(kMinClasses, kMaxClasses);
    // The field, the spin button and the label all start at 2, so they agree before either handler
    // has run.
    countSpin->SetValue(2);
    countLabel = new wxStaticText(this, wxID_ANY, "2", wxDefaultPosition, wxSize(32, -1), 0, "ID_STATICTEXT3");
    // The position in this array is the selection index, so reordering the entries would change
    // which method a selection stands for.
    const wxString methods[] = {_("EquiDist"), _("EauiArea"), _("AutoCluster")};
    methodChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxSize(100, -1), 3, methods, 0, wxDefaultValidator,
                                "ID_CHOICE1");
    methodChoice->SetSelection(0);
    rows->Add(RowLabel(this, _("Cluster count")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    rows->Add(countField, 1, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, 5);
    rows->Add(countSpin, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    rows->Add(countLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    rows->Add(RowLabel(this, _("Cluster method")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    rows->Add(methodChoice, 1, wxALL | wxEXPAND, 5);
    LayOutProductDialog(this, rows, nullptr, wxEmptyString);
    VexaDialogs::AttachNumberValidator(countField, PositiveWhole);

    // Bound once all the controls exist, because OnCountText reads the spin button and the label
    // as well as the field.
    countField->Bind(wxEVT_TEXT, &NdviClassifyDialog::OnCountText, this);
    // Every arrow click reports the thumb-track (spin) event.
    countSpin->Bind(wxEVT_SPIN, &NdviClassifyDialog::OnSpinTrack, this);
}

NdviClassifyDialog::~NdviClassifyDialog() = default;

void NdviClassifyDialog::OnSpinTrack(wxSpinEvent &)
{
    const wxString text = wxString::Format("%d", countSpin->GetValue());
    // ChangeValue sends no wxEVT_TEXT, unlike SetValue, so OnCountText does not run in response to
    // the spin button.
    countField->ChangeValue(text);
    countLabel->SetLabel(text);
}

void NdviClassifyDialog::OnCountText(wxCommandEvent &)
{
    const int count = SyncedClassCount(countField->GetValue().utf8_string(), countSpin->GetValue());
    // With the spin button at 5, the label at "5" and a result of 5 there is nothing to update.
    // The label is compared too, so one that differs is still corrected when the spin button
    // already holds the count.
    if (count == countSpin->GetValue() && countLabel->GetLabel() == wxString::Format("%d", count)) return;
    countSpin->SetValue(count);
    countLabel->SetLabel(wxString::Format("%d", count));
}
