// What the control-point lists show and accept, without a window: the type
// texts, the eleven cells of a definition's row, and the names a definition
// can hold.
#pragma once

#include <array>

#include <wx/string.h>

#include <vexa.h>

class wxListCtrl;

// The list's text of a control-point type (0 "Plane", 1 "Elevation",
// 2 "Plane&Elevation", 3 "Reference"), translated; empty for other codes.
wxString ControlTypeListText(int type);
// The object point dialog's texts of the same codes ("Height" in place of
// "Elevation"), untranslated, in code order.
const std::array<const char *, 4> &ControlTypeChoiceTexts();

// The cells of definition `index` of the context: name, type, dX, dY, dZ,
// X, Y, Z (the world point's position and its difference to the
// definition, only while the point exists and has a computed position),
// World X, World Y, World Z (the definition's own coordinates), numbers
// with four decimals.
using ControlPointCells = std::array<wxString, 11>;
ControlPointCells ControlPointRow(vexa_t *ctx, int index);
// Refills a report list with one row of cells per definition of the context
// (empty without a context).
void FillControlPointList(wxListCtrl *list, vexa_t *ctx);

// Whether a name fits a definition (at most 63 bytes of UTF-8).
bool ControlNameFits(const wxString &name);
