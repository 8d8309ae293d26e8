// The table of the list panels: a read-only, row-selecting grid with the flat
// dark look, a small row and column vocabulary, and flags that tell selection
// events raised by its own row changes from a user's.
#pragma once

#include <vector>

#include <wx/dc.h>
#include <wx/grid.h>
#include <wx/pen.h>

// Column headers: header background, one bottom line, label inset.
class FlatColumnHeader : public wxGridColumnHeaderRendererDefault {
public:
    void DrawBorder(const wxGrid &grid, wxDC &dc, wxRect &rect) const override;
};

class ListGridAttributes : public wxGridCellAttrProvider {
public:
    const wxGridColumnHeaderRenderer &GetColumnHeaderRenderer(int col) override;

private:
    FlatColumnHeader header_;
};

class DarkGrid : public wxGrid {
public:
    DarkGrid(wxWindow *parent, wxWindowID id, const wxPoint &pos = wxDefaultPosition,
             const wxSize &size = wxDefaultSize, long style = wxWANTS_CHARS, const wxString &name = wxGridNameStr);
    ~DarkGrid() override;

    // align: 0 left, 1 right, anything else centred. width > 0 is in DIPs.
    void AddColumn(int col, const wxString &label, int align, int width);
    void InsertRow(int row, const wxString &text);
    bool DeleteRow(int row);
    void ClearRows();
    bool IsInsertingRows() const { return insertingRows_; }
    bool IsDeletingRows() const { return deletingRows_; }

    wxString GetCellText(int row, int col) { return GetCellValue(row, col); }
    void SetCellText(int row, int col, const wxString &text) { SetCellValue(row, col, text); }

    // The selected rows in the order they were selected; -1 past the last.
    int GetFirstSelectedRow() const;
    int GetNextSelectedRow(int row) const;

    // Both keep the palette whatever colour is asked for.
    bool SetBackgroundColour(const wxColour &colour) override;
    bool SetLightTextColours(const wxColour &colour);

    // No lines between columns; rows keep theirs.
    wxPen GetColGridLinePen(int col) override;

private:
    // The selected rows, those selected last at the end.
    std::vector<int> SelectedRowsInOrder() const;
    void OnRangeSelected(wxGridRangeSelectEvent &event);
    // Keeps the remembered order in step with rows moving up or down.
    void ShiftSelectionOrder(int from, int by);

    bool insertingRows_ = false;
    bool deletingRows_ = false;
    std::vector<int> selectionOrder_;  // rows in the order they were selected

    wxDECLARE_EVENT_TABLE();
};
