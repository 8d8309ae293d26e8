/*
 * Converts between text fields and numbers and assembles the frame shared by product dialogs. The
 * readers accept a number followed by other text, so "12.5 m" gives 12.5. A caller of the layout
 * function creates its rows first and passes the sizers in; they then belong to the dialog's top
 * sizer.
 */
#include "dialogs/dialog_fields.h"

#include <climits>
#include <cstdlib>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "shell/dark_caption.h"

double LeadingNumber(const wxString &text)
{
    // The named buffer keeps the UTF-8 bytes alive while strtod reads them through a raw pointer.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::strtod(utf8.data(), nullptr);
}

int LeadingWhole(const wxString &text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const long value = std::strtol(utf8.data(), nullptr, 10);
    // Where long has 64 bits, "3000000000" parses in full and is cut to INT_MAX; where it has 32,
    // strtol has already limited it.
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

wxString FormatNumber(const char *format, double value) { return wxString::Format(format, value); }

wxWindow *RowLabel(wxWindow *parent, const wxString &text)
{
    auto *label = new wxStaticText(parent, wxID_ANY, text);
    label->SetForegroundColour(wxColour(192, 192, 192));
    return label;
}

void LayOutProductDialog(wxDialog *dialog, wxFlexGridSizer *rows, wxSizer *extra, const wxString &okLabel)
{
    auto *caption = new DarkCaption(dialog);
    caption->SetMinSize(wxSize(-1, 32));
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    auto *ok = new wxButton(dialog, wxID_OK);
    if (!okLabel.empty()) ok->SetLabel(okLabel);
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(dialog, wxID_CANCEL, _("Cancel")), 0, wxALL, 5);

    auto *top = new wxFlexGridSizer(0, 1, 0, 0);
    top->AddGrowableCol(0);
    top->Add(caption, 0, wxEXPAND);
    top->Add(rows, 1, wxEXPAND | wxALL, 5);
    if (extra) top->Add(extra, 0, wxEXPAND | wxALL, 5);
    top->Add(new wxStaticLine(dialog), 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 5);
    dialog->SetBackgroundColour(wxColour(64, 64, 64));
    dialog->SetSizer(top);
    // SetSizeHints fits the dialog to its contents and sets that as the minimum size; centring
    // comes after because it depends on the final size.
    top->SetSizeHints(dialog);
    dialog->Centre();
}
