/*
 * Builds a two-row form whose public controls the caller fills before showing it and reads after
 * OK; the class itself neither checks nor stores the choice.
 */
#include "dialogs/band_maps/ndvi_layer_res_dialog.h"

#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "dialogs/dialog_fields.h"
#include "shell/theme/number_field.h"

// The table is empty because no handler is needed here: OK and Cancel fall through to wxDialog's
// own handling.
wxBEGIN_EVENT_TABLE(NdviLayerResDialog, wxDialog)
wxEND_EVENT_TABLE()

NdviLayerResDialog::NdviLayerResDialog(wxWindow *parent, wxWindowID id, const wxPoint &, const wxSize &)
    : wxDialog(parent, id, _("Multi spectral index analyse"), wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
{
    auto *rows = new wxFlexGridSizer(0, 2, 0, 0);
    rows->AddGrowableCol(1);
    // Starts without entries. NdviPanel::OnGenerateLayer appends one per workspace layer, so the
    // selected index is also the layer's index.
    layerChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxSize(100, -1), 0, nullptr, 0, wxDefaultValidator,
                               "ID_CHOICE1");
    resolutionField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(100, -1), 0,
                                     wxDefaultValidator, "ID_TEXTCTRL1");
    rows->Add(RowLabel(this, _("Layer")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    rows->Add(layerChoice, 1, wxALL | wxEXPAND, 5);
    rows->Add(RowLabel(this, _("Resolution")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    rows->Add(resolutionField, 1, wxALL | wxEXPAND, 5);
    LayOutProductDialog(this, rows, nullptr, wxEmptyString);
    VexaDialogs::AttachNumberValidator(resolutionField, Positive);
}

NdviLayerResDialog::~NdviLayerResDialog() = default;
