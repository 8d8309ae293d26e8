/*
 * Shows the measured objects and the marked tie points as tables with a context menu.
 * MeasureListPanel owns the grid and turns clicks and menu choices into virtual calls such as
 * SelectRow, Edit and DeleteSelected, which ObjectListPanel and WPointPanel implement.
 * ObjectListPanel serves five kinds of object through one ObjectListKind record, while WPointPanel
 * lists tie points from the context's wpt array. Rows carry no data pointer: the id is read back
 * from the text of column 1. Selecting a row writes the global sceneSelection and then refreshes
 * the main window.
 */
#include "measure/object_lists.h"

#include <cstring>

#include <wx/menu.h>
#include <wx/utils.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>

#include "frame/frame_services.h"
#include "measure/measure_kind.h"
#include "shell/grid/dark_grid.h"
#include "shell/vex_app.h"
#include "view/selection/scene_change.h"
#include "view/selection/scene_selection.h"

namespace {

bool EngineBusy() { return g_context && g_context->thread; }

// The length is bounded by the field's size, so a name that fills its array without a terminating
// zero is still read within it.
wxString Name(const char *name, size_t size) { return wxString::FromUTF8(name, strnlen(name, size)); }

// These records hold what differs between the object lists: the array and counter inside vexa_t,
// given as pointers to members, the two removal functions, the delete question and the column
// layout. ObjectListPanel is written once against them, so a further list of the same shape starts
// with a record here.
const ObjectListKind kPointObjects{kMeasurePointObject, 6, &vexa_t::point, &vexa_t::npoint, vexa_remove_point,
                                   vexa_save_remove_point, wxTRANSLATE("Are you sure to delete selected points?"),
                                   ObjectListKind::kPoint};
const ObjectListKind kLines{kMeasureLine, 1, &vexa_t::line, &vexa_t::nline, vexa_remove_line, vexa_save_remove_line,
                            wxTRANSLATE("Are you sure to delete selected lines?"), ObjectListKind::kLength};
const ObjectListKind kPolylines{kMeasurePolyline, 2, &vexa_t::pline, &vexa_t::npline, vexa_remove_pline,
                                vexa_save_remove_pline, wxTRANSLATE("Are you sure to delete selected polylines?"),
                                ObjectListKind::kLength};
const ObjectListKind kSurfaces{kMeasureSurface, 4, &vexa_t::surface, &vexa_t::nsurface, vexa_remove_surface,
                               vexa_save_remove_surface, wxTRANSLATE("Are you sure to delete selected surfaces?"),
                               ObjectListKind::kSurface};
const ObjectListKind kPiles{kMeasurePile, 5, &vexa_t::pile, &vexa_t::npile, vexa_remove_pile, vexa_save_remove_pile,
                            wxTRANSLATE("Are you sure to delete selected piles?"), ObjectListKind::kPile};

struct Column {
    const char *label;
    int width;
};

// The order here fixes the column numbers that WriteRow fills, and ID has to stay in column 1,
// where RowId reads it. Points get 7 columns, lines and polylines the 5 common ones, and surfaces
// and piles 9.
std::vector<Column> ColumnsOf(ObjectListKind::Layout layout)
{
    if (layout == ObjectListKind::kPoint)
        return {{wxTRANSLATE("Index"), 50}, {wxTRANSLATE("ID"), 50}, {wxTRANSLATE("Name"), 120},
                {wxTRANSLATE("X"), 120},    {wxTRANSLATE("Y"), 120}, {wxTRANSLATE("Z"), 120},
                {wxTRANSLATE("RMS"), 120}};
    std::vector<Column> columns{{wxTRANSLATE("Index"), 50},
                                {wxTRANSLATE("ID"), 50},
                                {wxTRANSLATE("Name"), 100},
                                {wxTRANSLATE("PointCount"), 50},
                                {wxTRANSLATE("Length"), layout == ObjectListKind::kPile ? 150 : 200}};
    if (layout == ObjectListKind::kSurface)
        columns.insert(columns.end(), {{wxTRANSLATE("Area"), 200},
                                       {wxTRANSLATE("Vx"), 200},
                                       {wxTRANSLATE("Vy"), 200},
                                       {wxTRANSLATE("Vz"), 200}});
    if (layout == ObjectListKind::kPile)
        columns.insert(columns.end(), {{wxTRANSLATE("Area"), 200},
                                       {wxTRANSLATE("Fill Volume"), 200},
                                       {wxTRANSLATE("Exca Volume"), 200},
                                       {wxTRANSLATE("Total Volume"), 200}});
    return columns;
}

}  // namespace

// The accessors return references to constants that live as long as the program, so a caller may
// keep them.
const ObjectListKind &PointObjectList() { return kPointObjects; }
const ObjectListKind &LineList() { return kLines; }
const ObjectListKind &PolylineList() { return kPolylines; }
const ObjectListKind &SurfaceList() { return kSurfaces; }
const ObjectListKind &PileList() { return kPiles; }

// ---- The base ------------------------------------------------------------------

int MeasureListPanel::MenuEdit()
{
    // The id is reserved on the first call and then shared by the list panels. As it is not a
    // compile-time constant, OnMenu compares with if rather than switch. The three functions below
    // work the same way.
    static const int id = wxWindow::NewControlId();
    return id;
}
int MeasureListPanel::MenuEditPile()
{
    static const int id = wxWindow::NewControlId();
    return id;
}
int MeasureListPanel::MenuDelete()
{
    static const int id = wxWindow::NewControlId();
    return id;
}
int MeasureListPanel::MenuRename()
{
    static const int id = wxWindow::NewControlId();
    return id;
}

// Creates the grid without columns; the derived constructors add their own. The menu handler sits
// on the panel, as the panel is the window that pops the menu up.
MeasureListPanel::MeasureListPanel(wxWindow *parent, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL)
{
    grid_ = new DarkGrid(this, wxID_ANY, wxPoint(0, 0), wxDefaultSize, 0, "ID_GRID1");
    grid_->Bind(wxEVT_GRID_CELL_RIGHT_CLICK, &MeasureListPanel::OnCellRightClick, this);
    grid_->Bind(wxEVT_GRID_CELL_LEFT_DCLICK, &MeasureListPanel::OnCellDoubleClick, this);
    grid_->Bind(wxEVT_GRID_SELECT_CELL, &MeasureListPanel::OnSelectCell, this);
    Bind(wxEVT_SIZE, &MeasureListPanel::OnSize, this);
    Bind(wxEVT_MENU, &MeasureListPanel::OnMenu, this);
    grid_->SetBackgroundColour(wxColour(30, 35, 43));
    grid_->SetLightTextColours(wxColour(224, 230, 239));
}

// Returns 0 for a row outside the grid and for a cell that holds no number, such as a row just
// inserted and not yet written. Callers can therefore pass the -1 of an empty selection.
int MeasureListPanel::RowId(int row) const
{
    if (row < 0 || row >= grid_->GetNumberRows()) return 0;
    long id = 0;
    return grid_->GetCellValue(row, 1).ToLong(&id) ? static_cast<int>(id) : 0;
}

// Returns ids instead of rows, so the result stays usable when deletions shift the rows.
std::vector<int> MeasureListPanel::SelectedIds() const
{
    std::vector<int> ids;
    for (int row = grid_->GetFirstSelectedRow(); row >= 0; row = grid_->GetNextSelectedRow(row))
        ids.push_back(RowId(row));
    return ids;
}

void MeasureListPanel::OnCellRightClick(wxGridEvent &event)
{
    // A right click selects its row just when nothing is selected yet, so that a selection of
    // several rows survives opening the menu, even if the click falls on another row.
    if (grid_->GetFirstSelectedRow() < 0 && event.GetRow() >= 0) grid_->SelectRow(event.GetRow());
    wxMenu menu;
    const bool idle = !EngineBusy();
    for (const MenuItem &item : MenuItems()) {
        menu.Append(item.id, wxGetTranslation(item.label));
        // A job works on the same records.
        menu.Enable(item.id, idle);
    }
    // The click position is relative to the grid, but the menu belongs to the panel, so the point
    // goes through screen coordinates.
    PopupMenu(&menu, ScreenToClient(grid_->ClientToScreen(event.GetPosition())));
    event.Skip();
}

void MeasureListPanel::OnMenu(wxCommandEvent &event)
{
    // Tested again although the menu items were greyed for a job: one may have started while the
    // menu was open.
    if (EngineBusy()) return;
    const int id = event.GetId();
    if (id == MenuEdit())
        Edit(grid_->GetFirstSelectedRow());
    else if (id == MenuEditPile())
        EditPile();
    else if (id == MenuDelete())
        DeleteSelected();
    else if (id == MenuRename())
        Rename();
    else
        event.Skip();
}

void MeasureListPanel::OnCellDoubleClick(wxGridEvent &event)
{
    Open(event.GetRow());
    event.Skip();
}

void MeasureListPanel::OnSelectCell(wxGridEvent &event)
{
    event.Skip();
    const int row = event.GetRow();
    // While rows are inserted or deleted, the grid can report selections for rows whose id text is
    // missing or about to go; passing them on would overwrite the scene selection.
    if (grid_->IsInsertingRows() || grid_->IsDeletingRows() || row < 0 || row >= grid_->GetNumberRows()) return;
    // This is the panel's virtual method, which writes sceneSelection; it has to come before the
    // refresh that shows it. The SelectRow on the grid further down just highlights the row.
    SelectRow(row);
    RefreshMainAfterEdit();
    // A plain click selects the row alone; with Ctrl or Shift the grid adds
    // it to the rows already selected (the event does not carry the keys).
    if (!wxGetKeyState(WXK_CONTROL) && !wxGetKeyState(WXK_SHIFT)) grid_->SelectRow(row, false);
    grid_->SetFocus();
}

void MeasureListPanel::OnSize(wxSizeEvent &)
{
    // The panel has no sizer, so the grid is fitted to the client area by hand.
    grid_->SetSize(GetClientSize());
}

// ---- The object lists ----------------------------------------------------------------

ObjectListPanel::ObjectListPanel(wxWindow *parent, wxWindowID id, const ObjectListKind &kind)
    : MeasureListPanel(parent, id), kind_(kind)
{
    int column = 0;
    for (const Column &c : ColumnsOf(kind.layout)) Grid()->AddColumn(column++, wxGetTranslation(c.label), 2, c.width);
}

// Returns a pointer into the engine's own array, not a copy, chosen by the kind's pointers to
// members. Without a context it gives null and a count of 0, so loops over the count need no
// further test.
const geo_t *ObjectListPanel::Records(int *count) const
{
    *count = g_context ? g_context->*kind_.count : 0;
    return g_context ? g_context->*kind_.records : nullptr;
}

// Fills a row that must already exist. Points leave early because their columns differ from 3 on;
// the other layouts share length and point count, and surfaces and piles then add four columns of
// their own.
void ObjectListPanel::WriteRow(int row, const geo_t &g)
{
    DarkGrid *grid = Grid();
    grid->SetCellText(row, 0, wxString::Format("%d", row + 1));
    grid->SetCellText(row, 1, wxString::Format("%d", g.id));
    grid->SetCellText(row, 2, Name(g.name, sizeof g.name));
    if (kind_.layout == ObjectListKind::kPoint) {
        // A point object keeps its ground point's id in npt.
        const wpt_t *p = g_context ? vexa_get_gpt(g_context, g.npt) : nullptr;
        // If the ground point is not found, the three cells are emptied, so that no coordinates of
        // an earlier record remain in a reused row.
        for (int c = 0; c < 3; ++c)
            grid->SetCellText(row, 3 + c, p ? wxString::Format("%.4f", c == 0 ? p->x : c == 1 ? p->y : p->z)
                                            : wxString());
        grid->SetCellText(row, 6, wxString::Format("%.4f", g.rms));
        return;
    }
    grid->SetCellText(row, 3, wxString::Format("%d", g.npt));
    grid->SetCellText(row, 4, wxString::Format("%.3f", g.length));
    if (kind_.layout == ObjectListKind::kSurface) {
        grid->SetCellText(row, 5, wxString::Format("%.3f", g.area));
        grid->SetCellText(row, 6, wxString::Format("%.6f", g.param1));
        grid->SetCellText(row, 7, wxString::Format("%.6f", g.param2));
        grid->SetCellText(row, 8, wxString::Format("%.6f", g.param3));
    } else if (kind_.layout == ObjectListKind::kPile) {
        grid->SetCellText(row, 5, wxString::Format("%.3f", g.area));
        grid->SetCellText(row, 6, wxString::Format("%.3f", g.fill));
        grid->SetCellText(row, 7, wxString::Format("%.3f", g.exca));
        grid->SetCellText(row, 8, wxString::Format("%.3f", g.volume));
    }
}

// Mode 0 rewrites the whole list, 1 appends the record with the given id, 2 rewrites its row and 3
// deletes it. Mode 0 ignores the id, and other modes do nothing.
void ObjectListPanel::RefreshList(int mode, int id)
{
    DarkGrid *grid = Grid();
    int count = 0;
    const geo_t *records = Records(&count);
    switch (mode) {
    case 0:
        // Points adjust the number of rows at the end and reuse the rest: with 5 rows and 3
        // records, the last two go. The other kinds are rebuilt from nothing.
        if (kind_.layout == ObjectListKind::kPoint) {
            while (grid->GetNumberRows() < count) grid->InsertRow(grid->GetNumberRows(), wxString());
            while (grid->GetNumberRows() > count) grid->DeleteRow(grid->GetNumberRows() - 1);
        } else {
            grid->ClearRows();
            for (int i = 0; i < count; ++i) grid->InsertRow(i, wxString::Format("%d", i + 1));
        }
        for (int i = 0; i < count; ++i) WriteRow(i, records[i]);
        break;
    case 1:
        for (int i = 0; i < count; ++i)
            if (records[i].id == id) {
                const int row = grid->GetNumberRows();
                grid->InsertRow(row, wxString::Format("%d", row + 1));
                WriteRow(row, records[i]);
                break;
            }
        break;
    case 2:
        // Takes the record's position as its row, which holds while the grid follows the order of
        // the array. The test against the row count covers a record that has no row yet.
        for (int i = 0; i < count; ++i)
            if (records[i].id == id && i < grid->GetNumberRows()) WriteRow(i, records[i]);
        break;
    case 3:
        // Searches the grid's own id texts and not the records, so it also works once the record
        // has left the array. It stops at the first match, since the deletion shifts the rows
        // behind it.
        for (int row = 0; row < grid->GetNumberRows(); ++row)
            if (RowId(row) == id) {
                grid->DeleteRow(row);
                break;
            }
        break;
    default:
        break;
    }
}

// Labels are returned untranslated; OnCellRightClick translates them when it builds the menu.
std::vector<MeasureListPanel::MenuItem> ObjectListPanel::MenuItems() const
{
    std::vector<MenuItem> items{{MenuEdit(), wxTRANSLATE("Edit")}};
    if (kind_.layout == ObjectListKind::kPile) items.push_back({MenuEditPile(), wxTRANSLATE("Edit Pile")});
    items.push_back({MenuDelete(), wxTRANSLATE("Del")});
    items.push_back({MenuRename(), wxTRANSLATE("Rename")});
    return items;
}

void ObjectListPanel::SelectRow(int row)
{
    // The result is used without a null test, so the measureKind of each list record has to be
    // known to FindMeasureKind.
    sceneSelection.kind = FindMeasureKind(kind_.measureKind)->selectionKind;
    sceneSelection.objectId = RowId(row);
    sceneSelection.subIndex = -1;
}

// A point object is opened with its ground point already named, taken from npt, or -1 if the
// object is gone. Other kinds pass -1, as no particular point was chosen.
void ObjectListPanel::Edit(int row)
{
    const int id = RowId(row);
    if (row < 0 || !g_context) return;
    if (kind_.layout == ObjectListKind::kPoint) {
        const geo_t *g = vexa_get_point(g_context, id);
        ShowMainMeasurePanelFor(kMeasurePointObject, id, g ? g->npt : -1);
    } else {
        ShowMainMeasurePanelFor(kind_.measureKind, id, -1);
    }
}

// A double click on a pile opens the pile panel, whereas the menu's Edit opens the point panel for
// it. For the other kinds both lead to Edit.
void ObjectListPanel::Open(int row)
{
    if (kind_.layout == ObjectListKind::kPile) {
        if (row >= 0) ShowMainPileMeasurePanelFor(RowId(row));
        return;
    }
    Edit(row);
}

// Works on the first selected row; further selected piles are ignored.
void ObjectListPanel::EditPile()
{
    const int row = Grid()->GetFirstSelectedRow();
    if (row >= 0) ShowMainPileMeasurePanelFor(RowId(row));
}

void ObjectListPanel::DeleteSelected()
{
    if (!g_context) return;
    const int answer = wxMessageBox(wxGetTranslation(kind_.deleteQuestion), _("Warning"),
                                    wxYES_NO | wxNO_DEFAULT | wxICON_WARNING | wxCENTRE,
                                    kind_.measureKind == kMeasureLine ? this : nullptr);
    if (answer != wxYES) return;
    SceneChange change;
    change.code = FindMeasureKind(kind_.measureKind)->removeCode;
    // SelectedIds is evaluated once, before the first removal. The ids are gathered in one change,
    // so the main window is updated a single time after the loop, when the engine no longer holds
    // these objects.
    for (int id : SelectedIds()) {
        change.removedIds.push_back(id);
        kind_.remove(g_context, id);
        kind_.storeRemove(g_context, id);
    }
    UpdateMainSceneObjects(change);
}

// Returns true only if the engine took the name; the row is then rewritten from the record. An
// empty name is refused without a message. The caller must make sure that a context exists, as
// Rename does.
bool ObjectListPanel::RenameTo(int id, const wxString &name)
{
    const wxScopedCharBuffer utf8 = name.utf8_str();
    if (utf8.length() == 0) return false;
    // The stored name holds at most 63 bytes; a longer one is refused whole.
    if (utf8.length() > 63) {
        wxMessageBox(_("The name is too long: at most 63 bytes of UTF-8."), _("Rename"), wxOK | wxICON_WARNING,
                     MainWindow());
        return false;
    }
    if (!vexa_rename_geo(g_context, kind_.renameKind, id, utf8.data())) return false;
    RefreshList(2, id);
    return true;
}

void ObjectListPanel::Rename()
{
    if (!g_context) return;
    const int id = RowId(Grid()->GetFirstSelectedRow());
    int count = 0;
    const geo_t *records = Records(&count);
    const geo_t *object = nullptr;
    // The record is needed just for the name offered in the dialog. After the dialog RenameTo
    // works with the id, so no pointer into the array is used once the user has answered.
    for (int i = 0; i < count; ++i)
        if (records[i].id == id) object = &records[i];
    if (!object) return;
    wxTextEntryDialog dialog(MainWindow(), _("Please input name of the geometry:"), _("Rename"),
                             Name(object->name, sizeof object->name), wxOK | wxCANCEL | wxCENTRE);
    if (dialog.ShowModal() != wxID_OK) return;
    RenameTo(id, dialog.GetValue());
}

// ---- The marked tie points ---------------------------------------------------------

WPointPanel::WPointPanel(wxWindow *parent, wxWindowID id) : MeasureListPanel(parent, id)
{
    // RefreshList writes these columns by number, with ID in column 1 for RowId and the seven
    // values from column 3 on.
    const Column columns[] = {{wxTRANSLATE("Index"), 50}, {wxTRANSLATE("ID"), 100}, {wxTRANSLATE("Code"), 100},
                              {wxTRANSLATE("X"), 120},    {wxTRANSLATE("Y"), 120},  {wxTRANSLATE("Z"), 120},
                              {"mx", 80},                 {"my", 80},               {"mz", 80},
                              {"m", 80}};
    int column = 0;
    for (const Column &c : columns) Grid()->AddColumn(column++, wxGetTranslation(c.label), 2, c.width);
}

// Lists the points whose type is neither 0 nor 5, so a grid row does not equal a position in wpt;
// rows are tied to points by id alone. Without a context nothing is collected and the grid ends up
// empty.
void WPointPanel::RefreshList()
{
    DarkGrid *grid = Grid();
    std::vector<const wpt_t *> listed;
    for (int i = 0; g_context && i < g_context->nwpt; ++i)
        if (g_context->wpt[i].type != 0 && g_context->wpt[i].type != 5) listed.push_back(&g_context->wpt[i]);
    const int count = static_cast<int>(listed.size());
    while (grid->GetNumberRows() < count) grid->InsertRow(grid->GetNumberRows(), wxString());
    while (grid->GetNumberRows() > count) grid->DeleteRow(grid->GetNumberRows() - 1);
    for (int row = 0; row < count; ++row) {
        const wpt_t &w = *listed[static_cast<size_t>(row)];
        grid->SetCellText(row, 0, wxString::Format("%d", row + 1));
        grid->SetCellText(row, 1, wxString::Format("%d", w.id));
        wxString code;
        // Types 1 and 2 show their numeric code. The others show the name of the control entry
        // whose wid matches the point, or an empty cell if there is none. The context is not
        // tested here, as a listed point implies one.
        if (w.type == 1 || w.type == 2) {
            code = wxString::Format("%d", w.code);
        } else {
            for (int i = 0; i < g_context->nctrl; ++i)
                if (g_context->ctrl[i].wid == w.id) {
                    code = Name(g_context->ctrl[i].name, sizeof g_context->ctrl[i].name);
                    break;
                }
        }
        grid->SetCellText(row, 2, code);
        const double values[] = {w.x, w.y, w.z, w.mx, w.my, w.mz, w.m};
        // A point without coordinates shows seven empty cells, which also wipes what a reused row
        // held before.
        for (int c = 0; c < 7; ++c)
            grid->SetCellText(row, 3 + c, w.coord ? wxString::Format("%.4f", values[c]) : wxString());
    }
}

std::vector<MeasureListPanel::MenuItem> WPointPanel::MenuItems() const
{
    return {{MenuEdit(), wxTRANSLATE("Edit")}, {MenuDelete(), wxTRANSLATE("Del")}};
}

void WPointPanel::SelectRow(int row)
{
    sceneSelection.kind = kSelectTiePoint;
    sceneSelection.objectId = RowId(row);
    sceneSelection.subIndex = -1;
}

// A tie point belongs to no object, so the object argument is -1 and the row's id goes in as the
// point; the object lists pass their id as the object.
void WPointPanel::Edit(int row)
{
    if (row >= 0) ShowMainMeasurePanelFor(kMeasureTiePoint, -1, RowId(row));
}

void WPointPanel::DeleteSelected()
{
    if (!g_context) return;
    const int answer = wxMessageBox(_("Are you sure to delete selected points?"), _("Warning"),
                                    wxYES_NO | wxNO_DEFAULT | wxICON_WARNING | wxCENTRE, nullptr);
    if (answer != wxYES) return;
    bool definitions = false;
    for (int id : SelectedIds()) {
        // The pointer leads into the engine's data, so the type is read before the point is
        // removed. An id that is no longer found is skipped.
        const wpt_t *w = vexa_get_wpt(g_context, id);
        if (!w) continue;
        // A point of type 3 also has a control entry, which goes first, while the point still
        // exists. The flag delays the export until after the loop, so that several such points
        // cause one export.
        if (w->type == 3) {
            vexa_remove_ctrl(g_context, id);
            definitions = true;
        }
        vexa_remove_wpt(g_context, id);
        // The point and its observations leave the track file together, so
        // that a later point taking the id inherits nothing.
        vexa_save_remove_wpt(g_context, id);
    }
    if (definitions) vexa_export_ctrl(g_context);
    // The selected point may be among those removed, so the selection is emptied before the views
    // are refreshed and would look it up.
    sceneSelection.kind = kSelectTiePoint;
    sceneSelection.objectId = -1;
    RefreshMainProjectViews(false);
}
