// The lists of measured objects (point objects, lines, polylines, surfaces,
// piles: one class over a per-kind table) and of marked tie points, on one
// base: a themed row grid whose "ID" column names each row's record; a row
// selected selects it in the program, a double click or "Edit" opens it in
// the measurement panel, "Del" deletes the selected rows, "Rename" renames.
#pragma once

#include <string>
#include <vector>

#include <wx/panel.h>

#include <vexa.h>

class DarkGrid;
class wxGridEvent;

// The list's base: the grid covering the panel, the context menu, the
// selection and the busy refusal.
class MeasureListPanel : public wxPanel {
public:
    MeasureListPanel(wxWindow *parent, wxWindowID id);
    DarkGrid *Grid() const { return grid_; }
    // The id in a row's "ID" cell, 0 when it is not a number.
    int RowId(int row) const;
    // The ids of the selected rows, in the grid's order of selected rows.
    std::vector<int> SelectedIds() const;

    virtual void Edit(int row) = 0;
    // A double click: "Edit" but for piles, which open in the pile panel.
    virtual void Open(int row) { Edit(row); }
    virtual void DeleteSelected() = 0;
    virtual void Rename() {}
    virtual void EditPile() {}

protected:
    struct MenuItem {
        int id;
        const char *label;
    };
    // The menu's items, in order.
    virtual std::vector<MenuItem> MenuItems() const = 0;
    // The selection that a row's record makes.
    virtual void SelectRow(int row) = 0;

    static int MenuEdit();
    static int MenuEditPile();
    static int MenuDelete();
    static int MenuRename();

private:
    void OnCellRightClick(wxGridEvent &event);
    void OnCellDoubleClick(wxGridEvent &event);
    void OnSelectCell(wxGridEvent &event);
    void OnMenu(wxCommandEvent &event);
    void OnSize(wxSizeEvent &event);

    DarkGrid *grid_ = nullptr;
};

// One kind of measured object as its list shows it.
struct ObjectListKind {
    int measureKind;  // opened by "Edit" (and the kind's codes)
    int renameKind;   // vexa_rename_geo's kind
    geo_t *vexa_t::*records;
    int32_t vexa_t::*count;
    int (*remove)(vexa_t *, int);
    int (*storeRemove)(vexa_t *, int);
    const char *deleteQuestion;
    // The columns after "Index", "ID", "Name": "PointCount" and "Length"
    // (then "Area" and the plane for surfaces, "Area" and the volumes for
    // piles, whose double click opens the pile panel), or for point objects
    // the ground point's "X", "Y", "Z" and "RMS".
    enum Layout { kLength, kSurface, kPile, kPoint } layout;
};

// The five object kinds' rows: point objects, lines, polylines, surfaces,
// piles.
const ObjectListKind &PointObjectList();
const ObjectListKind &LineList();
const ObjectListKind &PolylineList();
const ObjectListKind &SurfaceList();
const ObjectListKind &PileList();

class ObjectListPanel : public MeasureListPanel {
public:
    ObjectListPanel(wxWindow *parent, wxWindowID id, const ObjectListKind &kind);

    // 0 all rows, 1 add the row of object `id`, 2 rewrite it, 3 remove it.
    void RefreshList(int mode, int id);
    const ObjectListKind &Kind() const { return kind_; }

    void Edit(int row) override;
    void Open(int row) override;
    void DeleteSelected() override;
    void Rename() override;
    void EditPile() override;
    // The rename itself: false (and a message) when the name does not fit.
    bool RenameTo(int id, const wxString &name);

protected:
    std::vector<MenuItem> MenuItems() const override;
    void SelectRow(int row) override;

private:
    void WriteRow(int row, const geo_t &object);
    const geo_t *Records(int *count) const;

    const ObjectListKind &kind_;
};

// The marked tie points (every tie point but types 0 and 5).
class WPointPanel : public MeasureListPanel {
public:
    WPointPanel(wxWindow *parent, wxWindowID id);
    void RefreshList();

    void Edit(int row) override;
    void DeleteSelected() override;

protected:
    std::vector<MenuItem> MenuItems() const override;
    void SelectRow(int row) override;
};
