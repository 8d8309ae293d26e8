// A thin dark caption bar at the top of a dialog: the dialog's title, drag to
// move the dialog, a close button at the right end. Its window name
// "VexaDialogCaption" lets the dialog theme find it.
#pragma once

#include <wx/panel.h>

class DarkCaption : public wxPanel {
public:
    DarkCaption(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                const wxSize &size = wxDefaultSize, long style = wxTAB_TRAVERSAL,
                const wxString &name = "VexaDialogCaption");
    ~DarkCaption() override;

    // Sets the caption's and the owner dialog's title.
    void SetTitle(const wxString &title);

    int HoverState() const { return hover_; }
    int PressedState() const { return pressed_; }
    // The close button: the rightmost 40 pixels over the full height.
    wxRect CloseButtonRect() const;

    static constexpr int kCloseWidth = 40;
    static constexpr int kHeight = 24;
    // The close glyph: 18 by 18, white where set.
    static bool CloseGlyphPixel(int x, int y);

private:
    void OnPaint(wxPaintEvent &event);
    void OnLeftDown(wxMouseEvent &event);
    void OnLeftUp(wxMouseEvent &event);
    void OnMotion(wxMouseEvent &event);
    void OnCaptureLost(wxMouseCaptureLostEvent &event);
    void OnLeave(wxMouseEvent &event);

    int hover_ = -1;
    int pressed_ = -1;
    wxString title_;
    int pressX_ = 0, pressY_ = 0;
    wxPoint grabOffset_;  // pointer minus owner position at the press, on the screen
    wxWindow *owner_ = nullptr;

    wxDECLARE_EVENT_TABLE();
};
