/*
 * Sets up a read-only grid that selects whole rows and keeps its own record of the order in which
 * they were selected. Selection events update that record, and row inserts and deletes shift it,
 * so the selection walk can merge it with the toolkit's ascending list. While a row change runs, a
 * flag is up for handlers to query. Colours are not set at construction: the owner has to call
 * SetBackgroundColour and SetLightTextColours.
 */
#include "shell/grid/dark_grid.h"

#include <algorithm>

#include "shell/palette.h"

namespace pal = varelto::palette;

namespace {

wxFont CellFont(bool bold)
{
    wxFont font = pal::ThemeFont();
    if (bold) font.MakeBold();
    return font;
}

}  // namespace

void FlatColumnHeader::DrawBorder(const wxGrid &grid, wxDC &dc, wxRect &rect) const
{
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(pal::kField.colour()));
    dc.DrawRectangle(rect);
    dc.SetPen(wxPen(pal::kBorder.colour(), 1));
    dc.DrawLine(rect.x, rect.y + rect.height - 1, rect.x + rect.width - 1, rect.y + rect.height - 1);
    // Shrinks the caller's rectangle in place, after the painting, so that the label drawn into it
    // is inset.
    const int dx = grid.FromDIP(8), dy = grid.FromDIP(2);
    rect.Deflate(dx, dy);
}

const wxGridColumnHeaderRenderer &ListGridAttributes::GetColumnHeaderRenderer(int)
{
    return header_;
}

wxBEGIN_EVENT_TABLE(DarkGrid, wxGrid)
wxEND_EVENT_TABLE()

DarkGrid::DarkGrid(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size, long style,
                   const wxString &name)
    : wxGrid(parent, id, pos, size, style | wxBORDER_NONE, name)
{
    // The table has to exist before GetTable can take the attribute provider, which the table then
    // owns.
    CreateGrid(0, 0);
    GetTable()->SetAttrProvider(new ListGridAttributes);
    SetRowLabelSize(0);
    SetSelectionMode(wxGridSelectRows);
    SetDefaultCellAlignment(wxALIGN_CENTRE, wxALIGN_CENTRE);
    EnableEditing(false);
    SetDefaultRowSize(FromDIP(28), false);
    SetColLabelSize(FromDIP(32));
    SetLabelFont(CellFont(true));
    SetDefaultCellFont(CellFont(false));
    SetDefaultCellOverflow(false);
    // The toolkit lists selected rows in ascending order; remember the order
    // the rows were selected in.
    Bind(wxEVT_GRID_RANGE_SELECTED, &DarkGrid::OnRangeSelected, this);
}

DarkGrid::~DarkGrid() = default;

void DarkGrid::AddColumn(int col, const wxString &label, int align, int width)
{
    InsertCols(col, 1, true);
    SetColLabelValue(col, label);
    SetColLabelAlignment(wxALIGN_LEFT, wxALIGN_CENTRE);
    // SetColAttr takes over this reference, so it is not released here.
    auto *attr = new wxGridCellAttr;
    const int horizontal = align == 0 ? wxALIGN_LEFT : align == 1 ? wxALIGN_RIGHT : wxALIGN_CENTRE;
    attr->SetAlignment(horizontal, wxALIGN_CENTRE);
    SetColAttr(col, attr);
    // Zero and negative widths pass unscaled because wxGrid gives them meanings of their own: 0
    // hides the column and -1 fits it to its label.
    SetColSize(col, width > 0 ? FromDIP(width) : width);
}

void DarkGrid::InsertRow(int row, const wxString &text)
{
    insertingRows_ = true;
    ShiftSelectionOrder(row, 1);
    // Read before the insert, since the toolkit may move the cursor itself; both are -1 when there
    // is no cursor.
    const int cursorRow = GetGridCursorRow(), cursorCol = GetGridCursorCol();
    InsertRows(row, 1, false);
    SetCellValue(row, 0, text);
    // The cursor stays on its row as the selection does, and its handler
    // hears of the move, flagged, as it does when a deletion moves it.
    if (cursorRow >= row && cursorRow >= 0 && cursorCol >= 0) {
        // If the cursor kept its number it now sits on the wrong row, and moving it raises the
        // event. If the toolkit already moved it, only the event is sent.
        if (GetGridCursorRow() == cursorRow)
            SetGridCursor(cursorRow + 1, cursorCol);
        else
            SendEvent(wxEVT_GRID_SELECT_CELL, GetGridCursorRow(), cursorCol);
    }
    insertingRows_ = false;
}

bool DarkGrid::DeleteRow(int row)
{
    deletingRows_ = true;
    // Shifted first: the toolkit may move the selection while it deletes.
    if (row >= 0 && row < GetNumberRows()) ShiftSelectionOrder(row, -1);
    // An invalid row leaves the remembered order alone, and the toolkit's answer is passed on.
    const bool done = DeleteRows(row, 1, true);
    deletingRows_ = false;
    return done;
}

void DarkGrid::ClearRows()
{
    if (GetNumberRows() == 0) return;
    deletingRows_ = true;
    DeleteRows(0, GetNumberRows(), true);
    // Cleared after the deletion, because selection events raised during it can refill the order.
    selectionOrder_.clear();
    deletingRows_ = false;
}

// With {5, 2, 9}, inserting at 5 gives {6, 2, 10}; deleting 5 drops that entry and gives {2, 8}.
void DarkGrid::ShiftSelectionOrder(int from, int by)
{
    std::vector<int> shifted;
    for (int row : selectionOrder_) {
        if (by < 0 && row == from) continue;
        shifted.push_back(row >= from ? row + by : row);
    }
    selectionOrder_ = std::move(shifted);
}

void DarkGrid::OnRangeSelected(wxGridRangeSelectEvent &event)
{
    // Drops rows no longer selected first; then the rows of a selecting event move to the end.
    // Selecting 5 again in {5, 2, 9} gives {2, 9, 5}.
    selectionOrder_ = SelectedRowsInOrder();
    if (event.Selecting()) {
        for (int row = event.GetTopRow(); row <= event.GetBottomRow(); ++row) {
            std::erase(selectionOrder_, row);
            if (IsInSelection(row, 0)) selectionOrder_.push_back(row);
        }
    }
    // Lets other handlers of the event run too.
    event.Skip();
}

std::vector<int> DarkGrid::SelectedRowsInOrder() const
{
    // The toolkit's list decides which rows count, the remembered order only how they are sorted.
    // Selected rows not yet remembered follow in the toolkit's order.
    const wxArrayInt listed = GetSelectedRows();
    std::vector<int> rows;
    for (int row : selectionOrder_)
        if (listed.Index(row) != wxNOT_FOUND) rows.push_back(row);
    for (int row : listed)
        if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
    return rows;
}

int DarkGrid::GetFirstSelectedRow() const
{
    const std::vector<int> rows = SelectedRowsInOrder();
    return rows.empty() ? -1 : rows.front();
}

int DarkGrid::GetNextSelectedRow(int row) const
{
    const std::vector<int> rows = SelectedRowsInOrder();
    const auto at = std::find(rows.begin(), rows.end(), row);
    // The last row and a row that is not selected both give -1, so deselecting the current row
    // during a walk ends it.
    if (at == rows.end() || at + 1 == rows.end()) return -1;
    return *(at + 1);
}

bool DarkGrid::SetBackgroundColour(const wxColour &)
{
    wxGrid::SetBackgroundColour(pal::kBackground.colour());
    SetDefaultCellBackgroundColour(pal::kBackground.colour());
    SetLabelBackgroundColour(pal::kField.colour());
    SetGridLineColour(pal::kBorder.colour());
    SetSelectionBackground(pal::kActive.colour());
    SetSelectionForeground(pal::kText.colour());
    SetCellHighlightColour(pal::kAccent.colour());
    // Width 0 hides the frame around the cursor cell.
    SetCellHighlightPenWidth(0);
    // True whatever the base class reports.
    return true;
}

bool DarkGrid::SetLightTextColours(const wxColour &)
{
    SetLabelTextColour(pal::kText.colour());
    SetDefaultCellTextColour(pal::kText.colour());
    return true;
}

wxPen DarkGrid::GetColGridLinePen(int)
{
    return *wxTRANSPARENT_PEN;
}
