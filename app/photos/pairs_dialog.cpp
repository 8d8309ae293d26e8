/*
 * Runs the modal dialog that edits the photos' positions and the links between photo pairs,
 * working directly on the global engine context. One page lists a row per photo, the other draws
 * the pair matrix with thumbnails and the values of the selected pair. Both pages share one
 * selection, a lower and a higher photo index, where -1 means none; a click in the matrix selects
 * list rows, and a selection in the list moves the matrix. Handlers that change positions or links
 * first change the context, then export it, then redraw. The matrix arithmetic comes from the pair
 * matrix functions, so painting and hit testing agree.
 */
#include "photos/pairs_dialog.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include <wx/button.h>
#include <wx/dcbuffer.h>
#include <wx/dcgraph.h>
#include <wx/display.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/progdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <vexa.h>

#include "frame/frame_services.h"
#include "photos/match_detail_dialog.h"
#include "photos/modify_height_dialog.h"
#include "photos/pos_rows.h"
#include "shell/dark_caption.h"
#include "shell/vex_app.h"
#include "wizard/datum_dialog.h"
#include "wizard/load_pos_dialog.h"

wxBEGIN_EVENT_TABLE(PairsDlg, wxDialog)
wxEND_EVENT_TABLE()

namespace {

void Tell(const wxString &text) { wxMessageBox(text, wxMessageBoxCaptionStr, wxOK | wxCENTRE); }

void SelectGridFirst() { Tell(_("Please select the grid first!")); }

// No is the default button, so a stray Enter does not confirm, and closing the box by other means
// counts as no.
bool AskYesNo(wxWindow *parent, const wxString &text, const wxString &title)
{
    wxMessageDialog question(parent, text, title, wxYES_NO | wxNO_DEFAULT);
    return question.ShowModal() == wxID_YES;
}

}  // namespace

// The position and size arguments are ignored: the window is fitted to its contents and centred on
// its parent. The controls must exist before the handlers are bound, and the handlers' state is
// set before the list is filled.
PairsDlg::PairsDlg(wxWindow *parent, wxWindowID id, const wxPoint &, const wxSize &)
    : wxDialog(parent, id, _("POS && Pairs"), wxDefaultPosition, wxDefaultSize, 0)
{
    SetBackgroundColour(wxColour(64, 64, 64));
    auto *top = new wxFlexGridSizer(1, 0, 0);
    top->AddGrowableCol(0);
    top->AddGrowableRow(1);
    auto *caption = new DarkCaption(this);
    caption->SetMinSize(wxSize(-1, 32));
    top->Add(caption, 1, wxEXPAND);

    notebook = new wxNotebook(this, wxID_ANY);
    posList = new wxListCtrl(notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
    posList->SetBackgroundColour(wxColour(80, 80, 80));

    pairsPage = new wxPanel(notebook, wxID_ANY);
    pairsPage->SetBackgroundColour(wxColour(80, 80, 80));
    // wxWANTS_CHARS lets the panel receive key presses that dialog navigation would otherwise
    // take, and a resize repaints the whole matrix, not just the uncovered strip.
    pairView = new wxPanel(pairsPage, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS | wxFULL_REPAINT_ON_RESIZE);
    // wxAutoBufferedPaintDC in the paint handler requires this background style.
    pairView->SetBackgroundStyle(wxBG_STYLE_PAINT);
    pairView->SetMinSize(wxSize(400, 400));
    sidePanel = new wxPanel(pairsPage, wxID_ANY);
    auto *side = new wxFlexGridSizer(2, 5, 5);
    leftLabel = new wxStaticText(sidePanel, wxID_ANY, _("Left"));
    rightLabel = new wxStaticText(sidePanel, wxID_ANY, _("Right"));
    leftThumb = new wxPanel(sidePanel, wxID_ANY);
    rightThumb = new wxPanel(sidePanel, wxID_ANY);
    for (wxPanel *thumb : {leftThumb, rightThumb}) {
        thumb->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
        thumb->SetMinSize(wxSize(160, 120));
    }
    side->Add(leftLabel);
    side->Add(rightLabel);
    side->Add(leftThumb, 1, wxEXPAND);
    side->Add(rightThumb, 1, wxEXPAND);
    auto *fields = new wxFlexGridSizer(2, 3, 3);
    // The order is a contract: entry 0 becomes the code field, 1 to 6 the orientation fields in
    // the order ShowPairInfo writes them, and 7 the feature field. wxTRANSLATE only marks a text
    // for the catalogue; the lookup happens in the loop below.
    const char *labels[] = {wxTRANSLATE("Code"), "Xs:", "Ys:", "Zs:", "Phi:", "Omega:", "Kappa:", wxTRANSLATE("Feature")};
    wxTextCtrl *texts[8];
    for (int i = 0; i < 8; ++i) {
        auto *label = new wxStaticText(sidePanel, wxID_ANY, wxGetTranslation(labels[i]));
        label->SetForegroundColour(wxColour(192, 192, 192));
        texts[i] = new wxTextCtrl(sidePanel, wxID_ANY);
        fields->Add(label, 0, wxALIGN_CENTER_VERTICAL);
        fields->Add(texts[i], 1, wxEXPAND);
    }
    codeField = texts[0];
    for (int i = 0; i < 6; ++i) orientationFields[i] = texts[1 + i];
    featureField = texts[7];
    linkButton = new wxButton(sidePanel, wxID_ANY, _("Link"));
    unlinkButton = new wxButton(sidePanel, wxID_ANY, _("Unlink"));
    matchButton = new wxButton(sidePanel, wxID_ANY, _("Match"));
    detailButton = new wxButton(sidePanel, wxID_ANY, _("Detail"));
    auto *stack = new wxBoxSizer(wxVERTICAL);
    for (wxButton *b : {linkButton, unlinkButton, matchButton, detailButton}) stack->Add(b, 0, wxEXPAND | wxALL, 3);
    side->Add(fields, 1, wxEXPAND);
    side->Add(stack, 0);
    sidePanel->SetSizer(side);
    auto *page = new wxBoxSizer(wxHORIZONTAL);
    page->Add(pairView, 1, wxEXPAND | wxALL, 5);
    page->Add(sidePanel, 1, wxEXPAND | wxALL, 5);
    pairsPage->SetSizer(page);
    notebook->AddPage(posList, _("POS"), true);
    notebook->AddPage(pairsPage, _("Pairs"));
    top->Add(notebook, 1, wxEXPAND);

    top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND);
    clearButton = new wxButton(this, wxID_ANY, _("Clear"));
    fromFileButton = new wxButton(this, wxID_ANY, _("From File..."));
    fromExifButton = new wxButton(this, wxID_ANY, _("From Exif..."));
    modifyButton = new wxButton(this, wxID_ANY, _("Modify..."));
    // With the id wxID_OK the dialog's default handling ends the modal loop, so this button needs
    // no handler of its own.
    closeButton = new wxButton(this, wxID_OK, _("Close"));
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    for (wxButton *b : {clearButton, fromFileButton, fromExifButton, modifyButton}) row->Add(b, 0, wxALL, 5);
    row->AddStretchSpacer();
    row->Add(closeButton, 0, wxALL, 5);
    top->Add(row, 1, wxEXPAND);
    SetSizer(top);
    top->Fit(this);
    CentreOnParent(wxBOTH);

    clearButton->Bind(wxEVT_BUTTON, &PairsDlg::OnClearPos, this);
    fromFileButton->Bind(wxEVT_BUTTON, &PairsDlg::OnPosFromFile, this);
    fromExifButton->Bind(wxEVT_BUTTON, &PairsDlg::OnPosFromExif, this);
    modifyButton->Bind(wxEVT_BUTTON, &PairsDlg::OnModifyHeight, this);
    posList->Bind(wxEVT_KEY_DOWN, &PairsDlg::OnPosListKeyDown, this);
    posList->Bind(wxEVT_LIST_ITEM_SELECTED, &PairsDlg::OnPosListSelected, this);
    linkButton->Bind(wxEVT_BUTTON, &PairsDlg::OnLink, this);
    unlinkButton->Bind(wxEVT_BUTTON, &PairsDlg::OnUnlink, this);
    matchButton->Bind(wxEVT_BUTTON, &PairsDlg::OnMatch, this);
    detailButton->Bind(wxEVT_BUTTON, &PairsDlg::OnDetail, this);
    pairView->Bind(wxEVT_PAINT, &PairsDlg::OnPairViewPaint, this);
    // The paint handler covers the whole client area itself; swallowing the erase event avoids
    // flicker.
    pairView->Bind(wxEVT_ERASE_BACKGROUND, [](wxEraseEvent &) {});
    pairView->Bind(wxEVT_CHAR, &PairsDlg::OnPairViewChar, this);
    pairView->Bind(wxEVT_LEFT_DOWN, &PairsDlg::OnPairViewLeftDown, this);
    pairView->Bind(wxEVT_LEFT_UP, &PairsDlg::OnPairViewLeftUp, this);
    pairView->Bind(wxEVT_MOUSEWHEEL, &PairsDlg::OnPairViewWheel, this);
    pairView->Bind(wxEVT_MOTION, &PairsDlg::OnPairViewMotion, this);
    // Another program may take the pointer away in the middle of a drag.
    pairView->Bind(wxEVT_MOUSE_CAPTURE_LOST, [](wxMouseCaptureLostEvent &) {});
    leftThumb->Bind(wxEVT_PAINT, &PairsDlg::OnLeftThumbPaint, this);
    rightThumb->Bind(wxEVT_PAINT, &PairsDlg::OnRightThumbPaint, this);

    // This changes minimum sizes set above, so the layout has to be fitted and centred a second
    // time.
    SizeFromDisplay();
    top->Fit(this);
    CentreOnParent(wxBOTH);

    posList->SetTextColour(wxColour(192, 192, 192));
    selectedFirst = selectedSecond = -1;
    syncingSelection = false;
    pressPoint = lastDragPoint = wxPoint(0, 0);
    ResetPairView();
    RefreshPosList();
    // The busy state is read once: the dialog is modal, no job starts while
    // it is open.
    if (!g_context || vexa_thread_finish(g_context))
        for (wxButton *b : {linkButton, unlinkButton, matchButton, fromFileButton, fromExifButton, clearButton,
                            detailButton, modifyButton})
            b->Enable(false);
}

PairsDlg::~PairsDlg() = default;

void PairsDlg::SizeFromDisplay()
{
    // A window that lies on no display gives wxNOT_FOUND; the first display then stands in.
    const int index = wxDisplay::GetFromWindow(this);
    const wxRect area = wxDisplay(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index)).GetClientArea();
    const double s = PairPanelScale(area.width, area.height);
    // The thumbnails come first because the side panel's fitted width, which depends on them, is
    // subtracted from the room for the matrix below. A client area 1040 high and wider than that
    // gives a scale of about 1.16 and thumbnails of 184 x 138.
    for (wxPanel *thumb : {leftThumb, rightThumb})
        thumb->SetMinSize(wxSize(static_cast<int>(160 * s), static_cast<int>(120 * s)));
    sidePanel->GetSizer()->Fit(sidePanel);
    sidePanel->SetMinSize(sidePanel->GetSize());
    const int m = std::min(area.width, area.height);
    // The floor of 400 applies only to the 0.6 share; the room left on the display can still push
    // the side below it. With a 1920 x 500 area, 0.6 x 500 = 300 is raised to 400, then cut to 500
    // - 150 = 350.
    const int side = std::min({std::max(static_cast<int>(0.6 * m), 400), area.width - sidePanel->GetSize().x - 80,
                               area.height - 150});
    pairView->SetMinSize(wxSize(side, side));
}

// A true result also means that the context exists and both indices are within its photo array, so
// callers may index pht without further checks.
bool PairsDlg::SelectionValid() const
{
    return g_context && PairSelection{selectedFirst, selectedSecond}.Valid(g_context->npht);
}

// Pairs name photos by id, while the matrix and the list work with array positions. The engine's
// pointer leads into the pht array, so subtracting the array's start gives the position; an
// unknown id gives -1.
int PairsDlg::PhotoIndexOf(int id) const
{
    const pht_t *p = g_context ? vexa_get_pht(g_context, id) : nullptr;
    return p ? static_cast<int>(p - g_context->pht) : -1;
}

// The optional index receives, for each cell, its position in the context's pair array. The two
// differ once a pair is skipped: if pair 1 of 0, 1, 2 has an unknown photo, cells[1] belongs to
// pair 2 and index holds {0, 2}. Entries are appended, so the caller passes an empty vector.
std::vector<PairCellRef> PairsDlg::PairCells(std::vector<int> *index) const
{
    std::vector<PairCellRef> cells;
    if (!g_context) return cells;
    for (int k = 0; k < g_context->npair; ++k) {
        const int a = PhotoIndexOf(g_context->pair[k].left), b = PhotoIndexOf(g_context->pair[k].right);
        if (a < 0 || b < 0 || a == b) continue;  // a photo the context does not know
        cells.push_back({std::min(a, b), std::max(a, b)});
        if (index) index->push_back(k);
    }
    return cells;
}

// Returns a position in the context's pair array, or -1 if the selected photos are not linked. The
// cells are built anew on each call, so the answer holds after a link or unlink; if two entries
// join the same photos, the first is returned.
int PairsDlg::SelectedPairIndex() const
{
    if (!SelectionValid()) return -1;
    std::vector<int> index;
    const std::vector<PairCellRef> cells = PairCells(&index);
    for (size_t i = 0; i < cells.size(); ++i)
        if (cells[i].column == selectedFirst && cells[i].row == selectedSecond) return index[i];
    return -1;
}

// ---- POS page ------------------------------------------------------------------

void PairsDlg::RefreshPosList()
{
    posList->Freeze();
    // The columns go as well as the rows, because the set of columns depends on the position
    // system, which an import may have changed.
    posList->ClearAll();
    if (g_context) {
        int column = 0;
        for (const PosColumn &c : PosListColumns(g_context->poscfg.possys))
            posList->InsertColumn(column++, wxGetTranslation(c.heading), wxLIST_FORMAT_CENTRE, c.width);
        // Row i is photo i. The selection and height handlers use row numbers as photo indices, so
        // sorting or filtering this list would break them.
        for (int i = 0; i < g_context->npht; ++i) {
            const std::vector<std::string> cells = PosRowCells(g_context->pht[i], g_context->poscfg.usepos);
            const long row = posList->InsertItem(i, wxString::FromUTF8(cells[0]));
            for (size_t c = 1; c < cells.size(); ++c) posList->SetItem(row, static_cast<int>(c), wxString::FromUTF8(cells[c]));
        }
    }
    posList->Thaw();
}

void PairsDlg::OnPosListKeyDown(wxKeyEvent &event)
{
    // Handled here without Skip, so the list does not process the key a second time; other keys
    // are passed on and keep their usual effect, such as moving the selection.
    if (event.GetKeyCode() == 'A' && event.ControlDown()) {
        posList->Freeze();
        for (long r = 0; r < posList->GetItemCount(); ++r)
            posList->SetItemState(r, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        posList->Thaw();
        return;
    }
    event.Skip();
}

void PairsDlg::OnClearPos(wxCommandEvent &)
{
    if (!g_context) return;
    if (!AskYesNo(this, _("Confirm to clear all pos data,will you continue ?"), _("POS"))) return;
    ClearMainPosMarkers();
    g_context->poscfg.usepos = 0;
    for (int i = 0; i < g_context->npht; ++i) {
        // Both the imported values and the computed pose are zeroed; leaving raw filled would let
        // a later vexa_cal_pos work from the old input.
        g_context->pht[i].raw = exori_t{};
        g_context->pht[i].pos = exori_t{};
    }
    vexa_export_pos(g_context);
    vexa_export_para(g_context);
    ResetPairView();
    RefreshPosList();
    RefreshMainProjectViews(false, true);
}

void PairsDlg::OnPosFromFile(wxCommandEvent &)
{
    if (!g_context) return;
    // The chooser, the refusal of a path too long for the engine, the read.
    if (!LoadPosFromDialog(this, g_context)) return;
    ClearMainPosMarkers();
    // The datum has to be settled before vexa_cal_pos converts the positions. System 0 is the one
    // the Exif import uses for latitude and longitude, so it is the case that needs the datum
    // dialog.
    if (g_context->poscfg.usepos) {
        if (g_context->poscfg.possys == 0) {
            // Every way out of it stores the panel's datum and projection.
            DatumDialog datum(this, wxID_ANY);
            datum.ShowModal();
        }
        vexa_cal_pos(g_context);
    }
    vexa_export_pos(g_context);
    vexa_export_para(g_context);
    ResetPairView();
    RefreshPosList();
    RefreshMainProjectViews(false, true);
    Tell(_("Import pos data finished!"));
}

void PairsDlg::OnPosFromExif(wxCommandEvent &)
{
    if (!g_context) return;
    if (!AskYesNo(this, _("Importing Exif info will replace the positions,will you continue?"), _("Exif"))) return;
    const int n = g_context->npht;
    // The range is n + 1 while the reading loop stops at n. Reaching the maximum would hide the
    // window through wxPD_AUTO_HIDE, so the last step is kept for the end of the calculation.
    auto progress = std::make_unique<wxProgressDialog>(_("Progress"), _("Importing Exif..."), n + 1, this,
                                                       wxPD_SMOOTH | wxPD_AUTO_HIDE);
    // Read every photo first: nothing changes unless one has a position.
    std::vector<exif_t> records(n);
    std::vector<bool> usable(n, false);
    bool any = false;
    for (int i = 0; i < n; ++i) {
        exif_t &record = records[i];
        record = exif_t{};
        exif_extract_v2(g_context->pht[i].path, &record);
        // The thumbnail is a heap block that the caller has to release, and the import needs just
        // the numbers. The pointer is cleared because the record stays in the vector for the
        // second pass.
        std::free(record.thumb);
        record.thumb = nullptr;
        usable[i] = UsableMetadataPosition(record.lat, record.lon);
        any = any || usable[i];
        progress->Update(i + 1, wxEmptyString);
    }
    if (!any) {
        // The progress window is destroyed first so that it does not stay up beside the message.
        progress.reset();
        wxMessageBox(_("No position found in the photos' metadata."), wxMessageBoxCaptionStr, wxOK | wxCENTRE);
        return;
    }
    // Fallback values for photos without a precision figure. They belong to the whole project, not
    // to one photo, so the loop below may replace them.
    g_context->sbacfg.gpsh = 2.0;
    g_context->sbacfg.gpsv = 10.0;
    for (int i = 0; i < n; ++i) {
        // A photo without a usable position keeps the raw values it had before the import.
        if (!usable[i]) continue;
        const exif_t &r = records[i];
        g_context->poscfg.usepos = 1;
        g_context->poscfg.possys = 0;
        // A positive dop sets both values, and the last such photo decides: dops of 3, 0 and 5
        // leave 5 in each, since the 0 is passed over.
        if (r.dop > 0) g_context->sbacfg.gpsh = g_context->sbacfg.gpsv = r.dop;
        exori_t &raw = g_context->pht[i].raw;
        // In position system 0, xs holds the latitude, ys the longitude and zs the altitude; the
        // angles follow as roll, pitch and yaw.
        raw.xs = r.lat, raw.ys = r.lon, raw.zs = r.alt;
        raw.phi = r.roll, raw.omega = r.pitch, raw.kapa = r.yaw;
        exori_t &pos = g_context->pht[i].pos;
        pos.phi = pos.omega = pos.kapa = 0;
    }
    // The progress window makes way while the datum dialog waits for the user; it comes back once
    // that dialog has been destroyed at the end of the block.
    progress->Hide();
    {
        DatumDialog datum(this, wxID_ANY);
        datum.ShowModal();
    }
    progress->Show();
    progress->Raise();
    progress->Update(n, _("Calculating positions..."));
    g_context->poscfg.camdir = 90.0;
    vexa_cal_pos(g_context);
    vexa_export_pos(g_context);
    vexa_export_para(g_context);
    ResetPairView();
    RefreshPosList();
    // Old markers are removed before the new ones are shown, and both happen after vexa_cal_pos,
    // so the markers are drawn from the new positions.
    ClearMainPosMarkers();
    ShowMainPosMarkers();
    RefreshMainProjectViews(false, true);
    progress->Update(n + 1, _("Import exif info finished!"));
    Tell(_("Import exif info finished!"));
}

void PairsDlg::OnModifyHeight(wxCommandEvent &)
{
    if (!g_context) return;
    std::vector<long> rows;
    // GetNextItem walks down from the row it is given and returns -1 after the last selected one,
    // so rows ends up in ascending order.
    for (long r = posList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); r != -1;
         r = posList->GetNextItem(r, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        if (r < g_context->npht) rows.push_back(r);
    if (rows.empty()) {
        wxMessageBox(_("Please select at least one pose in the list!"), _("Info"), wxOK | wxICON_INFORMATION);
        return;
    }
    // The dialog starts from the raw height of the topmost selected photo, which is why an empty
    // selection has to return earlier.
    ModifyHeightDlg dialog(this, g_context->pht[rows.front()].raw.zs);
    if (dialog.ShowModal() != wxID_OK) return;
    const int mode = dialog.GetMode();
    const double value = dialog.GetValue();
    for (long r : rows) {
        double &z = g_context->pht[r].raw.zs;
        // Mode 1 adds the value, any other mode replaces the height. With 5 entered, heights of
        // 100 and 120 become 105 and 125 in mode 1, and 5 and 5 otherwise.
        z = mode == 1 ? z + value : value;
    }
    // The edit touched raw alone; the computed positions must follow before they are exported and
    // listed.
    vexa_cal_pos(g_context);
    vexa_export_pos(g_context);
    RefreshPosList();
    RefreshMainProjectViews(false, true);
}

// ---- Pairs page ----------------------------------------------------------------

void PairsDlg::ResetPairView()
{
    // Zoom 1 and no pan put the matrix's origin in the window's top left corner. Update paints at
    // once instead of waiting for the event loop, which matters before a handler's longer work or
    // message box.
    view = PairViewState{};
    selectedFirst = selectedSecond = -1;
    pairView->Refresh(true);
    pairView->Update();
}

void PairsDlg::OnPairViewPaint(wxPaintEvent &)
{
    wxAutoBufferedPaintDC paint(pairView);
    // wxGCDC honours the alpha part of a brush colour, which the translucent pair squares below
    // depend on.
    wxGCDC dc(paint);
    const wxSize client = pairView->GetClientSize();
    dc.SetBrush(*wxWHITE_BRUSH);
    dc.SetPen(*wxBLACK_PEN);
    dc.DrawRectangle(0, 0, client.x, client.y);
    if (!g_context) return;
    const double zoom = view.zoom;
    // From here on drawing uses view units; this is the mapping that PairCellAt inverts for a
    // click.
    dc.SetDeviceOrigin(static_cast<int>(view.panX), static_cast<int>(view.panY));
    dc.SetUserScale(zoom, zoom);
    const wxRect box = pairView->GetUpdateRegion().GetBox();
    // An empty update box means no known dirty area, and the whole client area is then drawn.
    const wxRect area = box.IsEmpty() ? wxRect(wxPoint(0, 0), client) : box;
    // The dirty area in view units, used to skip cells outside it. At zoom 2 with a pan of -100, a
    // 400 pixel wide area starting at 0 gives x0 = 50 and w0 = 201; the extra unit covers the
    // fraction lost by truncation.
    const int x0 = static_cast<int>((area.x - view.panX) / zoom), y0 = static_cast<int>((area.y - view.panY) / zoom);
    const int w0 = static_cast<int>(area.width / zoom + 1), h0 = static_cast<int>(area.height / zoom + 1);
    // The cell side in window pixels decides how much detail is drawn: black grid lines from 10,
    // light grey from 4, no lines below that, and no empty cells at all at 2 or less. Zoom 0.5
    // gives 8, a grey grid.
    const double p = kPairCell * zoom;
    wxPen grid = *wxBLACK_PEN;
    if (p < 10) grid = wxPen(wxColour(200, 200, 200), 1);
    if (p < 4) grid = *wxTRANSPARENT_PEN;
    dc.SetFont(wxFont(8, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, _("Arial")));
    const int t = dc.GetTextExtent("9999").y;
    const int n = g_context->npht;
    if (p > 2) {
        dc.SetBrush(*wxWHITE_BRUSH);
        dc.SetPen(grid);
        for (int r = 0; r < n; ++r) {
            if (!PairBandVisible(kPairCell * r, y0, h0)) continue;
            for (int c = 0; c < r; ++c) {
                if (kPairCell * c + kPairCell < x0) continue;
                // Columns run left to right, so the first one past the right edge ends the row.
                if (kPairCell * c > x0 + w0 - 1) break;
                dc.DrawRectangle(kPairCell * c, kPairCell * r, kPairCell, kPairCell);
            }
            // The last cell of row r ends at 16 x r, so the number, counted from 1, stands just
            // right of it on the diagonal. It is left out when the text would be taller than a
            // cell.
            if (p > t) dc.DrawText(wxString::Format("%d", r + 1), kPairCell * r, kPairCell * r - t / 2);
        }
    }
    const int q = PairSquareSide(zoom);
    const unsigned char alpha = PairCellOpacity(p);
    dc.SetPen(p < 5 ? *wxTRANSPARENT_PEN : *wxBLACK_PEN);
    std::vector<int> index;
    const std::vector<PairCellRef> cells = PairCells(&index);
    for (size_t i = 0; i < cells.size(); ++i) {
        const PairCellRef &cell = cells[i];
        if (!PairBandVisible(kPairCell * cell.row, y0, h0) || !PairBandVisible(kPairCell * cell.column, x0, w0)) continue;
        // i counts drawn cells, not pairs, so the pair has to be fetched through index.
        const PairColour colour = PairCellColour(g_context->pair[index[i]].nfeat, g_context->featcfg.nmatch);
        dc.SetBrush(wxBrush(wxColour(colour.red, colour.green, colour.blue, alpha)));
        dc.DrawRectangle(kPairCell * cell.column, kPairCell * cell.row, q, q);
    }
    if (SelectionValid()) {
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        dc.SetPen(wxPen(*wxRED, 2));
        dc.DrawRectangle(kPairCell * selectedFirst, kPairCell * selectedSecond, q, q);
        // Blue marks the other cells of the two chosen photos: the row of the higher one and the
        // column of the lower one. For (2, 5) among 8 photos these are columns 0, 1, 3, 4 of row 5
        // and rows 3, 4, 6, 7 of column 2.
        dc.SetPen(wxPen(*wxBLUE, 2));
        for (int c = 0; c < selectedSecond; ++c)
            if (c != selectedFirst && PairBandVisible(kPairCell * c, x0, w0))
                dc.DrawRectangle(kPairCell * c, kPairCell * selectedSecond, q, q);
        for (int r = selectedFirst + 1; r < n; ++r)
            if (r != selectedSecond && PairBandVisible(kPairCell * r, y0, h0))
                dc.DrawRectangle(kPairCell * selectedFirst, kPairCell * r, q, q);
    }
}

void PairsDlg::OnPairViewLeftDown(wxMouseEvent &event)
{
    // pressPoint stays where the button went down, to tell a click from a drag on release, while
    // lastDragPoint moves along with the pointer.
    pressPoint = lastDragPoint = event.GetPosition();
    // The C and D keys reach the view while it has the focus.
    pairView->SetFocus();
    // The capture keeps a drag going when the pointer leaves the panel. Capturing twice is an
    // error in wxWidgets, hence the test.
    if (!pairView->HasCapture()) pairView->CaptureMouse();
}

void PairsDlg::OnPairViewMotion(wxMouseEvent &event)
{
    if (!event.Dragging() || !event.LeftIsDown()) return;
    const wxPoint at = event.GetPosition();
    // The pan is kept in window pixels, so the pointer's movement is added without dividing by the
    // zoom.
    view.panX += at.x - lastDragPoint.x;
    view.panY += at.y - lastDragPoint.y;
    lastDragPoint = at;
    pairView->Refresh(false);
}

void PairsDlg::OnPairViewWheel(wxMouseEvent &event)
{
    WheelZoom(view, event.GetWheelRotation(), event.GetX(), event.GetY());
    pairView->Refresh(false);
}

void PairsDlg::OnPairViewLeftUp(wxMouseEvent &event)
{
    if (pairView->HasCapture()) pairView->ReleaseMouse();
    const wxPoint at = event.GetPosition();
    // Up to 2 pixels of movement on each axis still count as a click. A drag leaves the selection
    // as it was, since its panning is already done.
    if (std::abs(at.x - pressPoint.x) > 2 || std::abs(at.y - pressPoint.y) > 2) return;  // a drag
    // Without a context the photo count is 0, which makes each cell out of range and gives no
    // selection.
    const PairSelection s = PairCellAt(view, at.x, at.y, g_context ? g_context->npht : 0, PairCells());
    selectedFirst = s.first;
    selectedSecond = s.second;
    leftThumb->Refresh();
    rightThumb->Refresh();
    pairView->Refresh(true);
    ShowPairInfo();
    // Changing row states raises selection events. Without this flag OnPosListSelected would read
    // the half-changed list, overwrite the pair just clicked and move the view.
    syncingSelection = true;
    posList->Freeze();
    for (long r = posList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); r != -1;
         r = posList->GetNextItem(r, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        posList->SetItemState(r, 0, wxLIST_STATE_SELECTED);
    for (int r : {selectedFirst, selectedSecond})
        if (r >= 0 && r < posList->GetItemCount()) posList->SetItemState(r, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    if (selectedFirst >= 0 && selectedFirst < posList->GetItemCount()) posList->EnsureVisible(selectedFirst);
    posList->Thaw();
    syncingSelection = false;
}

void PairsDlg::OnPosListSelected(wxListEvent &)
{
    if (syncingSelection) return;
    std::vector<int> rows;
    for (long r = posList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); r != -1;
         r = posList->GetNextItem(r, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        rows.push_back(static_cast<int>(r));
    // With more than two rows selected the topmost two form the pair: rows 3, 7 and 9 give (3, 7).
    // A single row leaves the second index at -1, so no pair is valid, but the view still moves to
    // that photo.
    if (rows.size() >= 2) {
        selectedFirst = std::min(rows[0], rows[1]);
        selectedSecond = std::max(rows[0], rows[1]);
    } else if (rows.size() == 1) {
        selectedFirst = rows[0];
        selectedSecond = -1;
    } else {
        selectedSecond = -1;
    }
    if (selectedFirst >= 0) {
        const wxSize client = pairView->GetClientSize();
        // With one photo selected the view centres on its place on the diagonal.
        const int k = selectedSecond >= 0 ? selectedSecond : selectedFirst;
        // The cell's centre goes to the middle of the panel. For photo 10 at zoom 2 in a 400 pixel
        // wide panel the centre is at 168, so the pan is 200 - 336 = -136.
        view.panX = client.x / 2 - view.zoom * (kPairCell * selectedFirst + kPairCell / 2);
        view.panY = client.y / 2 - view.zoom * (kPairCell * k + kPairCell / 2);
    }
    leftThumb->Refresh();
    rightThumb->Refresh();
    pairView->Refresh(true);
    ShowPairInfo();
}

void PairsDlg::ShowPairInfo()
{
    if (!SelectionValid()) return;
    // The labels show the photos' ids, which need not match their row numbers.
    leftLabel->SetLabel(wxString::Format(_("Left(%d)"), g_context->pht[selectedFirst].id));
    rightLabel->SetLabel(wxString::Format(_("Right(%d)"), g_context->pht[selectedSecond].id));
    const int k = SelectedPairIndex();
    // The two photos are not linked, so values of a previously shown pair must not remain beside
    // the new labels.
    if (k < 0) {
        codeField->Clear();
        featureField->Clear();
        for (wxTextCtrl *f : orientationFields) f->Clear();
        return;
    }
    const pair_t &pair = g_context->pair[k];
    codeField->SetValue(wxString::Format("%d", pair.ncoin));
    featureField->SetValue(wxString::Format("%d/%d/%d", pair.ntest, pair.overlap, pair.nfeat));
    const double values[6] = {pair.xs, pair.ys, pair.zs, pair.phi, pair.omega, pair.kapa};
    for (int i = 0; i < 6; ++i) orientationFields[i]->SetValue(wxString::Format("%f", values[i]));
}

void PairsDlg::PaintThumb(wxPanel *panel, int photo)
{
    // A paint handler has to create this object even if it returns early; otherwise the area stays
    // invalid on some platforms and is painted again and again.
    wxPaintDC dc(panel);
    const wxSize size = panel->GetClientSize();
    dc.SetBrush(*wxWHITE_BRUSH);
    dc.SetPen(*wxBLACK_PEN);
    dc.DrawRectangle(0, 0, size.x, size.y);
    if (!SelectionValid()) return;
    wxImageList *thumbnails = MainThumbnails();
    // Thumbnails are looked up by photo index, and the image list may hold fewer images than there
    // are photos.
    if (!thumbnails || photo < 0 || photo >= thumbnails->GetImageCount()) return;
    wxBitmap bitmap = thumbnails->GetBitmap(photo);
    if (!bitmap.IsOk()) return;
    // Scaling needs a positive width and height, and is skipped when the bitmap already fits.
    if (bitmap.GetSize() != size && size.x > 0 && size.y > 0)
        bitmap = wxBitmap(bitmap.ConvertToImage().Scale(size.x, size.y, wxIMAGE_QUALITY_HIGH));
    dc.DrawBitmap(bitmap, 0, 0, true);
}

void PairsDlg::OnLeftThumbPaint(wxPaintEvent &) { PaintThumb(leftThumb, selectedFirst); }

void PairsDlg::OnRightThumbPaint(wxPaintEvent &) { PaintThumb(rightThumb, selectedSecond); }

void PairsDlg::OnLink(wxCommandEvent &)
{
    if (!SelectionValid()) {
        SelectGridFirst();
        return;
    }
    if (SelectedPairIndex() >= 0) {
        Tell(_("The photo pair has already exist!"));
        return;
    }
    // The engine takes photo ids, so the selected indices are translated first. The check above
    // keeps the same two photos from being linked twice.
    vexa_insert_pair(g_context, g_context->pht[selectedFirst].id, g_context->pht[selectedSecond].id, 0);
    vexa_export_pair(g_context);
    pairView->Refresh(true);
}

void PairsDlg::OnUnlink(wxCommandEvent &)
{
    if (!SelectionValid()) {
        SelectGridFirst();
        return;
    }
    const int k = SelectedPairIndex();
    if (k < 0) {
        Tell(_("The photo pair has not exist!"));
        return;
    }
    // The stored left and right ids are passed rather than the selected photos: the selection is
    // ordered by index, and a pair may have been stored the other way round.
    vexa_remove_pair(g_context, g_context->pair[k].left, g_context->pair[k].right);
    vexa_export_pair(g_context);
    pairView->Refresh(true);
}

void PairsDlg::OnMatch(wxCommandEvent &)
{
    if (!SelectionValid()) {
        SelectGridFirst();
        return;
    }
    const int k = SelectedPairIndex();
    if (k < 0) return;
    wxBusyCursor busy;
    // The three begin calls open the stores that the match reads from and writes to, and each
    // needs its end call below. There must be no early return between them, or the stores stay
    // open and the matcher is not released.
    vexa_begin_update_pair(g_context);
    vexa_begin_import_fpt(g_context);
    vexa_begin_export_match(g_context);
    cascade_hash_t matcher{};
    cascade_hash_init(&matcher, 128, 6, 10);
    vexa_sift_match_pht(g_context, k, &matcher);
    cascade_hash_free(&matcher);
    vexa_end_import_fpt(g_context);
    vexa_end_export_match(g_context);
    vexa_end_update_pair(g_context);
    // Read after the match, so that the field shows the counts it has just produced.
    const pair_t &pair = g_context->pair[k];
    featureField->SetValue(wxString::Format("%d/%d/%d", pair.ntest, pair.overlap, pair.nfeat));
}

void PairsDlg::OnPairViewChar(wxKeyEvent &event)
{
    // The keys obey the buttons: not while a job runs.
    switch (event.GetKeyCode()) {
    case 'C':
    case 'c':
        if (linkButton->IsEnabled()) {
            // The handlers ignore their event argument, so an empty one is enough to share their
            // checks and messages with the buttons.
            wxCommandEvent none;
            OnLink(none);
        }
        break;
    case 'D':
    case 'd':
        if (unlinkButton->IsEnabled()) {
            wxCommandEvent none;
            OnUnlink(none);
        }
        break;
    default:
        break;
    }
}

void PairsDlg::OnDetail(wxCommandEvent &)
{
    if (!SelectionValid()) {
        SelectGridFirst();
        return;
    }
    const int k = SelectedPairIndex();
    // Two selected photos that are not linked have no matches to show.
    if (k < 0) return;
    MatchDetailDlg detail(this, wxID_ANY);
    detail.LoadPair(k);
    detail.ShowModal();
}

void RunPosCommand()
{
    // The dialog writes the project at once: not while it is open read-only.
    if (!g_context || RefuseReadOnlyProject()) return;
    PairsDlg dialog(MainWindow(), wxID_ANY);
    dialog.CentreOnParent(wxBOTH);
    dialog.ShowModal();
}
