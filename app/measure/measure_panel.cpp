/*
 * Lets the user edit the image observations of one point of a measured object. SetObject loads the
 * object into the model, ShowPointRows and ShowPhotoRows copy the model into the two grids, and a
 * click on a point row loads that point instead. Image marks go to the model through
 * AddImagePoint, and Apply passes the resulting SceneChange to the main window. SetObject and
 * OnPointSelected call AskToApply before they replace the loaded point. The showing_ flag mutes
 * the grid handlers while the panel itself changes rows or selection.
 */
#include "measure/measure_panel.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "frame/frame_services.h"
#include "measure/measure_kind.h"
#include "shell/grid/dark_grid.h"
#include "shell/vex_app.h"
#include "view/selection/scene_change.h"

namespace {

const wxColour kText(224, 230, 239);
const wxColour kBackground(30, 35, 43);

wxString Utf8(const std::string &text) { return wxString::FromUTF8(text.c_str()); }

wxString Number(double value) { return wxString::Format("%.2f", value); }

}  // namespace

// The model receives the address of the global g_context pointer, not the pointer's present value.
// Widgets are created first and handlers bound last, so no handler meets a grid or button that is
// still null.
MeasurePanel::MeasurePanel(wxWindow *parent, const wxString &name)
    : wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxSize(493, 495), wxTAB_TRAVERSAL, name),
      model_(&g_context)
{
    SetForegroundColour(kText);
    SetBackgroundColour(kBackground);
    auto *sizer = new wxBoxSizer(wxVERTICAL);

    auto *info = new wxStaticBoxSizer(wxHORIZONTAL, this, _("Information"));
    auto *infoGrid = new wxFlexGridSizer(0, 4, 0, 20);
    auto text = [&](const wxString &label, const char *windowName) {
        auto *t = new wxStaticText(info->GetStaticBox(), wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0,
                                   windowName);
        t->SetForegroundColour(kText);
        infoGrid->Add(t, 1, wxALL | wxALIGN_CENTER, 5);
        return t;
    };
    text(_("Type"), "ID_STATICTEXT1");
    kindText_ = text(_("Contrl Point"), "ID_STATICTEXT2");
    text(_("Point Num"), "ID_STATICTEXT3");
    countText_ = text("0", "ID_STATICTEXT4");
    info->Add(infoGrid, 1, wxEXPAND);
    sizer->Add(info, 1, wxALL | wxEXPAND, 5);

    auto grid = [&](const wxString &label, const char *windowName) {
        auto *box = new wxStaticBoxSizer(wxHORIZONTAL, this, label);
        auto *g = new DarkGrid(box->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS,
                               windowName);
        g->SetBackgroundColour(kBackground);
        g->SetLightTextColours(kText);
        box->Add(g, 1, wxEXPAND);
        sizer->Add(box, 2, wxALL | wxEXPAND, 5);
        return g;
    };
    pointGrid_ = grid(_("PointList"), "PointList");
    photoGrid_ = grid(_("PhotoList"), "PhotoList");
    const struct {
        DarkGrid *grid;
        const char *label;
        int width;
    } columns[] = {
        {pointGrid_, wxTRANSLATE("Index"), 50}, {pointGrid_, wxTRANSLATE("ID"), 100},
        {pointGrid_, wxTRANSLATE("X"), 100},    {pointGrid_, wxTRANSLATE("Y"), 100},
        {pointGrid_, wxTRANSLATE("Z"), 100},    {photoGrid_, wxTRANSLATE("Index"), 50},
        {photoGrid_, wxTRANSLATE("ID"), 50},    {photoGrid_, wxTRANSLATE("Name"), 100},
        {photoGrid_, wxTRANSLATE("U"), 100},    {photoGrid_, wxTRANSLATE("V"), 100},
        {photoGrid_, wxTRANSLATE("dU"), 50},    {photoGrid_, wxTRANSLATE("dV"), 50},
    };
    // Column order is a contract with the writers below: WritePointRow fills columns 1 to 4 by
    // number and WritePhotoRow 0 to 6. wxTRANSLATE merely marks the labels in the table; the
    // lookup happens here at run time.
    for (const auto &c : columns) c.grid->AddColumn(c.grid->GetNumberCols(), wxGetTranslation(c.label), 0, c.width);

    auto *buttons = new wxFlexGridSizer(0, 2, 0, 0);
    auto button = [&](const wxString &label, const char *windowName) {
        auto *b = new wxButton(this, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                               windowName);
        buttons->Add(b, 1, wxALL | wxALIGN_CENTER, 5);
        return b;
    };
    markButton_ = button(_("Mark"), "ID_BUTTON1");
    deleteButton_ = button(_("Delete"), "ID_BUTTON2");
    applyButton_ = button(_("Apply"), "ID_BUTTON3");
    closeButton_ = button(_("Close"), "ID_BUTTON4");
    sizer->Add(buttons, 1, wxALL | wxALIGN_CENTER, 5);
    SetSizer(sizer);
    SetScrollRate(0, FromDIP(12));

    pointGrid_->Bind(wxEVT_GRID_SELECT_CELL, &MeasurePanel::OnPointSelected, this);
    photoGrid_->Bind(wxEVT_GRID_SELECT_CELL, &MeasurePanel::OnPhotoSelected, this);
    markButton_->Bind(wxEVT_BUTTON, &MeasurePanel::OnMark, this);
    deleteButton_->Bind(wxEVT_BUTTON, &MeasurePanel::OnDelete, this);
    applyButton_->Bind(wxEVT_BUTTON, &MeasurePanel::OnApply, this);
    closeButton_->Bind(wxEVT_BUTTON, &MeasurePanel::OnClose, this);
    Bind(wxEVT_SIZE, &MeasurePanel::OnSize, this);
}

// Returns true when the caller has to stop. Without a context the answer is false, so false does
// not prove that a context exists.
bool MeasurePanel::RefuseWhileBusy()
{
    if (!g_context || !g_context->thread) return false;
    wxMessageBox(_("A job is running; wait until it ends."), _("Warning"), wxOK | wxICON_WARNING, MainWindow());
    return true;
}

// Has to run while the old point is still loaded, because Apply works on what the model holds now.
// There is no Cancel: the caller goes on to replace the point whatever the answer, and the pending
// flag is cleared either way.
void MeasurePanel::AskToApply()
{
    if (!model_.Pending()) return;
    const int answer = wxMessageBox(_("Point has been changed,do you want to save? "), _("Warning"), wxYES_NO,
                                    MainWindow());
    if (answer == wxYES) Apply();
    model_.SetPending(false);
}

// Leaves column 0 to ShowPointRows. The label is looked up in the translations just for scale
// bars; for other kinds it is shown as stored. Coordinates 0, 1, 2 land in columns 2, 3, 4, and a
// point without coordinates gets empty cells rather than zeros.
void MeasurePanel::WritePointRow(int row)
{
    const MeasureEditModel::PointRow &r = model_.PointRows()[static_cast<size_t>(row)];
    const bool translated = model_.ObjectKind() == kMeasureScaleBar;
    pointGrid_->SetCellText(row, 1, translated ? wxGetTranslation(Utf8(r.label)) : Utf8(r.label));
    for (int c = 0; c < 3; ++c) {
        const double value = c == 0 ? r.x : c == 1 ? r.y : r.z;
        pointGrid_->SetCellText(row, 2 + c, r.hasCoordinates ? wxString::Format("%.3f", value) : wxString());
    }
}

// Rebuilds the grid so that grid row i is model row i, which OnPointSelected relies on when it
// turns a clicked row into a point. The shown index is one-based: row 0 reads "1".
void MeasurePanel::ShowPointRows()
{
    showing_ = true;
    pointGrid_->ClearRows();
    for (size_t i = 0; i < model_.PointRows().size(); ++i) {
        const int row = static_cast<int>(i);
        pointGrid_->InsertRow(row, wxString::Format("%d", row + 1));
        WritePointRow(row);
    }
    showing_ = false;
}

// The row number indexes two parallel arrays, the model's photo rows and the edited point's xpt,
// so both must have an entry there. An observation with a nonzero code is drawn green across its
// seven cells.
void MeasurePanel::WritePhotoRow(int row)
{
    const MeasureEditModel::PhotoRow &r = model_.PhotoRows()[static_cast<size_t>(row)];
    const xpt_t &o = model_.EditPoint().xpt[row];
    const wxString cells[] = {wxString::Format("%d", r.number), wxString::Format("%d", r.photoId), Utf8(r.name),
                              Number(o.u), Number(o.v), Number(o.u1), Number(o.v1)};
    const wxColour colour = o.code ? *wxGREEN : photoGrid_->GetDefaultCellTextColour();
    for (int c = 0; c < 7; ++c) {
        photoGrid_->SetCellText(row, c, cells[c]);
        photoGrid_->SetCellTextColour(row, c, colour);
    }
}

void MeasurePanel::ShowPhotoRows()
{
    showing_ = true;
    photoGrid_->ClearRows();
    for (size_t i = 0; i < model_.PhotoRows().size(); ++i) {
        const int row = static_cast<int>(i);
        photoGrid_->InsertRow(row, wxString());
        WritePhotoRow(row);
    }
    showing_ = false;
    photoGrid_->ForceRefresh();
}

// Moves the cursor and the selection without loading the point: showing_ makes OnPointSelected
// return early for events raised meanwhile. A row outside the grid is ignored.
void MeasurePanel::SelectPointRow(int row)
{
    if (row < 0 || row >= pointGrid_->GetNumberRows()) return;
    showing_ = true;
    pointGrid_->SetGridCursor(row, 0);
    pointGrid_->SelectRow(row);
    showing_ = false;
}

void MeasurePanel::SelectPhotoRow(int row)
{
    if (row < 0 || row >= photoGrid_->GetNumberRows()) return;
    showing_ = true;
    photoGrid_->SetGridCursor(row, 0);
    photoGrid_->SelectRow(row);
    showing_ = false;
}

// The question about the old point comes first, since the model forgets that point in the next
// step. The grids are then refilled before a row is selected, because SelectPointRow checks the
// row against the grid. A kind that FindMeasureKind does not know leaves the type text empty.
void MeasurePanel::SetObject(int kind, int object, int point)
{
    AskToApply();
    model_.SetObject(kind, object, point);
    ShowPointRows();
    ShowPhotoRows();
    if (model_.LoadedPointRow() >= 0) SelectPointRow(model_.LoadedPointRow());
    countText_->SetLabel(wxString::Format("%d", static_cast<int>(model_.PointRows().size())));
    const MeasureKind *measureKind = FindMeasureKind(kind);
    kindText_->SetLabel(measureKind ? wxGetTranslation(measureKind->name) : wxString());
    // The buttons reflect the state at this moment; a job may start later, so their handlers test
    // again with RefuseWhileBusy. Close stays enabled.
    const bool idle = !g_context || !g_context->thread;
    for (wxButton *b : {markButton_, deleteButton_, applyButton_}) b->Enable(idle);
    if (model_.PointLoaded()) RefreshMainAfterEdit();
    Layout();
}

// A negative row from the model means that no observation row was set, and the grids are left as
// they are. Otherwise the photo grid is rebuilt before SelectPhotoRow, as a new row does not exist
// in it until then.
void MeasurePanel::AddImagePoint(int photoId, double x, double y)
{
    const int row = model_.AddImagePoint(photoId, x, y);
    if (row < 0) return;
    ShowPhotoRows();
    const int pointRow = model_.LoadedPointRow();
    if (pointRow >= 0) WritePointRow(pointRow);
    SelectPhotoRow(row);
}

// The label is written just when the model returns 1 with a nonempty text; otherwise the caller's
// string keeps its old content. A null label is accepted.
int MeasurePanel::GetImageMark(int photoId, double *x, double *y, wxString *label) const
{
    std::string text;
    const int found = model_.GetImageMark(photoId, x, y, &text);
    if (found == 1 && label && !text.empty()) *label = Utf8(text);
    return found;
}

// The scene and grids are updated only if the model accepted the edits, but the image view's tool
// is reset in both cases. It does not test for a running job; OnApply and QuerySaveChanges do that
// before calling it.
void MeasurePanel::Apply()
{
    SceneChange change;
    if (model_.Apply(&change)) {
        UpdateMainSceneObjects(change);
        ShowPhotoRows();
        const int pointRow = model_.LoadedPointRow();
        if (pointRow >= 0) WritePointRow(pointRow);
        RefreshMainAfterEdit();
    }
    ResetMainImageViewTool();
}

void MeasurePanel::OnApply(wxCommandEvent &)
{
    if (RefuseWhileBusy()) return;
    Apply();
}

void MeasurePanel::OnDelete(wxCommandEvent &)
{
    if (RefuseWhileBusy()) return;
    // The selected rows are collected before the model changes, and go to it in one call, so no
    // row number shifts in the middle of the walk. Grid rows serve directly as model rows.
    std::vector<int> rows;
    for (int row = photoGrid_->GetFirstSelectedRow(); row >= 0; row = photoGrid_->GetNextSelectedRow(row))
        rows.push_back(row);
    if (rows.empty()) return;
    model_.DeleteRows(rows);
    // Rows keep their "Index" texts: the model keeps each row's number.
    ShowPhotoRows();
}

void MeasurePanel::OnMark(wxCommandEvent &)
{
    if (RefuseWhileBusy()) return;
    if (model_.PointLoaded()) ShowMainImageViewSelect();
}

// Apply returns nothing, so after Yes the model's pending flag decides: if edits are still
// pending, the caller must keep the panel's state.
bool MeasurePanel::QuerySaveChanges()
{
    if (!model_.Pending()) return true;
    const int answer = wxMessageBox(_("Save measurement changes before closing?"), _("Measure"),
                                    wxYES_NO | wxCANCEL, this);
    if (answer == wxCANCEL) return false;
    if (answer == wxNO) {
        model_.SetPending(false);
        return true;
    }
    // A job holds the engine's points: the edits stay and so does the pane.
    if (RefuseWhileBusy()) return false;
    Apply();
    return !model_.Pending();
}

void MeasurePanel::Clear()
{
    model_.Clear();
    ShowPointRows();
    ShowPhotoRows();
}

// The question comes before Clear, which drops the model's state without asking. Cancel, or edits
// that stay pending, leave the pane open.
void MeasurePanel::OnClose(wxCommandEvent &)
{
    if (!QuerySaveChanges()) return;
    Clear();
    ResetMainImageViewTool();
    HideMainMeasurePanel();
}

void MeasurePanel::OnPointSelected(wxGridEvent &event)
{
    event.Skip();
    // Events from the panel's own filling and from row insertion or deletion are not user choices,
    // and the rows may not match the model yet.
    if (showing_ || pointGrid_->IsInsertingRows() || pointGrid_->IsDeletingRows()) return;
    const int row = event.GetRow();
    const bool inside = row >= 0 && row < static_cast<int>(model_.PointRows().size());
    const int id = inside ? model_.PointRows()[static_cast<size_t>(row)].pointId : 0;
    // Clicking the point that is already loaded neither asks nor reloads, so its unsaved edits
    // survive.
    if (inside && id == model_.EditPoint().id) return;
    AskToApply();
    if (!inside) return;
    model_.LoadPointRow(row);
    ShowPhotoRows();
    RefreshMainAfterEdit();
}

void MeasurePanel::OnPhotoSelected(wxGridEvent &event)
{
    event.Skip();
    if (showing_ || !g_context) return;
    const int row = event.GetRow();
    if (row < 0 || row >= model_.EditPoint().nxpt) return;
    // The observation stores a photo id, while the image view is given a position in the pht
    // array, hence the search. An id that is not in the array shows nothing.
    const int photoId = model_.EditPoint().xpt[row].iphoto;
    for (int i = 0; i < g_context->npht; ++i)
        if (g_context->pht[i].id == photoId) ShowPhotoInMainImageView(i);
}

void MeasurePanel::OnSize(wxSizeEvent &event)
{
    const wxSize size = GetClientSize();
    // The minimum sizes must be set before Layout, which works from them. With a client area of
    // 400 by 500, each grid gets at least 390 by 100.
    for (DarkGrid *g : {pointGrid_, photoGrid_}) g->SetMinClientSize(wxSize(size.x - 10, size.y / 5));
    Layout();
    event.Skip();
}
