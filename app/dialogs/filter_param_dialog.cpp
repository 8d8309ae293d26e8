/*
 * Shows the ground filter's four parameters as text and lets the dialog close with OK only when
 * they are acceptable. Parameters become texts in FilterPrefill, go into the controls through
 * Prefill, come out through Texts and turn into numbers in ReadFilterTexts. The plain functions
 * need no window, so the rules can be tested alone.
 */
#include "dialogs/filter_param_dialog.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "dialogs/dialog_fields.h"
#include "shell/theme/number_field.h"

wxBEGIN_EVENT_TABLE(FilterParamDialog, wxDialog)
wxEND_EVENT_TABLE()

FilterTexts FilterPrefill(double cell, double slope, double distance, int window)
{
    // The texts carry fewer digits than the values: a slope of 0.72 shows as "0.7", and reading
    // the untouched text back gives 0.7.
    return {FormatNumber("%.2f", cell), FormatNumber("%.1f", slope), FormatNumber("%.1f", distance),
            wxString::Format("%d", window)};
}

wxString FilterWindowProblem(const wxString &window)
{
    double value = 0;
    // The number check runs first, so "4.5" gets the whole-number message and "4" the minimum
    // message.
    if (!VexaDialogs::ParseNumber(window, PositiveWhole, &value)) return VexaDialogs::NumberMessage(PositiveWhole);
    if (value < 5) return _("Maximum window size must be at least 5.");
    return wxEmptyString;
}

FilterValues ReadFilterTexts(const FilterTexts &t)
{
    // Reports no bad text; the checks are made in OnFilter before the dialog closes.
    return {LeadingNumber(t.cell), LeadingNumber(t.slope), LeadingNumber(t.distance), LeadingWhole(t.window)};
}

FilterParamDialog::FilterParamDialog(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size)
    : wxDialog(parent, id, _("Generate DTM"), pos, size, 0)
{
    auto *rows = new wxFlexGridSizer(0, 2, 0, 0);
    rows->AddGrowableCol(1);
    // Adds one label and field pair to the two-column grid. The text given here stays until
    // Prefill replaces it.
    const auto row = [&](const wxString &label, const char *text) {
        auto *field = new wxTextCtrl(this, wxID_ANY, text);
        rows->Add(RowLabel(this, label), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
        rows->Add(field, 1, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, 5);
        return field;
    };
    cellField = row(_("Cell size(m)"), "1.0");
    slopeField = row(_("Slope threshold"), "0.7");
    distanceField = row(_("Max distance(m)"), "10.0");
    windowField = row(_("Max window size"), "33");
    LayOutProductDialog(this, rows, nullptr, _("Filter"));
    // The layout call has to come first, because the lookup needs the OK button to exist.
    FindWindow(wxID_OK)->Bind(wxEVT_BUTTON, &FilterParamDialog::OnFilter, this);
    VexaDialogs::AttachNumberValidator(cellField, Positive);
    VexaDialogs::AttachNumberValidator(slopeField, Positive);
    VexaDialogs::AttachNumberValidator(distanceField, Positive);
    VexaDialogs::AttachNumberValidator(windowField, PositiveWhole);
}

FilterParamDialog::~FilterParamDialog() = default;

void FilterParamDialog::Prefill(const FilterTexts &t)
{
    // ChangeValue, unlike SetValue, sends no text event, so filling the fields does not look like
    // typing.
    cellField->ChangeValue(t.cell);
    slopeField->ChangeValue(t.slope);
    distanceField->ChangeValue(t.distance);
    windowField->ChangeValue(t.window);
}

FilterTexts FilterParamDialog::Texts() const
{
    return {cellField->GetValue(), slopeField->GetValue(), distanceField->GetValue(), windowField->GetValue()};
}

void FilterParamDialog::OnFilter(wxCommandEvent &event)
{
    // Number checks cover all fields before the window size gets its own rule. Returning without
    // Skip keeps the dialog open.
    if (!VexaDialogs::ValidateNumberFields(this, true)) return;
    const wxString problem = FilterWindowProblem(windowField->GetValue());
    if (!problem.empty()) {
        wxMessageBox(problem, _("Generate DTM"), wxOK | wxICON_WARNING, this);
        windowField->SetFocus();
        return;
    }
    // Passes the click on to wxDialog's own OK handling, which closes the dialog.
    event.Skip();
}
