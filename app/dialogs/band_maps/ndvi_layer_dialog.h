// "Multi spectral index layer": one band-map layer's name, no-data value and
// formula, typed or built with the band, calculator and equation buttons.
#pragma once

#include <wx/dialog.h>

#include "dialogs/band_maps/band_map_rules.h"

class wxButton;
class wxTextCtrl;

class NdviLayerDialog : public wxDialog {
public:
    NdviLayerDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                    const wxSize &size = wxDefaultSize);
    ~NdviLayerDialog() override;

    // Enables the band and equation buttons the sources allow.
    void EnableButtons(const EnabledButtons &enabled);

    wxTextCtrl *nameField = nullptr;
    wxTextCtrl *noDataField = nullptr;
    wxTextCtrl *formulaField = nullptr;  // "ID_TEXTCTRL1"
    wxButton *bandButtons[kBandCount] = {};
    wxButton *calculatorButtons[kCalculatorCount] = {};
    wxButton *equationButtons[kEquationCount] = {};

private:
    // Appends a band name or calculator text at the end; the caret follows.
    void Append(const char *piece);
    void Replace(const char *formula);
    void OnOk(wxCommandEvent &event);

    wxDECLARE_EVENT_TABLE();
};
