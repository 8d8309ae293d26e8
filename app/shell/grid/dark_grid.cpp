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
}

DarkGrid::~DarkGrid() = default;

void DarkGrid::AddColumn(int col, const wxString &label, int align, int width)
{
    InsertCols(col, 1, true);
    SetColLabelValue(col, label);
    SetColLabelAlignment(wxALIGN_LEFT, wxALIGN_CENTRE);
    auto *attr = new wxGridCellAttr;
    const int horizontal = align == 0 ? wxALIGN_LEFT : align == 1 ? wxALIGN_RIGHT : wxALIGN_CENTRE;
    attr->SetAlignment(horizontal, wxALIGN_CENTRE);
    SetColAttr(col, attr);
    SetColSize(col, width > 0 ? FromDIP(width) : width);
}

void DarkGrid::InsertRow(int row, const wxString &text)
{
    insertingRows_ = true;
    InsertRows(row, 1, false);
    SetCellValue(row, 0, text);
    insertingRows_ = false;
}

bool DarkGrid::DeleteRow(int row)
{
    deletingRows_ = true;
    const bool done = DeleteRows(row, 1, true);
    deletingRows_ = false;
    return done;
}

void DarkGrid::ClearRows()
{
    if (GetNumberRows() == 0) return;
    deletingRows_ = true;
    DeleteRows(0, GetNumberRows(), true);
    deletingRows_ = false;
}

int DarkGrid::GetFirstSelectedRow() const
{
    const wxArrayInt rows = GetSelectedRows();
    return rows.empty() ? -1 : rows[0];
}

int DarkGrid::GetNextSelectedRow(int row) const
{
    const wxArrayInt rows = GetSelectedRows();
    const int at = rows.Index(row);
    if (at == wxNOT_FOUND || at + 1 >= int(rows.size())) return -1;
    return rows[at + 1];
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
    SetCellHighlightPenWidth(0);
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
