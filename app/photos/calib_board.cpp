// The calibration board window and its layout.
#include "photos/calib_board.h"

#include <wx/cursor.h>
#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/gdicmn.h>
#include <wx/sizer.h>
#include <wx/window.h>

#include "frame/frame_services.h"

BoardLayout LayOutBoard(int width, int height, int kind)
{
    BoardLayout board;
    if (kind == 1) {
        board.pitch = 6;
        board.radius = 1;
    }
    const int d = board.pitch;
    board.columns = width > 0 ? width / d : 0;
    board.rows = height > 0 ? height / d : 0;
    board.markerColumn = (board.columns - 7) / 2;
    board.markerRow = (board.rows - 5) / 2;
    board.originX = ((1 - board.columns) * d + width) / 2;
    board.originY = ((1 - board.rows) * d + height) / 2;
    const int c0 = board.markerColumn, r0 = board.markerRow;
    for (int i = 0; i < board.columns; ++i) {
        for (int j = 0; j < board.rows; ++j) {
            BoardDot dot{i, j, board.originX + i * d, board.originY + j * d, 0};
            if (kind == 0) {
                if (i == c0 && j == r0)
                    dot.level = 2;
                else if ((i == c0 + 6 && j == r0) || (i == c0 + 6 && j == r0 + 4) || (i == c0 && j == r0 + 4))
                    dot.level = 1;
            }
            board.dots.push_back(dot);
        }
    }
    return board;
}

CalibBoardDlg::CalibBoardDlg(wxWindow *parent, int kind, wxWindowID id)
    : wxDialog(parent, id, _("Calib"), wxDefaultPosition, wxDefaultSize, wxSTAY_ON_TOP | wxWANTS_CHARS,
               "VexaCalibrationDisplay"),
      kind_(kind)
{
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    // The board is drawn on a child that fills the window: a top-level
    // window without a child to hold the focus gets no keys.
    surface_ = new wxWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS | wxFULL_REPAINT_ON_RESIZE);
    surface_->SetBackgroundStyle(wxBG_STYLE_PAINT);
    auto *fill = new wxBoxSizer(wxVERTICAL);
    fill->Add(surface_, 1, wxEXPAND);
    SetSizer(fill);
    Bind(wxEVT_CLOSE_WINDOW, &CalibBoardDlg::OnClose, this);
    surface_->Bind(wxEVT_PAINT, &CalibBoardDlg::OnPaint, this);
    surface_->Bind(wxEVT_KEY_UP, &CalibBoardDlg::OnKeyUp, this);
    // The dialog's own Escape handling would look for a Cancel button it
    // does not have: Escape closes the board when pressed (the hook sees
    // it first) or, failing that, when released.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent &event) {
        if (event.GetKeyCode() == WXK_ESCAPE) Close();
        else event.Skip();
    });
    SetName("VexaCalibrationDisplay");
    ShowPointer(false);
}

CalibBoardDlg::~CalibBoardDlg() { ShowPointer(true); }

void CalibBoardDlg::ShowPointer(bool show)
{
    // A blank pointer over the board while it is up; the default one again
    // when it closes.
    if (show == !cursorHidden_) return;
    SetCursor(show ? wxNullCursor : wxCursor(wxCURSOR_BLANK));
    surface_->SetCursor(show ? wxNullCursor : wxCursor(wxCURSOR_BLANK));
    cursorHidden_ = !show;
}

void CalibBoardDlg::OnClose(wxCloseEvent &event)
{
    ShowPointer(true);
    // A dialog without buttons is not hidden by the toolkit's own handling.
    if (event.CanVeto()) event.Veto();
    Hide();
}

void CalibBoardDlg::OnKeyUp(wxKeyEvent &event)
{
    if (event.GetKeyCode() == WXK_ESCAPE) Close();
}

void CalibBoardDlg::OnPaint(wxPaintEvent &)
{
    wxPaintDC dc(surface_);
    // Once the board is on the screen it asks for the keyboard (a request
    // made before it is mapped is lost), so that Escape reaches it.
    if (!keyboardAsked_) {
        keyboardAsked_ = true;
        CallAfter([this] {
            Raise();
            surface_->SetFocus();
        });
    }
    // One logical unit per millimetre of the display as the X server reports
    // it (the toolkit's metric mapping assumes a resolution of its own).
    const wxSize pixels = wxGetDisplaySize(), millimetres = wxGetDisplaySizeMM();
    const double scaleX = millimetres.GetWidth() > 0 ? double(pixels.GetWidth()) / millimetres.GetWidth() : 96 / 25.4;
    const double scaleY = millimetres.GetHeight() > 0 ? double(pixels.GetHeight()) / millimetres.GetHeight() : scaleX;
    dc.SetUserScale(scaleX, scaleY);
    const wxSize client = surface_->GetClientSize();
    const int width = static_cast<int>(client.GetWidth() / scaleX);
    const int height = static_cast<int>(client.GetHeight() / scaleY);
    dc.SetBrush(*wxWHITE_BRUSH);
    dc.SetPen(*wxWHITE_PEN);
    dc.DrawRectangle(0, 0, width + 1, height + 1);
    const BoardLayout board = LayOutBoard(width, height, kind_);
    const int r = board.radius;
    // Discs without an outline: a pen one unit wide would add a millimetre.
    dc.SetPen(*wxTRANSPARENT_PEN);
    for (const BoardDot &dot : board.dots) {
        dc.SetBrush(*wxBLACK_BRUSH);
        dc.DrawCircle(dot.x, dot.y, r);
        if (dot.level >= 1) {
            dc.SetBrush(*wxWHITE_BRUSH);
            dc.DrawCircle(dot.x, dot.y, r - 2);
        }
        if (dot.level == 2) {
            dc.SetBrush(*wxBLACK_BRUSH);
            dc.DrawCircle(dot.x, dot.y, r - 4);
        }
    }
}

void RunBoardCommand()
{
    wxWindow *main = MainWindow();
    auto *board = new CalibBoardDlg(main, 0, wxID_ANY);
    // Placed over the display first: without a window manager that honours
    // the full-screen request the board would keep its default size.
    const int display = main ? wxDisplay::GetFromWindow(main) : wxNOT_FOUND;
    const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetGeometry();
    board->SetMinSize(area.GetSize());
    board->SetSize(area);
    board->Show();
    board->ShowFullScreen(true, wxFULLSCREEN_ALL);
    board->Raise();
    board->SetFocus();
}
