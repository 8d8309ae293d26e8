// Chrome of the docking layout: pane captions and their buttons, borders,
// grippers, sashes and the background between panes, every colour, size and
// font a setting.
#pragma once

#include <wx/aui/framemanager.h>
#include <wx/aui/dockart.h>
#include <wx/bitmap.h>
#include <wx/brush.h>
#include <wx/font.h>
#include <wx/pen.h>

class wxAuiVexaDockArt : public wxAuiDockArt {
public:
    wxAuiVexaDockArt();
    ~wxAuiVexaDockArt() override;

    wxAuiDockArt *Clone() override;
    int GetMetric(int id) override;
    void SetMetric(int id, int value) override;
    void SetFont(int id, const wxFont &font) override;
    wxFont GetFont(int id) override;
    wxColour GetColour(int id) override;
    void SetColour(int id, const wxColour &colour) override;

    void DrawSash(wxDC &dc, wxWindow *window, int orientation, const wxRect &rect) override;
    void DrawBackground(wxDC &dc, wxWindow *window, int orientation, const wxRect &rect) override;
    void DrawCaption(wxDC &dc, wxWindow *window, const wxString &text, const wxRect &rect,
                     wxAuiPaneInfo &pane) override;
    void DrawGripper(wxDC &dc, wxWindow *window, const wxRect &rect, wxAuiPaneInfo &pane) override;
    void DrawBorder(wxDC &dc, wxWindow *window, const wxRect &rect, wxAuiPaneInfo &pane) override;
    void DrawPaneButton(wxDC &dc, wxWindow *window, int button, int buttonState, const wxRect &rect,
                        wxAuiPaneInfo &pane) override;

    // Remakes the pane-button glyphs in the caption text colours.
    void RebuildButtonBitmaps();
    // Rows (direction 1) or columns from start to exactly end.
    static void DrawCaptionGradient(wxDC &dc, const wxRect &rect, const wxColour &start, const wxColour &end,
                                    int direction);
    // The glyph DrawPaneButton uses for an id, pane state and activity.
    const wxBitmap &PaneGlyph(int button, bool maximized, bool active) const;

private:
    wxPen borderPen_;
    wxBrush sashBrush_, backgroundBrush_, gripperBrush_;
    wxFont captionFont_;
    wxBitmap inactiveClose_, activeClose_, inactivePin_, activePin_, inactiveMaximize_, activeMaximize_,
        inactiveRestore_, activeRestore_;
    wxPen gripperPen1_, gripperPen2_, gripperPen3_;
    wxColour activeCaption_, activeCaptionGradient_, activeCaptionText_, inactiveCaption_, inactiveCaptionGradient_,
        inactiveCaptionText_;
    int paneBorderSize_ = 1, captionSize_ = 17, sashSize_ = 4, paneButtonSize_ = 14, gripperSize_ = 9,
        gradientType_ = wxAUI_GRADIENT_VERTICAL;
};
