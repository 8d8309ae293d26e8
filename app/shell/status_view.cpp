/*
 * Paints the status bar and lets the user resize the parent window by dragging the bar's right
 * end. The setters store texts and progress, UpdateLayout turns them into rectangles and places
 * the Cancel button, and OnPaint draws from those rectangles. Layout therefore has to run before
 * the repaint whenever the message, the coordinates or the size change. A non-empty message_ is
 * the busy state, which brings up the button and the progress line and takes the place of the
 * notice.
 */
#include "shell/status_view.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/dcbuffer.h>
#include <wx/dcclient.h>

#include "frame/vex_frame.h"
#include "shell/palette.h"

namespace {

// Sizes in DIPs.
constexpr int kPad = 12;
constexpr int kGrip = 22;
constexpr int kGap = 12;
constexpr int kButtonMinWidth = 64;
constexpr int kButtonInset = 4;
constexpr int kLineHeight = 2;
constexpr int kCoordinateInset = 12;

const wxColour kLineColour(57, 67, 80);
const wxColour kCoordinateColour(175, 188, 205);

}  // namespace

wxBEGIN_EVENT_TABLE(StatusView, wxPanel)
wxEND_EVENT_TABLE()

StatusView::StatusView(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size, long style,
                       const wxString &name)
    : wxPanel(parent, id, pos, size, style, name), owner_(parent)
{
    // wxAutoBufferedPaintDC requires this style; OnPaint then has to fill the whole background
    // itself.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetBackgroundColour(varelto::palette::kBackground.colour());
    SetFont(varelto::palette::ThemeFont());

    cancel_ = new wxButton(this, wxID_ANY, _("Cancel"), wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    cancel_->SetBackgroundColour(varelto::palette::kField.colour());
    cancel_->SetForegroundColour(varelto::palette::kText.colour());
    cancel_->SetToolTip(_("Cancel current operation"));
    cancel_->Hide();

    // With a parent that is not a VexFrame the cast gives null and a press does nothing.
    cancel_->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        if (auto *frame = dynamic_cast<VexFrame *>(owner_)) frame->OnCancelJob();
    });
    Bind(wxEVT_PAINT, &StatusView::OnPaint, this);
    Bind(wxEVT_SIZE, &StatusView::OnSize, this);
    Bind(wxEVT_LEFT_DOWN, &StatusView::OnLeftDown, this);
    Bind(wxEVT_LEFT_UP, &StatusView::OnLeftUp, this);
    Bind(wxEVT_MOTION, &StatusView::OnMotion, this);
    Bind(wxEVT_MOUSE_CAPTURE_LOST, &StatusView::OnCaptureLost, this);
    UpdateLayout();
}

int StatusView::GripZone() const { return FromDIP(kGrip); }

void StatusView::SetProgress(int percent, const wxString &message)
{
    // The notice is dropped for good when an operation reports a message, so it does not come back
    // when the message is emptied. An empty message leaves it alone.
    if (!message.empty()) notice_.clear();
    message_ = message;
    // Kept as a fraction: 150 becomes 1.0 and -5 becomes 0.0.
    progress_ = std::clamp(percent, 0, 100) / 100.0;
    UpdateLayout();
    Refresh(false);
}

void StatusView::SetNotice(const wxString &notice)
{
    notice_ = notice;
    // The tooltip carries the full text, as the painted notice may be cut to fit. No new layout is
    // needed because messageRect_ does not depend on the notice.
    SetToolTip(notice);
    Refresh(false);
}

void StatusView::SetCoordinateText(const wxString &text)
{
    coordinates_ = text;
    UpdateLayout();
    Refresh(false);
}

wxString StatusView::ShownLabel() const
{
    if (message_.empty()) return message_;
    // Adding 0.5 rounds to the nearest whole number. 0.29 * 100 comes out slightly below 29, and
    // the bare cast would show 28.
    return message_ + wxString::Format("   %d%%", static_cast<int>(progress_ * 100 + 0.5));
}

wxString StatusView::ShownCoordinateText() const
{
    if (coordinates_.empty()) return coordinates_;
    wxClientDC dc(const_cast<StatusView *>(this));
    dc.SetFont(GetFont());
    // Takes off the same inset on both sides as OnPaint does, so the shortened text matches the
    // painted one.
    const int width = std::max(0, coordinateRect_.width - 2 * FromDIP(kCoordinateInset));
    return wxControl::Ellipsize(coordinates_, dc, wxELLIPSIZE_MIDDLE, width);
}

void StatusView::UpdateLayout()
{
    const wxSize client = GetClientSize();
    const int cw = client.x, ch = client.y;
    const int pad = FromDIP(kPad), grip = FromDIP(kGrip), gap = FromDIP(kGap);

    int cwid = 0;
    if (!coordinates_.empty()) {
        wxClientDC dc(this);
        dc.SetFont(GetFont());
        // The text gets at most three fifths of the bar, so a long one cannot push out the
        // message: 600 of 1000 pixels.
        cwid = std::min(dc.GetTextExtent(coordinates_).x + 2 * pad, std::max(0, (3 * cw) / 5));
    }
    coordinateRect_ = wxRect(std::max(0, cw - cwid - grip), 0, cwid, ch);
    // From here right is the edge still free for the button and message. At normal scale, a bar
    // 1000 wide with cwid 224 puts the coordinates at 754 and right at 742; without coordinates
    // right is 978.
    int right = cwid > 0 ? coordinateRect_.x - gap : cw - grip;

    if (!message_.empty()) {
        const int bw = std::max(FromDIP(kButtonMinWidth), cancel_->GetBestSize().x);
        // On a narrow bar the button stops at the left padding instead of leaving the window. With
        // right at 742 and a button 64 wide, bx is 678 and the message ends at 666.
        const int bx = std::max(pad, right - bw);
        cancel_->SetSize(bx, FromDIP(kButtonInset), bw, std::max(1, ch - 2 * FromDIP(kButtonInset)));
        right = bx - gap;
    }
    cancel_->Show(!message_.empty());
    messageRect_ = wxRect(pad, 0, std::max(0, right - pad), ch);
}

void StatusView::OnPaint(wxPaintEvent &)
{
    wxAutoBufferedPaintDC dc(this);
    const wxSize client = GetClientSize();
    const int cw = client.x, ch = client.y;
    dc.SetBackground(wxBrush(GetBackgroundColour()));
    dc.Clear();
    dc.SetFont(GetFont());

    dc.SetPen(wxPen(kLineColour, 1));
    dc.DrawLine(0, 0, cw, 0);

    const wxString shown = message_.empty() ? notice_ : ShownLabel();
    const wxString label = wxControl::Ellipsize(shown, dc, wxELLIPSIZE_END, messageRect_.width);
    dc.SetTextForeground(varelto::palette::kText.colour());
    dc.DrawLabel(label, messageRect_, wxALIGN_LEFT | wxALIGN_CENTER_VERTICAL);

    if (!message_.empty()) {
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(varelto::palette::kAccent.colour()));
        // The line grows along the message area only, not the whole bar: a width of 654 at 0.5
        // gives 327.
        dc.DrawRectangle(messageRect_.x, ch - FromDIP(kLineHeight), static_cast<int>(messageRect_.width * progress_),
                         FromDIP(kLineHeight));
    }

    if (!coordinates_.empty()) {
        wxRect r = coordinateRect_;
        r.Deflate(FromDIP(kCoordinateInset), 0);
        const wxString text = wxControl::Ellipsize(coordinates_, dc, wxELLIPSIZE_MIDDLE, std::max(0, r.width));
        dc.SetTextForeground(kCoordinateColour);
        dc.DrawLabel(text, r, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    }

    dc.SetPen(wxPen(kLineColour, 1));
    // Three parallel diagonals in the corner mark the grip.
    for (int k : {5, 9, 13})
        dc.DrawLine(cw - FromDIP(k), ch - FromDIP(4), cw - FromDIP(4), ch - FromDIP(k));
}

void StatusView::OnSize(wxSizeEvent &event)
{
    UpdateLayout();
    Refresh(false);
    event.Skip();
}

void StatusView::OnLeftDown(wxMouseEvent &event)
{
    if (event.GetX() >= GetClientSize().x - GripZone()) {
        dragging_ = true;
        // Screen coordinates are used because the bar itself moves as the window grows, which
        // would distort distances measured in client coordinates.
        const wxPoint screen = ClientToScreen(event.GetPosition());
        lastX_ = screen.x;
        lastY_ = screen.y;
        // Capture keeps the motion events coming when the pointer leaves the bar during a drag.
        if (!HasCapture()) CaptureMouse();
    }
    event.Skip();
}

void StatusView::OnMotion(wxMouseEvent &event)
{
    if (dragging_) {
        const wxPoint screen = ClientToScreen(event.GetPosition());
        // Passes only the distance since the previous event, so the last position must be updated
        // after each call. Moving from 100 to 130 and on to 135 resizes by 30, then by 5.
        ResizeWindowBy(owner_, screen.x - lastX_, screen.y - lastY_);
        lastX_ = screen.x;
        lastY_ = screen.y;
    } else {
        const bool overGrip = event.GetX() >= GetClientSize().x - GripZone();
        SetCursor(wxCursor(overGrip ? wxCURSOR_SIZENWSE : wxCURSOR_ARROW));
    }
    event.Skip();
}

void StatusView::OnLeftUp(wxMouseEvent &event)
{
    dragging_ = false;
    // The button may also be released after a press outside the grip, when nothing was captured;
    // ReleaseMouse must not be called then.
    if (HasCapture()) ReleaseMouse();
    SetCursor(wxCursor(wxCURSOR_ARROW));
    event.Skip();
}

// wxWidgets expects a window that captures the mouse to handle this event. The capture is already
// gone, so only the flag is cleared.
void StatusView::OnCaptureLost(wxMouseCaptureLostEvent &) { dragging_ = false; }
