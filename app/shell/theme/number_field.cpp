/*
 * Attaches a number rule to a text field as a wxWidgets validator and checks it on demand.
 * ValidateNumberFields walks a window tree depth first and calls Check on each NumberValidator it
 * meets; wxWidgets' own Validate call ends up there too. Check parses the text and marks the
 * field. The tooltip is captured on attaching, so it must be set before that; a reported failure
 * replaces it with an explanation and a later success puts it back.
 */
#include "shell/theme/number_field.h"

#include <cmath>

#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include "shell/palette.h"

namespace {

// The number field test spells out the same three values, so a change here must be made there too.
const wxColour kBadField(83, 43, 49);

}  // namespace

namespace VexaDialogs {

bool ParseNumber(const wxString &text, int32_t kind, double *value)
{
    const bool whole = kind == Whole || kind == PositiveWhole;
    double v = 0;
    if (whole) {
        // wxString::ToLong takes the whole text; long is wider than 32 bits
        // here, so the range is checked below.
        long n = 0;
        if (!text.ToLong(&n, 10)) return false;
        v = static_cast<double>(n);
    } else {
        if (!text.ToDouble(&v) || !std::isfinite(v)) return false;
    }
    if ((kind == Positive || kind == PositiveWhole) && !(v > 0)) return false;
    if (kind == NonNegative && v < 0) return false;
    // Whole kinds must fit a signed 32-bit integer: 3000000000 converts to long without trouble
    // but is above 2147483647 and is refused here.
    if (whole && (v != std::trunc(v) || v < -2147483648.0 || v > 2147483647.0)) return false;
    if (value) *value = v;
    return true;
}

wxString NumberMessage(int32_t kind)
{
    switch (kind) {
    case NonNegative: return _("Enter zero or a positive number.");
    case Positive: return _("Enter a number greater than zero.");
    case Whole: return _("Enter a whole number.");
    case PositiveWhole: return _("Enter a whole number greater than zero.");
    default: return _("Enter a valid finite number.");
    }
}

void AttachNumberValidator(wxWindow *window, int32_t kind)
{
    if (!window) return;
    // SetValidator stores a clone, so passing a temporary is fine, and the clone carries the
    // tooltip along.
    window->SetValidator(NumberValidator(kind, window->GetToolTipText()));
}

bool ValidateNumberFields(wxWindow *window, bool showMessage)
{
    if (!window) return true;
    if (auto *v = dynamic_cast<NumberValidator *>(window->GetValidator()))
        if (!v->Check(showMessage)) return false;
    for (wxWindow *child : window->GetChildren())
        if (!ValidateNumberFields(child, showMessage)) return false;
    return true;
}

}  // namespace VexaDialogs

bool NumberValidator::Validate(wxWindow *)
{
    return Check(true);
}

bool NumberValidator::Check(bool showMessage)
{
    auto *text = dynamic_cast<wxTextCtrl *>(GetWindow());
    if (!text || !text->IsEnabled() || !text->IsEditable()) return true;

    if (VexaDialogs::ParseNumber(text->GetValue(), kind_)) {
        text->SetBackgroundColour(varelto::palette::kField.colour());
        if (tooltip_.empty())
            text->UnsetToolTip();
        else
            text->SetToolTip(tooltip_);
        text->Refresh();
        return true;
    }
    if (!showMessage) return false;

    // Bring the field into view through every notebook around it.
    for (wxWindow *child = text, *parent = text->GetParent(); parent; child = parent, parent = parent->GetParent()) {
        if (auto *book = dynamic_cast<wxNotebook *>(parent)) {
            // FindPage knows only the notebook's direct pages, which is why child trails parent by
            // one level: on reaching a notebook, child is the page holding the field.
            const int page = book->FindPage(child);
            if (page != wxNOT_FOUND && page != book->GetSelection()) book->SetSelection(page);
        }
        if (parent->IsTopLevel()) break;
    }
    text->SetBackgroundColour(kBadField);
    const wxString message = VexaDialogs::NumberMessage(kind_);
    text->SetToolTip(message);
    text->SetFocus();
    text->SelectAll();
    text->Refresh();
    wxMessageBox(message, _("Check input"), wxOK | wxICON_INFORMATION, wxGetTopLevelParent(text));
    return false;
}
