// The photo list panel.
#include "photos/photo_list_panel.h"

#include <algorithm>
#include <vector>

#include <wx/imaglist.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <vexa.h>

#include "frame/frame_services.h"
#include "photos/photo_property_dialog.h"
#include "photos/photo_rows.h"
#include "shell/grid/dark_grid.h"
#include "shell/vex_app.h"
#include "view/selection/scene_selection.h"

// Keeps a grid of the engine context's photos and carries out what the user does to its rows.
// RefreshList makes row i stand for photo i, and the double click, the deletion and the properties
// rely on that when they use a row number as a photo index. A click instead goes by the id in the
// row's first column, which it puts into the shared scene selection. Deleting changes the context
// first, then exports it, and last refreshes the views.
const long PhotoListPanel::ID_GRID1 = wxNewId();
const long PhotoListPanel::ID_DEL = wxNewId();
const long PhotoListPanel::ID_PROPERTIES = wxNewId();

wxBEGIN_EVENT_TABLE(PhotoListPanel, wxPanel)
    EVT_MENU(PhotoListPanel::ID_DEL, PhotoListPanel::OnDeletePhotos)
    EVT_MENU(PhotoListPanel::ID_PROPERTIES, PhotoListPanel::OnShowProperties)
wxEND_EVENT_TABLE()

namespace {

// A nonzero result counts as a job still running, whatever the call's name suggests; without a
// context there is no job.
bool JobRunning() { return g_context && vexa_thread_finish(g_context); }

}  // namespace

PhotoListPanel::PhotoListPanel(wxWindow *parent, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL)
{
    grid_ = new DarkGrid(this, ID_GRID1, wxPoint(0, 0), wxDefaultSize, 0);
    grid_->Bind(wxEVT_GRID_SELECT_CELL, &PhotoListPanel::OnSelectCell, this);
    grid_->Bind(wxEVT_GRID_CELL_LEFT_DCLICK, &PhotoListPanel::OnCellDoubleClick, this);
    grid_->Bind(wxEVT_GRID_CELL_RIGHT_CLICK, &PhotoListPanel::OnCellRightClick, this);
    Bind(wxEVT_SIZE, &PhotoListPanel::OnSize, this);
    grid_->SetBackgroundColour(wxColour());
    grid_->SetLightTextColours(wxColour());
    grid_->AddColumn(0, _("ID"), 2, 50);
    grid_->AddColumn(1, _("Name"), 0, 220);
    const wxString numbers[] = {_("Xs"), _("Ys"), _("Zs"), _("Phi"), _("Omega"), _("Kapa"), _("Rms")};
    for (int i = 0; i < 7; ++i) grid_->AddColumn(i + 2, numbers[i], 1, 112);
}

PhotoListPanel::~PhotoListPanel() = default;

void PhotoListPanel::RefreshList()
{
    vexa_t *ctx = g_context;
    const int n = ctx ? ctx->npht : 0;
    const int rows = grid_->GetNumberRows();
    // Rows are added and removed only at the end. The loop below rewrites every text, so a photo
    // deleted from the middle needs no matching row removed.
    for (int r = rows; r < n; ++r) grid_->InsertRow(r, wxString::Format("%d", ctx->pht[r].id));
    for (int r = rows - 1; r >= n; --r) grid_->DeleteRow(r);
    for (int i = 0; i < n; ++i) {
        const PhotoRow row = PhotoRowTexts(ctx->pht[i], ctx->poscfg.usepos != 0);
        for (int c = 0; c < 9; ++c) grid_->SetCellText(i, c, row[static_cast<size_t>(c)]);
    }
}

void PhotoListPanel::OnSelectCell(wxGridEvent &event)
{
    const int r = event.GetRow();
    // Rows being inserted or deleted by RefreshList must not change the scene selection, so select
    // events raised meanwhile are passed over.
    if (!grid_->IsInsertingRows() && !grid_->IsDeletingRows() && r >= 0 && r < grid_->GetNumberRows()) {
        long id = 0;
        grid_->GetCellText(r, 0).ToLong(&id);
        sceneSelection.Clear();
        sceneSelection.kind = kSelectPhoto;
        sceneSelection.objectId = static_cast<int>(id);
        RefreshMainSelection();
        // A plain click selects the row alone; with Ctrl or Shift the grid
        // adds it to the rows already selected.
        // (the grid's selection event does not carry the keys: asked here).
        if (!wxGetKeyState(WXK_CONTROL) && !wxGetKeyState(WXK_SHIFT)) grid_->SelectRow(r, false);
        grid_->SetFocus();
    }
    event.Skip();
}

void PhotoListPanel::OnCellDoubleClick(wxGridEvent &event)
{
    // A row that names no photo (the list not yet refreshed) is ignored there.
    ShowPhotoInMainImageView(event.GetRow());
    event.Skip();
}

void PhotoListPanel::OnCellRightClick(wxGridEvent &event)
{
    // An existing selection is kept, even when the click is on another row, so that the menu acts
    // on all the selected rows.
    if (grid_->GetFirstSelectedRow() < 0 && event.GetRow() >= 0) grid_->SelectRow(event.GetRow(), false);
    wxMenu menu;
    menu.Append(ID_DEL, _("Del"));
    menu.Append(ID_PROPERTIES, _("Properties"));
    if (JobRunning()) menu.Enable(ID_DEL, false);
    PopupMenu(&menu);  // at the pointer
    event.Skip();
}

void PhotoListPanel::OnDeletePhotos(wxCommandEvent &)
{
    if (wxMessageBox(_("Are you sure to delete selected photos?"), _("Warning"),
                     wxYES_NO | wxNO_DEFAULT | wxICON_WARNING | wxCENTRE, this) != wxYES)
        return;
    vexa_t *ctx = g_context;
    // Looked at after the question, because the message box runs its own event loop and a job may
    // have started meanwhile.
    if (!ctx || JobRunning() || RefuseReadOnlyProject()) return;
    std::vector<int> rows;
    for (int r = grid_->GetFirstSelectedRow(); r >= 0; r = grid_->GetNextSelectedRow(r)) rows.push_back(r);
    if (rows.empty()) return;
    std::sort(rows.begin(), rows.end());
    // A row listed twice would delete its photo and then the one that moved into its place.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    wxImageList *thumbnails = MainThumbnails();
    // From the last row back, as a removal shifts the photos behind it: with rows 2 and 4,
    // removing 4 first leaves 2 valid.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const int i = *it;
        if (i >= ctx->npht) continue;
        // A thumbnail goes only with its photo, so that image i stays photo i's.
        if (vexa_remove_pht(ctx, ctx->pht[i].id) && thumbnails && i < thumbnails->GetImageCount())
            thumbnails->Remove(i);
    }
    vexa_export_photo(ctx);
    vexa_export_wpt(ctx);
    vexa_update_vis(ctx);
    grid_->ClearSelection();
    RefreshMainNavigatorThumbnails();
    RefreshMainProjectViews(false, true);
}

void PhotoListPanel::OnShowProperties(wxCommandEvent &)
{
    const int row = grid_->GetFirstSelectedRow();
    if (!g_context || row < 0 || row >= g_context->npht) return;
    PhotoPropertyDlg dialog(MainWindow(), row);
    dialog.ShowModal();
}

void PhotoListPanel::OnSize(wxSizeEvent &)
{
    const wxSize client = GetClientSize();
    grid_->SetSize(0, 0, client.GetWidth(), client.GetHeight());
}
