// Small pieces shared by the parameter and product dialogs: numbers written
// into and read from their text fields, and the common layout of a product
// dialog (caption bar, label and control rows, line, OK and Cancel).
#pragma once

#include <wx/string.h>

class wxDialog;
class wxFlexGridSizer;
class wxSizer;
class wxWindow;

// The number at the start of the text as atof reads it; 0 when there is none.
double LeadingNumber(const wxString &text);
// The whole number at the start of the text as atoi reads it; 0 when there
// is none (values beyond the 32-bit range are clamped).
int LeadingWhole(const wxString &text);
// One value in a printf format (a single double conversion).
wxString FormatNumber(const char *format, double value);

// The product dialogs' layout: `rows` (label and control pairs) and then
// `extra` (may be null) below the caption bar, a line and the OK and Cancel
// buttons; OK gets `okLabel` when it is not empty. Sizes, centres and gives
// the constructor's colours, which the theme replaces when the dialog shows.
void LayOutProductDialog(wxDialog *dialog, wxFlexGridSizer *rows, wxSizer *extra, const wxString &okLabel);
// A label of a product dialog's row.
wxWindow *RowLabel(wxWindow *parent, const wxString &text);
