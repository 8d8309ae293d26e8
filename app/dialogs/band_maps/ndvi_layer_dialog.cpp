/*
 * Builds the form for a computed layer: a name, a no-data value and a formula. Band and calculator
 * buttons append a piece of text to the formula, while the equation buttons replace it as a whole.
 * Band and equation buttons start disabled, and EnableButtons sets their state later. A click on
 * OK goes through OnOk first, which lets the dialog close only when the name and formula are
 * filled in and short enough.
 */
#include "dialogs/band_maps/ndvi_layer_dialog.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "shell/dark_caption.h"
#include "shell/theme/number_field.h"

wxBEGIN_EVENT_TABLE(NdviLayerDialog, wxDialog)
wxEND_EVENT_TABLE()

namespace {
// Window names by band index. BandLabel, BandText and the enabled flags are read with the same
// index, so the order has to match in all of them.
const char *const kBandNames[kBandCount] = {"ID_BTN_RED", "ID_BTN_GRE", "ID_BTN_BLU",
                                            "ID_BTN_REG", "ID_BTN_NIR", "ID_BTN_THM"};
// Indexed in step with CalculatorText, which supplies both the button's face and the text it
// inserts.
const char *const kCalculatorNames[kCalculatorCount] = {
    "ID_BTN_ADD", "ID_BTN_SUB", "ID_BTN_MUL", "ID_BTN_DIV", "ID_BTN_POW",  "ID_BTN_LEFT", "ID_BTN_RIGHT", "ID_BTN_SQRT",
    "ID_BTN_LOG", "ID_BTN_SIN", "ID_BTN_COS", "ID_BTN_TAN", "ID_BTN_ASIN", "ID_BTN_ACOS", "ID_BTN_ATAN"};
// The band and calculator labels as the catalogue shows them.
const wxString BandLabel(int b)
{
    // wxTRANSLATE only marks the strings for the catalogue. The lookup happens in the return below
    // on each call, so the static array does not fix the language.
    static const char *const labels[kBandCount] = {wxTRANSLATE("red"), wxTRANSLATE("gre"), wxTRANSLATE("blu"),
                                                   wxTRANSLATE("reg"), wxTRANSLATE("nir"), wxTRANSLATE("thm")};
    return wxGetTranslation(labels[b]);
}
}  // namespace

NdviLayerDialog::NdviLayerDialog(wxWindow *parent, wxWindowID id, const wxPoint &, const wxSize &)
    : wxDialog(parent, id, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
{
    auto *top = new wxFlexGridSizer(0, 1, 0, 0);
    top->AddGrowableCol(0);
    auto *caption = new DarkCaption(this, wxID_ANY, wxDefaultPosition, wxSize(400, 32));
    caption->SetTitle(_("Multi spectral index layer"));
    top->Add(caption, 0, wxEXPAND);

    const auto box = [this](const wxString &title) {
        return new wxStaticBoxSizer(wxVERTICAL, this, title);
    };
    // Layer property.
    auto *property = box(_("Layer property"));
    auto *row = new wxFlexGridSizer(0, 4, 0, 0);
    row->Add(new wxStaticText(this, wxID_ANY, _("Name"), wxDefaultPosition, wxDefaultSize, 0, "ID_STATICTEXT1"), 0,
             wxALL | wxALIGN_CENTER_VERTICAL, 5);
    nameField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(200, -1), 0,
                               wxDefaultValidator, "ID_TEXTCTRL2");
    row->Add(nameField, 1, wxALL | wxEXPAND, 5);
    row->Add(new wxStaticText(this, wxID_ANY, _("NO_DATA"), wxDefaultPosition, wxDefaultSize, 0, "ID_STATICTEXT2"), 0,
             wxALL | wxALIGN_CENTER_VERTICAL, 5);
    noDataField = new wxTextCtrl(this, wxID_ANY, _("65536"), wxDefaultPosition, wxSize(200, -1), 0,
                                 wxDefaultValidator, "ID_TEXTCTRL3");
    row->Add(noDataField, 1, wxALL | wxEXPAND, 5);
    property->Add(row, 1, wxEXPAND);
    top->Add(property, 0, wxALL | wxEXPAND, 5);
    VexaDialogs::AttachNumberValidator(noDataField, Finite);

    // Data source: the band buttons, disabled until the panel enables them.
    auto *bands = box(_("Data source"));
    auto *bandGrid = new wxGridSizer(0, 5, 0, 0);
    for (int b = 0; b < kBandCount; ++b) {
        bandButtons[b] = new wxButton(this, wxID_ANY, BandLabel(b), wxDefaultPosition, wxDefaultSize, 0,
                                      wxDefaultValidator, kBandNames[b]);
        bandButtons[b]->Disable();
        // The index is captured by value because the loop variable is gone by the time of a click.
        // BandText goes into the formula, not the translated label on the button.
        bandButtons[b]->Bind(wxEVT_BUTTON, [this, b](wxCommandEvent &) { Append(BandText(b)); });
        bandGrid->Add(bandButtons[b], 0, wxALL | wxEXPAND, 2);
    }
    bands->Add(bandGrid, 1, wxEXPAND);
    top->Add(bands, 0, wxALL | wxEXPAND, 5);

    // Calculator.
    auto *calculator = box(_("Calculator"));
    auto *calcGrid = new wxGridSizer(0, 5, 0, 0);
    for (int c = 0; c < kCalculatorCount; ++c) {
        // The face is translated but the click appends the untranslated CalculatorText, so the
        // formula's text does not depend on the interface language.
        calculatorButtons[c] = new wxButton(this, wxID_ANY, wxGetTranslation(CalculatorText(c)), wxDefaultPosition,
                                            wxDefaultSize, 0, wxDefaultValidator, kCalculatorNames[c]);
        calculatorButtons[c]->Bind(wxEVT_BUTTON, [this, c](wxCommandEvent &) { Append(CalculatorText(c)); });
        calcGrid->Add(calculatorButtons[c], 0, wxALL | wxEXPAND, 2);
    }
    calculator->Add(calcGrid, 1, wxEXPAND);
    top->Add(calculator, 0, wxALL | wxEXPAND, 5);

    // Expression.
    auto *expression = box(_("Expression"));
    formulaField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(400, -1), 0,
                                  wxDefaultValidator, "ID_TEXTCTRL1");
    expression->Add(formulaField, 1, wxALL | wxEXPAND, 5);
    top->Add(expression, 0, wxALL | wxEXPAND, 5);

    // Common equations, disabled until the panel enables them.
    auto *common = box(_("Common equation"));
    auto *commonGrid = new wxGridSizer(0, 5, 0, 0);
    for (int e = 0; e < kEquationCount; ++e) {
        // Window names start at ID_BUTTON2 for index 0, since the OK button below is named
        // ID_BUTTON1.
        equationButtons[e] = new wxButton(this, wxID_ANY, wxGetTranslation(EquationLabel(e)), wxDefaultPosition,
                                          wxDefaultSize, 0, wxDefaultValidator,
                                          wxString::Format("ID_BUTTON%d", e + 2));
        equationButtons[e]->Disable();
        equationButtons[e]->Bind(wxEVT_BUTTON, [this, e](wxCommandEvent &) { Replace(EquationFormula(e)); });
        commonGrid->Add(equationButtons[e], 0, wxALL | wxEXPAND, 2);
    }
    common->Add(commonGrid, 1, wxEXPAND);
    top->Add(common, 0, wxALL | wxEXPAND, 5);

    top->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL, "ID_STATICLINE2"), 0,
             wxALL | wxEXPAND, 5);
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    auto *ok = new wxButton(this, wxID_OK, _("OK"), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                            "ID_BUTTON1");
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, _("Cancel")), 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 5);
    SetAffirmativeId(wxID_OK);
    // Bound on the button itself, so OnOk sees the click before wxDialog's own button handling,
    // which gets it only if the event is skipped.
    ok->Bind(wxEVT_BUTTON, &NdviLayerDialog::OnOk, this);

    SetBackgroundColour(wxColour(64, 64, 64));
    SetSizer(top);
    // Fits the window to the sizer's minimum and forbids anything smaller, so it has to follow the
    // last added item. Centring comes after it because it needs the final size.
    top->SetSizeHints(this);
    Centre();
}

NdviLayerDialog::~NdviLayerDialog() = default;

// Sets every band and equation button from the given flags, so each call fully replaces the
// previous state. Calculator buttons are not touched and stay enabled.
void NdviLayerDialog::EnableButtons(const EnabledButtons &enabled)
{
    for (int b = 0; b < kBandCount; ++b) bandButtons[b]->Enable(enabled.band[b]);
    for (int e = 0; e < kEquationCount; ++e) equationButtons[e]->Enable(enabled.equation[e]);
}

void NdviLayerDialog::Append(const char *piece)
{
    // The piece goes to the end of the text wherever the caret was, so a button click cannot
    // insert into the middle of the formula.
    formulaField->AppendText(wxString::FromUTF8(piece));
    formulaField->SetFocus();
    // Taking the focus can select the whole text on some platforms. Moving the caret to the end
    // drops that selection, so the next key adds to the formula instead of overwriting it.
    formulaField->SetInsertionPointEnd();
}

void NdviLayerDialog::Replace(const char *formula)
{
    // The previous formula is discarded, and ChangeValue does this without sending a text event.
    formulaField->ChangeValue(wxString::FromUTF8(formula));
    formulaField->SetFocus();
    formulaField->SetInsertionPointEnd();
}

void NdviLayerDialog::OnOk(wxCommandEvent &event)
{
    // Returning through this helper leaves OnOk without skipping the event, so the dialog stays
    // open with the entries intact. The checks run in order and stop at the first failure, which
    // gives one message per click.
    const auto refuse = [this](const wxString &message) {
        wxMessageBox(message, _("Error"), wxOK | wxICON_ERROR | wxCENTRE, this);
    };
    if (nameField->GetValue().empty()) return refuse(_("Layer name is empty!"));
    if (formulaField->GetValue().empty()) return refuse(_("Layer equation is empty!"));
    // The layer record's fields hold 63 and 1023 bytes: longer texts are
    // refused rather than cut, so that the list shows what was typed.
    if (!FitsField(nameField->GetValue().utf8_string(), kLayerNameBytes))
        return refuse(wxString::Format(_("Layer name is longer than %d bytes!"), int(kLayerNameBytes - 1)));
    // Length is measured in UTF-8 bytes, not characters: 600 letters of two bytes each make 1200
    // bytes and are refused, although 600 plain ASCII letters fit.
    if (!FitsField(formulaField->GetValue().utf8_string(), kFormulaBytes))
        return refuse(wxString::Format(_("Layer equation is longer than %d bytes!"), int(kFormulaBytes - 1)));
    // Hands the click on to wxDialog, which runs the validators, transfers the data and closes
    // with wxID_OK. Without this the OK button would do nothing after the checks pass.
    event.Skip();
}
