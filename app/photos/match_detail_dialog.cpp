/*
 * Draws one image pair into an off-screen bitmap and lays its matches over it in a panel. LoadPair
 * has to run first: it fills the bitmap, the layout and the match list, which OnPaint and
 * OnLeftDown then read. A click or a mode choice changes one member and asks the panel to repaint,
 * so the photos are decoded and scaled once per load and not per paint.
 */
#include "photos/match_detail_dialog.h"

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include <vexa.h>

#include "shell/vex_app.h"

// Both ids must be defined above the event table: statics in one file are initialised in order,
// and the table entries read these values.
const wxWindowID MatchDetailDlg::kPointModeId = wxWindow::NewControlId();
const wxWindowID MatchDetailDlg::kLineModeId = wxWindow::NewControlId();

wxBEGIN_EVENT_TABLE(MatchDetailDlg, wxDialog)
    EVT_MENU(MatchDetailDlg::kPointModeId, MatchDetailDlg::OnModeMenu)
    EVT_MENU(MatchDetailDlg::kLineModeId, MatchDetailDlg::OnModeMenu)
wxEND_EVENT_TABLE()

MatchDetailDlg::MatchDetailDlg(wxWindow *parent, wxWindowID id)
    : wxDialog(parent, id, _("MatchDetail"), wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
{
    SetClientSize(800, 600);
    panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "ID_PANEL1");
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(panel, 1, wxALL | wxEXPAND, 5);
    SetSizer(sizer);
    Layout();
    Centre();
    panel->Bind(wxEVT_PAINT, &MatchDetailDlg::OnPaint, this);
    panel->Bind(wxEVT_LEFT_DOWN, &MatchDetailDlg::OnLeftDown, this);
    panel->Bind(wxEVT_RIGHT_UP, &MatchDetailDlg::OnRightUp, this);
    Bind(wxEVT_SIZE, &MatchDetailDlg::OnSize, this);
}

MatchDetailDlg::~MatchDetailDlg() = default;

void MatchDetailDlg::LoadPair(int index)
{
    // A missing project, an index out of range or a pair without both photos returns early and
    // leaves the previous pair on view.
    if (!g_context || index < 0 || index >= g_context->npair) return;
    const pair_t &pair = g_context->pair[index];
    const pht_t *left = vexa_get_pht(g_context, pair.left);
    const pht_t *right = vexa_get_pht(g_context, pair.right);
    if (!left || !right) return;
    const wxSize client = GetClientSize();
    const int w = client.x, h = client.y;
    panel->SetSize(0, 0, w, h);
    picture = wxBitmap(w, h);
    wxImage leftImage, rightImage;
    if (!leftImage.LoadFile(wxString::FromUTF8(left->path)) || !rightImage.LoadFile(wxString::FromUTF8(right->path)))
        return;
    layout = LayoutMatchView(w, h, leftImage.GetWidth(), leftImage.GetHeight(), rightImage.GetWidth(),
                             rightImage.GetHeight());
    {
        // The enclosing block ends the memory DC, which releases the bitmap before OnPaint draws
        // from it.
        wxMemoryDC dc(picture);
        dc.SetPen(*wxBLACK_PEN);
        dc.SetBrush(*wxLIGHT_GREY_BRUSH);
        dc.DrawRectangle(0, 0, layout.half, h);
        dc.DrawRectangle(layout.half, 0, layout.half, h);
        // A very narrow or flat photo can come out 0 pixels wide or high, a size wxImage cannot
        // scale to.
        if (layout.leftW > 0 && layout.leftH > 0)
            dc.DrawBitmap(wxBitmap(leftImage.Scale(layout.leftW, layout.leftH, wxIMAGE_QUALITY_NORMAL)), 2, 2);
        if (layout.rightW > 0 && layout.rightH > 0)
            dc.DrawBitmap(wxBitmap(rightImage.Scale(layout.rightW, layout.rightH, wxIMAGE_QUALITY_NORMAL)),
                          layout.half + 2, 2);
    }
    match_t *buffer = nullptr;
    int capacity = 0;
    const int n = vexa_import_match_ext(g_context, index, &buffer, &capacity);
    matches.clear();
    // With n at 0 or less the list stays empty. The casts drop fractions: 101.8 becomes 101.
    for (int i = 0; i < n; ++i)
        matches.push_back({static_cast<int>(buffer[i].u1), static_cast<int>(buffer[i].v1),
                           static_cast<int>(buffer[i].u2), static_cast<int>(buffer[i].v2)});
    safe_free(buffer);
    // The selection is an index into the old list, so it cannot outlive it.
    selectedMatch = -1;
    pairIndex = index;
    mode = 0;
    Refresh(true);
}

void MatchDetailDlg::OnPaint(wxPaintEvent &)
{
    // Created before the early return, since a paint handler that makes no paint DC is called
    // again and again on Windows.
    wxPaintDC dc(panel);
    if (!picture.IsOk()) return;
    dc.DrawBitmap(picture, 0, 0, false);
    // The ends follow the panel's half, as a click does.
    MatchViewLayout at = layout;
    at.half = panel->GetClientSize().x / 2;
    dc.SetPen(*wxBLUE_PEN);
    dc.SetBrush(*wxBLUE_BRUSH);
    for (const ViewMatch &m : matches) {
        const ScreenPoint a = MatchLeftPoint(at, m), b = MatchRightPoint(at, m);
        if (mode == 1) {
            dc.DrawLine(a.x, a.y, b.x, b.y);
        } else {
            dc.DrawCircle(a.x, a.y, 2);
            dc.DrawCircle(b.x, b.y, 2);
        }
    }
    // Drawn last and one pixel larger in radius, so the red dots cover the blue ones.
    if (selectedMatch >= 0 && selectedMatch < static_cast<int>(matches.size())) {
        dc.SetBrush(*wxRED_BRUSH);
        const ScreenPoint a = MatchLeftPoint(at, matches[selectedMatch]), b = MatchRightPoint(at, matches[selectedMatch]);
        dc.DrawCircle(a.x, a.y, 3);
        dc.DrawCircle(b.x, b.y, 3);
    }
}

void MatchDetailDlg::OnLeftDown(wxMouseEvent &event)
{
    MatchViewLayout at = layout;
    at.half = panel->GetClientSize().x / 2;
    // A click near no match gives -1, which clears the mark.
    selectedMatch = MatchAt(at, matches, event.GetX(), event.GetY());
    panel->Refresh(false);
    event.Skip();
}

void MatchDetailDlg::OnRightUp(wxMouseEvent &event)
{
    wxMenu menu;
    menu.Append(kPointModeId, _("Point Mode"));
    menu.Append(kLineModeId, _("Line Mode"));
    // The chosen command climbs from the panel to the dialog, whose event table calls OnModeMenu.
    panel->PopupMenu(&menu, event.GetPosition());
}

void MatchDetailDlg::OnModeMenu(wxCommandEvent &event)
{
    mode = event.GetId() == kLineModeId ? 1 : 0;
    panel->Refresh(true);
}

void MatchDetailDlg::OnSize(wxSizeEvent &)
{
    if (panel) panel->SetSize(0, 0, GetClientSize().x, GetClientSize().y);
}
