// The main window's status bar: the current operation's message with its
// percentage and a progress line, a "Cancel" button while a message shows,
// the pointer's coordinate text and a grip that resizes the main window.
#pragma once

#include <wx/panel.h>

class wxButton;

class StatusView : public wxPanel {
public:
    StatusView(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
               const wxSize &size = wxDefaultSize, long style = wxTAB_TRAVERSAL,
               const wxString &name = wxASCII_STR(wxPanelNameStr));

    // percent is clamped to 0..100; an empty message hides the percentage,
    // the progress line and the button.
    void SetProgress(int percent, const wxString &message);
    void SetCoordinateText(const wxString &text);
    // How the last job ended, shown while no operation runs; a new operation's
    // message replaces it.
    void SetNotice(const wxString &notice);
    wxString ShownNotice() const { return message_.empty() ? notice_ : wxString(); }
    double GetProgress() const { return progress_; }

    // The message with its percentage, and the coordinate text, as painted.
    wxString ShownLabel() const;
    wxString ShownCoordinateText() const;
    wxRect GetMessageRect() const { return messageRect_; }
    wxRect GetCoordinateRect() const { return coordinateRect_; }
    wxButton *GetCancelButton() const { return cancel_; }
    bool IsDragging() const { return dragging_; }
    // Width of the grip zone at the right edge, in window pixels.
    int GripZone() const;

    void UpdateLayout();

private:
    void OnPaint(wxPaintEvent &event);
    void OnSize(wxSizeEvent &event);
    void OnLeftDown(wxMouseEvent &event);
    void OnLeftUp(wxMouseEvent &event);
    void OnMotion(wxMouseEvent &event);
    void OnCaptureLost(wxMouseCaptureLostEvent &event);

    wxButton *cancel_ = nullptr;
    wxRect messageRect_;
    wxRect coordinateRect_;
    wxString message_;
    wxString notice_;
    wxString coordinates_;
    double progress_ = 0.0;
    wxWindow *owner_ = nullptr;
    int lastX_ = 0, lastY_ = 0;
    bool dragging_ = false;

    wxDECLARE_EVENT_TABLE();
};
