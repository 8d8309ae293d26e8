// Text fields that hold one kind of number. A field is declared with
// AttachNumberValidator; the dialog filter checks every such field when the
// dialog's affirmative button is pressed and keeps the dialog open on the
// first bad one, which it marks, shows and explains.
#pragma once

#include <cstdint>

#include <wx/string.h>
#include <wx/validate.h>

enum NumberKind : int32_t {
    Finite = 0,
    NonNegative = 1,
    Positive = 2,
    Whole = 3,
    PositiveWhole = 4,
};

class NumberValidator : public wxValidator {
public:
    NumberValidator(int32_t kind, const wxString &tooltip) : kind_(kind), tooltip_(tooltip) {}

    wxObject *Clone() const override { return new NumberValidator(kind_, tooltip_); }
    bool Validate(wxWindow *parent) override;
    bool TransferToWindow() override { return true; }
    bool TransferFromWindow() override { return true; }

    // Checks the field: passes marks it field-coloured with its own tooltip;
    // a failure with messages marks it, shows it and says what is expected.
    bool Check(bool showMessage);

    int32_t kind() const { return kind_; }
    const wxString &tooltip() const { return tooltip_; }

private:
    int32_t kind_;
    wxString tooltip_;
};

namespace VexaDialogs {

void AttachNumberValidator(wxWindow *window, int32_t kind);
// True when the text is a number of the kind; the value then goes to *value.
bool ParseNumber(const wxString &text, int32_t kind, double *value = nullptr);
// Checks the window and its descendants, depth first; stops at the first
// failing field.
bool ValidateNumberFields(wxWindow *window, bool showMessage);
// The message for a bad field of the kind (translated).
wxString NumberMessage(int32_t kind);

}  // namespace VexaDialogs
