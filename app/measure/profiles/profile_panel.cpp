/*
 * Keeps the open project's profiles in step between the store, the grid and the 3D overlay. Row i
 * of the grid is profiles[i], and the grid cursor is the selection, so the code that rebuilds rows
 * sets the cursor again when it needs one. Changes go to the store first and reach the list only
 * if that succeeds. A new profile runs from CreateProfile through the drawing of a line to
 * CreateFromLine and Generate; templateProduct carries its settings in between. SyncProject has to
 * run after a change of project, as it reloads the list and the store's path.
 */
#include "measure/profiles/profile_panel.h"

#include <map>

#include <wx/dcmemory.h>
#include <wx/grid.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include "frame/frame_services.h"
#include "frame/view_flags.h"
#include "measure/profiles/create_profile_dialog.h"
#include "measure/profiles/profile_overlay.h"
#include "measure/profiles/profile_rows.h"
#include "shell/grid/dark_grid.h"
#include "shell/theme/vexa_dialogs.h"
#include "shell/vex_app.h"
#include "view/selection/scene_selection.h"

namespace {

constexpr int kShowHideId = 6001;

struct ColumnSpec {
    const char *title;
    int width;
};
// The order is that of the cells from ProfileRowCells, and SyncProject writes to Status by its
// index, 10. wxTRANSLATE only marks a title for extraction; the constructor translates it.
const ColumnSpec kColumns[kProfileColumns] = {
    {"ID", 45},
    {wxTRANSLATE("Name"), 140},
    {wxTRANSLATE("Source"), 120},
    {wxTRANSLATE("Interval"), 120},
    {wxTRANSLATE("Width"), 120},
    {wxTRANSLATE("Projection length"), 120},
    {wxTRANSLATE("Cloud length"), 120},
    {wxTRANSLATE("DSM length"), 120},
    {wxTRANSLATE("Height difference"), 120},
    {wxTRANSLATE("Coverage"), 120},
    {wxTRANSLATE("Status"), 120},
};

bool DsmTilesLoaded()
{
    const dsm_t *dsm = MainProductRecords().dsm;
    return dsm && dsm->tiles && dsm->nx * dsm->ny > 0;
}

int TileCount() { return g_context ? g_context->ntile : 0; }

}  // namespace

// Callers rely on true meaning that g_context is not null.
bool ProfileProjectIdle() { return g_context && !g_context->thread; }

ProfilePanel::ProfilePanel(wxWindow *parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL), generator(vexa_profile::Generate)
{
    SetBackgroundColour(wxColour(30, 35, 43));
    grid = new DarkGrid(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS);
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(grid, 1, wxEXPAND);
    SetSizer(sizer);
    for (int c = 0; c < kProfileColumns; ++c)
        grid->AddColumn(c, c == 0 ? wxString(kColumns[c].title) : wxGetTranslation(kColumns[c].title), c < 3 ? 0 : 1,
                        kColumns[c].width);

    grid->Bind(wxEVT_GRID_CELL_LEFT_DCLICK, [this](wxGridEvent &event) {
        // GetSelectedIndex reads the cursor, so it moves to the clicked row before the result
        // opens.
        grid->SetGridCursor(event.GetRow(), 0);
        ShowResult();
    });
    grid->Bind(wxEVT_GRID_SELECT_CELL, [this](wxGridEvent &event) {
        const int row = event.GetRow();
        if (row >= 0 && row < static_cast<int>(profiles.size())) {
            sceneSelection.kind = kSelectProfile;
            sceneSelection.objectId = profiles[static_cast<size_t>(row)].id;
        }
        event.Skip();
        // The grid sends this event before it moves its cursor. Updating at once would highlight
        // the row being left, so the overlay waits until the event is done.
        CallAfter([this] { UpdateOverlay(); });
    });
    grid->Bind(wxEVT_GRID_CELL_RIGHT_CLICK, [this](wxGridEvent &event) { ShowContextMenu(event.GetRow()); });
    grid->GetGridWindow()->Bind(wxEVT_RIGHT_DOWN, [this](wxMouseEvent &event) {
        // The mouse position is relative to the visible part, while YToRow expects the
        // scrolled-out sheet. A click on a row is left to the cell handler; the space below the
        // rows opens the menu without one.
        const wxPoint p = grid->CalcUnscrolledPosition(event.GetPosition());
        if (grid->YToRow(p.y) >= 0) {
            event.Skip();
            return;
        }
        ShowContextMenu(-1);
    });
    grid->Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent &event) {
        // A menu asked for by keyboard has no position. Those with one come from the mouse, which
        // the handlers above serve, so handling them here could open a second menu.
        if (event.GetPosition() != wxDefaultPosition) {
            event.Skip();
            return;
        }
        const int row = grid->GetGridCursorRow();
        ShowContextMenu(row >= 0 && row < static_cast<int>(profiles.size()) ? row : -1);
    });
    VexaDialogs::ApplyWindowTheme(this);
}

ProfilePanel::~ProfilePanel()
{
    // Only the panel's references are dropped; a group still in the scene lives on through its
    // parent.
    if (overlay_) {
        overlay_->markerNode = nullptr;
        overlay_->overlayGroup = nullptr;
    }
}

void ProfilePanel::CreateProfile()
{
    if (!ProfileProjectIdle() || spectralMode) return;
    // The store's path and the count used in the name below must belong to the project open now.
    SyncProject();
    if (storePath.empty()) {
        wxMessageBox(_("Open or create a project first."));
        return;
    }
    vexa_profile::Product product;
    // With three profiles the suggestion is "Profile 4". Names need not be unique, since entries
    // are matched by id.
    product.name = wxString::Format("%s %zu", _("Profile"), profiles.size() + 1).ToStdString(wxConvUTF8);
    product.sources = TileCount() > 0 ? 1 : 2;
    product.interval = 1.0;
    product.width = 1.0;
    const dsm_t *dsm = MainProductRecords().dsm;
    if (dsm && dsm->cell > 0) {
        // One station per DSM cell and a corridor three cells wide: a cell of 0.25 gives 0.25 and
        // 0.75. Without a DSM both stay at 1.
        product.interval = dsm->cell;
        product.width = 3 * dsm->cell;
    }
    CreateProfileDialog dialog(MainWindow(), product, TileCount() > 0, DsmTilesLoaded());
    if (dialog.ShowModal() != wxID_OK) return;
    templateProduct = dialog.GetProduct();
    templateProduct.samples.clear();
    BeginMainProfileDrawing(templateProduct.sources);
}

void ProfilePanel::CreateFromLine(const std::vector<vexa_profile::Vertex> &line)
{
    vexa_profile::Product product = templateProduct;
    // The template is emptied before the overlay is rebuilt, so the draft disappears even if the
    // generation is then cancelled or fails.
    templateProduct = vexa_profile::Product();
    product.vertices = line;
    UpdateOverlay();
    Generate(product);
}

void ProfilePanel::EditSelectedProfile()
{
    const int r = GetSelectedIndex();
    if (r < 0 || !ProfileProjectIdle()) return;
    CreateProfileDialog dialog(MainWindow(), profiles[static_cast<size_t>(r)], TileCount() >= 1, DsmTilesLoaded());
    if (dialog.ShowModal() != wxID_OK) return;
    // Generate takes a copy, so the listed profile stays untouched unless the new result is saved.
    Generate(dialog.GetProduct());
}

void ProfilePanel::DeleteSelectedProfile()
{
    const int r = GetSelectedIndex();
    if (r < 0 || !ProfileProjectIdle()) return;
    if (wxMessageBox(_("Delete the selected profile?"), _("Profile"), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION,
                     this) != wxYES)
        return;
    std::string error;
    // Removed from the store first: on failure the list still agrees with what is stored.
    if (!vexa_profile::Remove(storePath, g_context->data_key, profiles[static_cast<size_t>(r)].id, error)) {
        // The store's own text, shown as it is.
        wxMessageBox(wxString::FromUTF8(error));
        return;
    }
    profiles.erase(profiles.begin() + r);
    RefreshGrid();
    PopulateMainProjectTree();
}

void ProfilePanel::ToggleVisible(int r)
{
    if (r < 0 || r >= static_cast<int>(profiles.size())) return;
    // The change is tried on a copy, so a failed save leaves the list and the grid as they were.
    vexa_profile::Product copy = profiles[static_cast<size_t>(r)];
    // While the whole layer is hidden the command means show: a profile already marked visible
    // keeps its mark and the layer is turned on, where a plain flip would have hidden it.
    copy.visible = profilesShown ? !copy.visible : true;
    if (!SaveProfile(copy)) return;
    if (copy.visible) profilesShown = true;
    profiles[static_cast<size_t>(r)] = copy;
    RefreshGrid();
    SelectRow(r);
    PopulateMainProjectTree();
}

void ProfilePanel::ShowContextMenu(int row)
{
    const bool hasRow = row >= 0 && row < static_cast<int>(profiles.size());
    if (hasRow) {
        SelectRow(row);
        UpdateOverlay();
    }
    // The idle test comes first because it rules out a null context before the path is read.
    const bool enabled = ProfileProjectIdle() && g_context->path[0] != '\0';
    wxMenu menu;
    menu.Append(wxID_NEW, _("Create profile"));
    menu.AppendSeparator();
    menu.Append(wxID_OPEN, _("Open chart"));
    menu.Append(wxID_EDIT, _("Edit / regenerate"));
    menu.AppendCheckItem(kShowHideId, _("Show / hide"));
    menu.AppendSeparator();
    menu.Append(wxID_DELETE, _("Delete"));
    menu.Enable(wxID_NEW, enabled);
    for (const int id : {int(wxID_OPEN), int(wxID_EDIT), kShowHideId, int(wxID_DELETE)}) menu.Enable(id, enabled && hasRow);
    if (hasRow) menu.Check(kShowHideId, profilesShown && profiles[static_cast<size_t>(row)].visible);
    // Returns when the menu closes; a dismissed menu gives an id that no case matches.
    const int chosen = grid->GetPopupMenuSelectionFromUser(menu);
    switch (chosen) {
    case wxID_NEW: CreateProfile(); break;
    case wxID_OPEN: ShowResult(); break;
    case wxID_EDIT: EditSelectedProfile(); break;
    case kShowHideId: ToggleVisible(row); break;
    case wxID_DELETE: DeleteSelectedProfile(); break;
    default: break;
    }
}

void ProfilePanel::SyncProject()
{
    if (!g_context) return;
    const std::string current = g_context->path;
    // For an unchanged project the list is kept and only the stamps are checked against the
    // sources as they are now.
    if (current == projectPath) {
        if (current.empty()) return;
        // One signature per distinct sources value, so many profiles over the same sources cost a
        // single build.
        std::map<int, std::string> signatures;
        for (size_t i = 0; i < profiles.size() && static_cast<int>(i) < grid->GetNumberRows(); ++i) {
            const int sources = profiles[i].sources;
            auto found = signatures.find(sources);
            if (found == signatures.end()) found = signatures.emplace(sources, BuildSourceSignature(sources)).first;
            // This only ever marks a row; a return to another status takes RefreshGrid, which
            // rewrites all cells.
            if (profiles[i].stamp != found->second) grid->SetCellText(static_cast<int>(i), 10, _("Outdated"));
        }
        return;
    }
    projectPath = current;
    // Everything of the former project goes before the load, so neither a failed load nor a closed
    // project can leave its profiles or its path behind.
    profiles.clear();
    storePath.clear();
    templateProduct = vexa_profile::Product();
    profilesShown = false;
    if (!current.empty()) {
        char path[VEXA_DAT_PATH_MAX] = {};
        vexa_get_dat_path(g_context, VEXA_DAT_GEO, path);
        storePath = path;
        std::string error;
        if (!vexa_profile::Load(storePath, g_context->data_key, profiles, error)) {
            // A failed load may have filled part of the list, and none of it is kept.
            profiles.clear();
            wxLogWarning("%s", wxString::FromUTF8(error));
        }
    }
    RefreshGrid();
    UpdateOverlay();
}

void ProfilePanel::RefreshGrid()
{
    grid->ClearRows();
    std::map<int, std::string> signatures;
    for (size_t i = 0; i < profiles.size(); ++i) {
        const vexa_profile::Product &p = profiles[i];
        auto found = signatures.find(p.sources);
        if (found == signatures.end()) found = signatures.emplace(p.sources, BuildSourceSignature(p.sources)).first;
        const auto cells = ProfileRowCells(p, found->second);
        const int row = static_cast<int>(i);
        grid->InsertRow(row, cells[0]);
        for (int c = 1; c < kProfileColumns; ++c) grid->SetCellText(row, c, cells[static_cast<size_t>(c)]);
    }
}

int ProfilePanel::GetSelectedIndex() const
{
    const int row = grid->GetGridCursorRow();
    // The cursor may be at -1 or on a row with no profile behind it, so callers can index profiles
    // with any result that is not -1.
    return row >= 0 && row < static_cast<int>(profiles.size()) ? row : -1;
}

bool ProfilePanel::SaveProfile(vexa_profile::Product &product)
{
    std::string error;
    if (vexa_profile::Save(storePath, g_context ? g_context->data_key : nullptr, product, error)) return true;
    wxMessageBox(wxGetTranslation(wxString::FromUTF8(error)), _("Profile"), wxOK | wxICON_ERROR, this);
    return false;
}

void ProfilePanel::SelectRow(int row)
{
    if (row < 0 || row >= grid->GetNumberRows()) return;
    // The cursor is what GetSelectedIndex reads, and SelectRow adds the visible highlight; wxGrid
    // keeps the two apart.
    grid->SetGridCursor(row, 0);
    grid->SelectRow(row);
}

wxBitmap CreateProfileToolBitmap()
{
    wxBitmap bitmap(32, 32);
    {
        wxMemoryDC dc(bitmap);
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
        dc.SetPen(wxPen(wxColour(224, 230, 239), 2, wxPENSTYLE_SOLID));
        dc.DrawLine(4, 3, 4, 28);
        dc.DrawLine(4, 28, 30, 28);
        const wxPoint points[] = {{5, 23}, {10, 18}, {15, 21}, {22, 8}, {29, 13}};
        dc.DrawLines(5, points);
    }
    // White becomes transparent. The pen's light grey (224, 230, 239) differs from it, so the
    // drawn lines remain.
    bitmap.SetMask(new wxMask(bitmap, *wxWHITE));
    return bitmap;
}
