/*
 * Paints a dark caption bar with a title and a close button, and turns mouse input on it into
 * moving or closing the owner window. The mouse handlers record their state in hover_ and pressed_
 * and ask for a repaint, and OnPaint picks the button colour from these two. In both, -1 means
 * nothing and 2 the close button; pressed_ is 3 during a drag. A press chooses between button and
 * drag, motion then moves the owner, and the release ends either one.
 */
#include "shell/dark_caption.h"

#include <wx/dcbuffer.h>
#include <wx/image.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

namespace {

const wxColour kCaptionBackground("#202020");
const wxColour kCaptionText("#ffffff");
const wxColour kCloseHover("#e3170d");
const wxColour kClosePressed("#ff0000");

constexpr int kGlyph = 18;

// White columns of the close glyph, row by row: up to two [from, to] runs.
struct GlyphRow {
    int a0, a1, b0, b1;
};
// Both ends of a run are lit, so {4, 6, 11, 13} lights columns 4 to 6 and 11 to 13. Empty rows
// must be spelled out with -1, because omitted ones would be zero-filled and light column 0.
constexpr GlyphRow kGlyphRows[kGlyph] = {
    {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1},
    {4, 5, 12, 13},   {4, 6, 11, 13},   {5, 7, 10, 12},   {6, 11, -1, -1},
    {7, 10, -1, -1},  {7, 10, -1, -1},  {6, 11, -1, -1},  {5, 7, 10, 12},
    {4, 6, 11, 13},   {4, 5, 12, 13},   {-1, -1, -1, -1}, {-1, -1, -1, -1},
    {-1, -1, -1, -1}, {-1, -1, -1, -1},
};

wxBitmap CloseGlyph()
{
    wxImage image(kGlyph, kGlyph);
    image.InitAlpha();
    for (int y = 0; y < kGlyph; ++y)
        for (int x = 0; x < kGlyph; ++x) {
            const bool on = DarkCaption::CloseGlyphPixel(x, y);
            // Each pixel is white and only the alpha carries the shape, so the button colour shows
            // through around the cross.
            image.SetRGB(x, y, 255, 255, 255);
            image.SetAlpha(x, y, on ? 255 : 0);
        }
    return wxBitmap(image);
}

}  // namespace

wxBEGIN_EVENT_TABLE(DarkCaption, wxPanel)
wxEND_EVENT_TABLE()

bool DarkCaption::CloseGlyphPixel(int x, int y)
{
    if (x < 0 || y < 0 || x >= kGlyph || y >= kGlyph) return false;
    const GlyphRow &r = kGlyphRows[y];
    return (x >= r.a0 && x <= r.a1 && r.a0 >= 0) || (x >= r.b0 && x <= r.b1 && r.b0 >= 0);
}

DarkCaption::DarkCaption(wxWindow *parent, wxWindowID id, const wxPoint &, const wxSize &, long, const wxString &)
    : wxPanel(parent, id, wxDefaultPosition, wxSize(wxDefaultCoord, kHeight), wxTAB_TRAVERSAL), owner_(parent)
{
    SetName("VexaDialogCaption");
    // The auto-buffered paint DC in OnPaint requires this style.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    if (owner_) title_ = owner_->GetLabel();
    Bind(wxEVT_PAINT, &DarkCaption::OnPaint, this);
    Bind(wxEVT_LEFT_DOWN, &DarkCaption::OnLeftDown, this);
    // The second press of a quick double press is a press all the same.
    Bind(wxEVT_LEFT_DCLICK, &DarkCaption::OnLeftDown, this);
    Bind(wxEVT_LEFT_UP, &DarkCaption::OnLeftUp, this);
    Bind(wxEVT_MOTION, &DarkCaption::OnMotion, this);
    // A pointer that arrives in one jump (a warp, a tablet, a loaded X
    // server) may bring only the crossing event: it lights the button too.
    Bind(wxEVT_ENTER_WINDOW, &DarkCaption::OnMotion, this);
    Bind(wxEVT_MOUSE_CAPTURE_LOST, &DarkCaption::OnCaptureLost, this);
    Bind(wxEVT_LEAVE_WINDOW, &DarkCaption::OnLeave, this);
}

DarkCaption::~DarkCaption()
{
    // A window must not be destroyed while it still holds the mouse, as it may in the middle of a
    // drag.
    if (HasCapture()) ReleaseMouse();
}

void DarkCaption::SetTitle(const wxString &title)
{
    title_ = title;
    if (auto *top = dynamic_cast<wxTopLevelWindow *>(owner_))
        top->SetTitle(title);
    else if (owner_)
        owner_->SetLabel(title);
    Refresh(false);
}

wxRect DarkCaption::CloseButtonRect() const
{
    const wxSize size = GetClientSize();
    return wxRect(size.x - kCloseWidth, 0, kCloseWidth, size.y);
}

void DarkCaption::OnPaint(wxPaintEvent &)
{
    wxAutoBufferedPaintDC dc(this);
    const wxSize size = GetClientSize();
    dc.SetBrush(wxBrush(kCaptionBackground));
    dc.SetPen(wxPen(kCaptionBackground, 1));
    dc.DrawRectangle(0, 0, size.x, size.y);

    dc.SetFont(wxFont(wxFontInfo(10).Bold().FaceName(wxString::FromUTF8("微软雅黑"))));
    dc.SetTextForeground(kCaptionText);
    dc.DrawLabel(title_, wxRect(0, 0, size.x - 124, size.y), wxALIGN_LEFT | wxALIGN_CENTER_VERTICAL);

    // Hover is tested first, yet the pressed colour still shows: OnLeftDown clears hover_, and
    // OnMotion sets it only while nothing is pressed.
    const wxColour close = hover_ == 2 ? kCloseHover : pressed_ == 2 ? kClosePressed : kCaptionBackground;
    dc.SetBrush(wxBrush(close));
    dc.SetPen(wxPen(close, 1));
    dc.DrawRectangle(CloseButtonRect());

    // Built at the first paint, when the toolkit is surely running, and then shared by all
    // captions.
    static const wxBitmap glyph = CloseGlyph();
    dc.DrawBitmap(glyph, size.x - 28, (size.y - kGlyph) / 2, true);
}

void DarkCaption::OnLeftDown(wxMouseEvent &event)
{
    hover_ = -1;
    if (CloseButtonRect().Contains(event.GetPosition())) {
        pressed_ = 2;
    } else {
        // Capture keeps motion events coming when the pointer leaves the bar during a drag.
        if (!HasCapture()) CaptureMouse();
        pressX_ = event.GetX();
        pressY_ = event.GetY();
        // With the owner at (500, 300) and a press at (530, 310) on the screen, the offset is (30,
        // 10); a pointer at (600, 400) later moves the owner to (570, 390).
        if (owner_) grabOffset_ = ClientToScreen(event.GetPosition()) - owner_->GetScreenPosition();
        pressed_ = 3;
    }
    Refresh(false);
    event.Skip();
}

void DarkCaption::OnMotion(wxMouseEvent &event)
{
    if (pressed_ == 3) {
        // The press point stays under the pointer. The pointer is read from
        // the display: the window manager may not have placed the owner yet
        // when the next motion arrives, so event positions could lag.
        if (owner_) owner_->Move(wxGetMousePosition() - grabOffset_);
    } else if (pressed_ < 0) {
        if (CloseButtonRect().Contains(event.GetPosition())) {
            hover_ = 2;
            Refresh(false);
        } else if (hover_ >= 0) {
            hover_ = -1;
            Refresh(false);
        }
    }
}

void DarkCaption::OnLeftUp(wxMouseEvent &event)
{
    if (HasCapture()) ReleaseMouse();
    const int was = pressed_;
    pressed_ = -1;
    // Sliding off the button before letting go cancels the close.
    if (was == 2 && CloseButtonRect().Contains(event.GetPosition()) && owner_) owner_->Close();
    Refresh(false);
    event.Skip();
}

void DarkCaption::OnCaptureLost(wxMouseCaptureLostEvent &)
{
    // The capture is already gone here, so only the state is reset and nothing is released.
    hover_ = -1;
    pressed_ = -1;
    Refresh(false);
}

void DarkCaption::OnLeave(wxMouseEvent &event)
{
    // pressed_ is left alone, so a drag goes on when the pointer leaves the bar.
    hover_ = -1;
    Refresh(false);
    event.Skip();
}
