// Where a list panel's grid cell is on screen, and which row holds a text,
// for tests that click and double-click rows as a user does.
#pragma once

#include <wx/grid.h>

namespace varelto::gui_test {

// The screen point at the centre of a grid cell, scrolled into view.
inline wxPoint CellPoint(wxGrid *grid, int row, int col)
{
    grid->MakeCellVisible(row, col);
    grid->Update();
    const wxRect rect = grid->CellToRect(row, col);
    const wxPoint at = grid->CalcScrolledPosition(rect.GetPosition());
    return grid->GetGridWindow()->ClientToScreen(at + wxPoint(rect.width / 2, rect.height / 2));
}

// The first row whose cell in `col` reads `text`; -1 when none does.
inline int RowOf(wxGrid *grid, int col, const wxString &text)
{
    for (int r = 0; r < grid->GetNumberRows(); ++r)
        if (grid->GetCellValue(r, col) == text) return r;
    return -1;
}

}  // namespace varelto::gui_test
